#pragma once

namespace larkspindle::service {

// The program's entry: dispatches to serve or codex-compact-hook. A command
// line that cannot be parsed prints the reason and the usage on standard
// error and gives exit status 2.
int Main(int argc, char** argv);

}  // namespace larkspindle::service
