#pragma once

#include <string>
#include <vector>

#include "desktop-app/internal/settings/roots.h"
#include "desktop-app/internal/widget/process.h"
#include "internal/base/error.h"

namespace larkspindle::widget {

inline constexpr const char* kHelperExecutable = "larkspindle-widget";

// "LarkSpindle 悬浮球辅助程序未找到"
extern const base::Error ErrHelperNotFound;

// Where the helper may be, in order: beside the running desktop program
// (where the build and an installation put it), then in each shipped
// resource root as widget/<platform>/larkspindle-widget and as
// larkspindle-widget. Every place lies below a directory that roots checked
// and holds open.
std::vector<settings::Candidate> HelperCandidates(const settings::Roots& roots, const std::string& platform);

// The first candidate that opens as a regular file below its checked
// directory, held open; ErrHelperNotFound otherwise.
base::Result<Program> ResolveHelper(const std::vector<settings::Candidate>& candidates);

// The locator of the program for an application root: the roots are opened
// once, here, and each call looks below them.
Locator DefaultLocator(std::string app_root);

}  // namespace larkspindle::widget
