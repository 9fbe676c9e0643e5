// larkspindle-desktop: the program the user runs. The desktop program
// (larkspindle-desktop-main, beside it) is large: loading it and its
// libraries takes longer than the local service needs to start. So this
// small program starts the service first, when the automatic start is on,
// and then becomes the desktop program by exec, handing the running service
// over to its supervisor (backend::EarlyStart). Flags the desktop program
// would refuse start nothing here, nor does --help or --version; the
// desktop program answers them.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop-app/flags.h"
#include "desktop-app/internal/backend/early_start.h"
#include "desktop-app/internal/localservice/early.h"

namespace {

// The longest the desktop program waits for the service to say it serves.
constexpr int kServiceHeadStartMillis = 30;

// The desktop program beside this one.
std::string MainProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/larkspindle-desktop-main";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspindle;
  // Whatever an outer program handed over is not ours to pass on.
  ::unsetenv(backend::kEarlyStartEnv);
  // Only a run that goes on to start-up: not one that is refused, nor one
  // that only prints its usage or version.
  auto flags = desktop::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags.err && !flags.value.help && !flags.value.version) {
    if (auto early = localservice::StartServiceEarly()) {
      ::setenv(backend::kEarlyStartEnv, backend::FormatEarlyStart(*early).c_str(), 1);
      // The desktop program's loading would compete with the service's own
      // start for the processor: give the service a moment to say that it
      // serves (its first line on standard error, or its failure), not more.
      // Nothing is read: the line stays for the supervisor's log.
      pollfd said{early->child.stderr_fd, POLLIN, 0};
      (void)::poll(&said, 1, kServiceHeadStartMillis);
    }
  }
  const std::string program = MainProgram();
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "LarkSpindle 启动失败: %s: %s\n", program.c_str(), std::strerror(errno));
  return 1;
}
