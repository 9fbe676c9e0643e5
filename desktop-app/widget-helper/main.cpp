// larkspindle-widget: the floating widget helper.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop-app/widget-helper/helper.h"

namespace {

// _exit is async-signal-safe, so SIGTERM during any poll or GTK call ends the process at once.
void OnTerminate(int) { ::_exit(larkspindle::widgethelper::kExitStopped); }

}  // namespace

// With SIGPIPE ignored, writing to a closed output returns an error instead of ending the process.
int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return larkspindle::widgethelper::Run(args, stdin, stdout, stderr);
}
