/*
 * Turns the arguments after the program name into a Command, or into an error whose text reads
 * like Go's flag package. ParseCommandLine picks the command from the first argument. For serve,
 * ParseServe walks the remaining arguments one flag at a time, using ServeFlag to find the
 * ServeOptions field each flag name writes to. Help stops parsing at once and returns kHelp. Usage
 * holds the text that the caller prints with these errors.
 */
#include "service/options.h"

#include <string_view>

#include "internal/base/text.h"

namespace larkspindle::service {

namespace {

// Returns the field of opts that the flag sets, or nullptr when the flag is unknown, which the
// caller reports as "not defined". A new flag needs a line here and a field in ServeOptions.
std::string* ServeFlag(ServeOptions& opts, std::string_view name) {
  if (name == "config") return &opts.config_path;
  if (name == "listen") return &opts.listen;
  if (name == "public-base-url") return &opts.public_base_url;
  if (name == "pairing-slot") return &opts.pairing_slot;
  if (name == "widget-listen") return &opts.widget_listen;
  return nullptr;
}

// Inside serve, only the dashed forms count as help (see ParseServe), so "serve help" is rejected
// as a stray argument.
bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "-help" || arg == "help"; }

base::Result<Command> ParseServe(const std::vector<std::string>& args) {
  Command cmd;
  cmd.kind = CommandKind::kServe;
  // Starts at 1 because args[0] is "serve" itself.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      cmd.kind = CommandKind::kHelp;
      return cmd;
    }
    // A bare "-" or any argument without a leading dash is treated as a positional argument, which
    // serve does not accept.
    if (arg.size() < 2 || arg[0] != '-') {
      return base::Error::New("serve: unexpected argument " + base::Quote(arg));
    }
    std::string_view name(arg);
    // Drops "--" only when something follows it. So "--" alone drops one dash, leaves "-", and is
    // refused below. "---listen" becomes "-listen" and is also refused as bad syntax.
    name.remove_prefix(name.size() > 2 && name[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Error::New("bad flag syntax: " + arg);
    }
    std::string value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    std::string* target = ServeFlag(cmd.serve, name);
    if (target == nullptr) {
      return base::Error::New("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // The next argument is taken even if it starts with a dash: "--config --listen" sets
      // config_path to "--listen".
      if (i + 1 >= args.size()) return base::Error::New("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    *target = value;
  }
  return cmd;
}

}  // namespace

base::Result<Command> ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return base::Error::New("no command given");
  const std::string& command = args[0];
  // A default Command has kind kHelp.
  if (IsHelp(command)) return Command{};
  if (command == "--version" || command == "-version" || command == "version") {
    Command cmd;
    cmd.kind = CommandKind::kVersion;
    return cmd;
  }
  if (command == "serve") return ParseServe(args);
  // The hook takes no flags or arguments at all.
  if (command == "codex-compact-hook") {
    if (args.size() > 1) return base::Error::New("codex-compact-hook: unexpected argument " + base::Quote(args[1]));
    Command cmd;
    cmd.kind = CommandKind::kCodexCompactHook;
    return cmd;
  }
  return base::Error::New("unknown command " + base::Quote(command));
}

std::string Usage() {
  return "usage: larkspindle <command> [flags]\n"
         "\n"
         "commands:\n"
         "  serve                 run the local service until stopped\n"
         "  codex-compact-hook    Codex compaction hook: reads its input and exits\n"
         "  version, --version    print the version and exit\n"
         "  help, --help, -h      print this text and exit\n"
         "\n"
         "serve flags:\n"
         "  --config PATH         config.json to read (default: $LARKSPINDLE_CONFIG or ~/.larkspindle/config.json)\n"
         "  --listen HOST:PORT    address to serve HTTP on (default: the file's listen)\n"
         "  --public-base-url URL base URL the watch uses (default: the file's, else from --listen)\n"
         "  --pairing-slot SLOT   beta or dev (default: beta)\n"
         "  --widget-listen HOST:PORT\n"
         "                        loopback address of the widget endpoint; port 0 picks one\n";
}

}  // namespace larkspindle::service
