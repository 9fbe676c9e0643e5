#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::nativeui {

// The file name (without ".png") the indicator finds its icon under.
inline constexpr const char* kStatusIconName = "larkspindle-status";
// Shown instead of an icon when there is none.
inline constexpr const char* kStatusIconFallbackLabel = "LS";

// Decodes the base64 PNG, checks that it is a 44 by 44 image, and writes it
// once as <dir>/larkspindle-status.png (dir created 0700). The file's path,
// or why there is no icon.
base::Result<std::string> WriteStatusIcon(std::string_view png_base64, const std::string& dir);

// Where the icon goes: the user's runtime directory.
std::string StatusIconDir();

}  // namespace larkspindle::nativeui
