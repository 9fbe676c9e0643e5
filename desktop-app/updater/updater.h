#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::updater {

// What the desktop program hands over (its fixed flags), and the program's
// own arguments after "--", given to it again when it is started anew.
struct Request {
  std::string source;       // the new tree, unpacked beside the target
  std::string target;       // the install tree being replaced
  std::string launch;       // the program to start, inside target
  std::string status;       // status.json
  std::string backup_root;  // where the old tree is kept meanwhile (target's parent)
  std::string platform;     // "linux"
  std::string version;
  std::string artifact;
  std::vector<std::string> program_args;
  // How long the running program has to exit, and the new one to confirm
  // that it runs with a healthy service.
  std::chrono::milliseconds exit_wait = std::chrono::seconds(60);
  std::chrono::milliseconds confirm_wait = std::chrono::seconds(120);
};

enum class Command { kUpdate, kHelp, kVersion };

struct Parsed {
  Command command = Command::kUpdate;
  Request request;
};

// The flags as name and value pairs ("--source S" or "--source=S"); every
// one of the eight fixed flags is required. --help asks for the usage, and
// --version alone for the updater's own version.
base::Result<Parsed> ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// Waits for the program to exit, puts the new tree in place, starts it and
// keeps it once it confirms; otherwise puts the old tree back and starts
// that. Every step is written to the status file and as a line on standard
// output. 0 when the new tree runs, 1 otherwise.
int Run(const Request& request);

}  // namespace larkspindle::updater
