#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::platform {

// The flag the login entry starts the program with: no window until the user
// asks for it (the status item is there).
inline constexpr const char* kHiddenFlag = "--hidden";

// The program's login entry in the desktop's autostart directory (a Desktop
// Entry file, the XDG autostart rule): while it is there and not switched
// off, the session starts the program at login with its window hidden.
class AutostartEntry {
 public:
  // path: the entry file; program: the executable it starts (absolute).
  AutostartEntry(std::string path, std::string program) : path_(std::move(path)), program_(std::move(program)) {}

  // The entry exists and is not switched off by the desktop's own settings
  // (Hidden=true, or X-GNOME-Autostart-enabled=false).
  bool Enabled() const;
  // Writes the entry (0644; the directory is made 0700 when missing). A
  // program path the entry cannot name is an error.
  base::Error Enable() const;
  // Removes the entry; a missing one is no error.
  base::Error Disable() const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const std::string program_;
};

// The entry's text for program.
base::Result<std::string> AutostartEntryText(const std::string& program);
// One argument of an Exec line: quoted, with '"', '`', '$' and '\' escaped
// inside the quotes, then '\' doubled by the value's own escape rule, and '%'
// written as "%%". An argument with a line break or a control character
// cannot be named.
base::Result<std::string> DesktopExecArgument(std::string_view arg);

}  // namespace larkspindle::platform
