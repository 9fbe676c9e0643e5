#pragma once

#include <string>
#include <vector>

#include "desktop-app/internal/widget/process.h"
#include "internal/base/error.h"

namespace larkspindle::widget {

inline constexpr const char* kHelperApp = "LarkSpindle Widget.app";
inline constexpr const char* kHelperExecutable = "larkspindle-widget";

// "LarkSpindle 悬浮球辅助程序未找到"
extern const base::Error ErrHelperNotFound;

// Where the helper may be, in order: the helper application inside the
// running bundle (Contents/Library/Helpers), each shipped resource root, the
// widget build of the project, build/bin of a checkout (the application
// root's parent), where the build puts it, and finally the program's own
// folder (an install tree).
std::vector<std::string> HelperCandidates(const std::string& app_root, const std::string& exe_path,
                                          const std::string& platform);

// The first candidate that exists (following links) and is no directory;
// ErrHelperNotFound otherwise.
base::Result<std::string> ResolveHelper(const std::vector<std::string>& candidates);

// The locator of the program for an application root.
Locator DefaultLocator(std::string app_root);

}  // namespace larkspindle::widget
