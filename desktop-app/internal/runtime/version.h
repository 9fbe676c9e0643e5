#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::runtime {

// The numbers of a version: surrounding white space and one leading
// lowercase "v" removed, split at ".", each piece read as its leading decimal
// digits (0 when it starts with anything else). "" gives {0}.
std::vector<uint64_t> VersionParts(std::string_view version);

// -1, 0 or 1 as a is older than, equal to or newer than b; missing positions
// count as 0 ("v1.2" equals "1.2.0").
int CompareVersion(std::string_view a, std::string_view b);

// Fails when current is older than the trimmed minimum; an empty minimum or
// an empty current version never fails.
base::Error EnsureDesktopVersion(std::string_view minimum, std::string_view current);

}  // namespace larkspindle::runtime
