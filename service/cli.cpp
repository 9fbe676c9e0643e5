/*
 * Turns argv into a parsed command and runs it, returning the process exit status: 0 for help and
 * version, the hook's or the server's own status, or 2 when the command line is rejected.
 */
#include "service/cli.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "service/buildinfo.h"
#include "service/hook.h"
#include "service/options.h"
#include "service/serve.h"

namespace larkspindle::service {

int Main(int argc, char** argv) {
  // Raised before anything else, so a server started below already has the higher limit.
  base::RaiseOpenFileLimit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = ParseCommandLine(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "larkspindle: %s\n\n%s", parsed.err.message().c_str(), Usage().c_str());
    // A rejected command line gives status 2, the same status as an unknown command kind below.
    return 2;
  }
  switch (parsed.value.kind) {
    case CommandKind::kHelp:
      std::fputs(Usage().c_str(), stdout);
      return 0;
    case CommandKind::kVersion:
      std::printf("larkspindle %s\n", CurrentBuild().version.c_str());
      return 0;
    case CommandKind::kCodexCompactHook:
      // The hook reads and discards standard input.
      return RunCompactHook(STDIN_FILENO);
    case CommandKind::kServe:
      return RunServe(parsed.value.serve);
  }
  // Reached only if the kind matches none of the cases above.
  return 2;
}

}  // namespace larkspindle::service
