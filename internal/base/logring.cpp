/*
 * Decides whether a line counts as blank once its white space is trimmed.
 */
#include "internal/base/logring.h"

#include "internal/base/text.h"

namespace larkspindle::base {

bool IsBlankLine(std::string_view text) { return TrimSpaceView(text).empty(); }

}  // namespace larkspindle::base
