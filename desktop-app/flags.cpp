/*
 * Parses the command line, prints the usage, picks the default UI and ends runs that only ask for
 * help or the version, or that are wrong. ParseFlags walks the arguments left to right and fills
 * one Flags, so a later flag overrides an earlier one: "--no-browser --ui window" gives kWindow.
 * FlagsOrLeave builds on ParseFlags and returns only for a run that goes on to start-up.
 */
#include "desktop-app/flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/text.h"

namespace larkspindle::desktop {

base::Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // "--" alone leaves an empty name and is reported as not defined; "-" alone is not a flag and
    // is reported as an unexpected argument.
    if (base::HasPrefix(arg, "--")) {
      arg = arg.substr(2);
    } else if (base::HasPrefix(arg, "-") && arg.size() > 1) {
      arg = arg.substr(1);
    } else {
      // Any argument that is not a flag ends parsing with an error; no argument stops flag
      // parsing.
      return base::Error::New("unexpected argument " + base::Quote(args[i]));
    }
    std::string name = arg, value;
    // The split is at the first '=', so "--ui-port=1=2" has the value "1=2" and fails the number
    // check.
    const size_t eq = arg.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // A flag's value follows '=' or is the next argument.
    auto take_value = [&]() -> base::Error {
      if (has_value) return {};
      if (i + 1 >= args.size()) return base::Error::New("flag needs an argument: -" + name);
      value = args[++i];
      return {};
    };
    // A switch given with "=value", such as "--help=true", falls through to "flag provided but not
    // defined".
    if ((name == "help" || name == "h") && !has_value) {
      flags.help = true;
    } else if (name == "version" && !has_value) {
      flags.version = true;
    } else if (name == "no-browser" && !has_value) {
      flags.ui = UiMode::kNone;
    } else if (name == "hidden" && !has_value) {
      flags.hidden = true;
    } else if (name == "new-instance" && !has_value) {
      flags.new_instance = true;
    } else if (name == "ui") {
      if (base::Error err = take_value()) return err;
      if (value == "window") {
        flags.ui = UiMode::kWindow;
      } else if (value == "browser") {
        flags.ui = UiMode::kBrowser;
      } else if (value == "none") {
        flags.ui = UiMode::kNone;
      } else {
        return base::Error::New("invalid value " + base::Quote(value) + " for flag -ui: want window, browser or none");
      }
    } else if (name == "ui-port") {
      if (base::Error err = take_value()) return err;
      auto port = base::ParseInt(value, 64);
      // The bounds admit 0, meaning any port, and reject "-1" and "65536".
      if (port.err || port.value < 0 || port.value > 65535) {
        return base::Error::New("invalid value " + base::Quote(value) + " for flag -ui-port: want a port from 0 to 65535");
      }
      flags.ui_port = static_cast<int>(port.value);
    } else {
      return base::Error::New("flag provided but not defined: -" + name);
    }
  }
  return flags;
}

std::string Usage() {
  return "usage: larkspindle-desktop [flags]\n"
         "\n"
         "Runs the LarkSpindle desktop program: the local service the watch talks to, and the UI\n"
         "that shows it, at the address printed as \"LarkSpindle UI: http://127.0.0.1:<port>/?launch=<code>\".\n"
         "\n"
         "flags:\n"
         "  --ui window|browser|none  how the UI is shown: a window of its own (the default with a\n"
         "                            display), the system browser (the default without one), or\n"
         "                            only the printed line\n"
         "  --no-browser              the same as --ui=none\n"
         "  --ui-port N               the UI's loopback port (default 17870; the next free one when\n"
         "                            taken; 0 picks any)\n"
         "  --hidden                  start without showing the window or opening the browser (as\n"
         "                            at login); the status item shows it\n"
         "  --new-instance            run beside a LarkSpindle that already runs for this user, instead\n"
         "                            of bringing that one to the front\n"
         "  --help, -h                print this text and exit\n"
         "  --version                 print the version and exit\n";
}

UiMode DefaultUiMode() {
  // A variable set to the empty string counts as unset here.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return UiMode::kWindow;
  }
  return UiMode::kBrowser;
}

Flags FlagsOrLeave(const std::vector<std::string>& args, const std::string& version) {
  auto flags = ParseFlags(args);
  if (flags.ok() && !flags.value.help && !flags.value.version) return flags.value;
  int status = 0;
  // An error wins over help and version. With both --help and --version, the usage is printed.
  if (flags.err) {
    std::fprintf(stderr, "larkspindle-desktop: %s\n\n%s", flags.err.message().c_str(), Usage().c_str());
    status = 2;
  } else if (flags.value.help) {
    std::fputs(Usage().c_str(), stdout);
  } else {
    std::printf("larkspindle-desktop %s\n", version.c_str());
  }
  // _exit skips the stdio flush at exit, so both streams are flushed first. The status is 2 for a
  // wrong command line and 0 otherwise.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace larkspindle::desktop
