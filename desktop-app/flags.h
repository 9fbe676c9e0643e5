#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::desktop {

// The face of the program: its own window, the system browser, or nothing
// but the launch line.
enum class UiMode { kWindow, kBrowser, kNone };

struct Flags {
  // 0: any free port.
  int ui_port = 17870;
  // Empty: chosen by the display (DefaultUiMode).
  std::optional<UiMode> ui;
  // Run beside an instance that already runs instead of handing over to it.
  bool new_instance = false;
  // --help (-h): print the usage; --version: print the version. Either ends
  // the program at once.
  bool help = false;
  bool version = false;
  // --hidden: no window and no browser until the user asks for them (the
  // login entry starts the program so).
  bool hidden = false;
};

// --ui-port N (or --ui-port=N, N from 0 to 65535), --ui window|browser|none
// (or --ui=...), --no-browser, which is --ui=none, --hidden, --new-instance,
// --help (or -h) and --version; a single leading dash works as well. Anything
// else is an error.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args);

// What --help prints (and a command-line error follows with), ending with a
// line feed.
std::string Usage();

// The flags of the program's command line (argv without the program's name).
// With --help or --version, prints the usage or "larkspindle-desktop
// <version>" and ends the program; with a wrong command line, prints the
// error and the usage on stderr and ends it with status 2.
Flags FlagsOrLeave(const std::vector<std::string>& args, const std::string& version);

// A window when DISPLAY or WAYLAND_DISPLAY is set, else the browser.
UiMode DefaultUiMode();

}  // namespace larkspindle::desktop
