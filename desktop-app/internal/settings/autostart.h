#pragma once

#include <string>

#include "internal/base/error.h"

namespace larkspindle::settings {

// The file name of the program's login entry in the autostart directory.
inline constexpr const char* kAutostartEntryName = "larkspindle-desktop.desktop";

// Where the desktop session looks for the entries it starts at login (the XDG
// autostart rule): $XDG_CONFIG_HOME/autostart, with ~/.config in place of a
// variable that is unset, empty or not an absolute path; "$HOME is not
// defined" when HOME is needed and unset. Not created here.
base::Result<std::string> AutostartDir();
// AutostartDir joined with kAutostartEntryName.
base::Result<std::string> AutostartEntryPath();

}  // namespace larkspindle::settings
