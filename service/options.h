#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::service {

// Flags of `larkspindle serve`. Empty means not given.
struct ServeOptions {
  std::string config_path;     // --config
  std::string listen;         // --listen
  std::string public_base_url;  // --public-base-url
  std::string pairing_slot;    // --pairing-slot
  std::string widget_listen;   // --widget-listen

  bool operator==(const ServeOptions&) const = default;
};

enum class CommandKind {
  kServe,
  kCodexCompactHook,
  kHelp,     // usage asked for; exit 0
  kVersion,  // version asked for; exit 0
};

struct Command {
  CommandKind kind = CommandKind::kHelp;
  ServeOptions serve;
};

// Parses the arguments after the program name. Flags take their value as the
// next argument or after "=" ("--listen 127.0.0.1:8787", "--listen=..."); a
// single leading dash works as well; a repeated flag keeps its last value.
// An unknown command, an unknown flag, a flag without its value or a stray
// argument is an error whose text goes above the usage.
base::Result<Command> ParseCommandLine(const std::vector<std::string>& args);

// The usage text, ending with a line feed.
std::string Usage();

}  // namespace larkspindle::service
