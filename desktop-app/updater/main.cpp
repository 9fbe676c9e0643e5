// larkspindle-updater: the second half of the desktop self-update; see
// updater.h. The desktop program starts it detached and quits.

#include <cstdio>
#include <string>
#include <vector>

#include "desktop-app/updater/updater.h"

#ifndef LS_VERSION_TEXT
#error "LS_VERSION_TEXT must be defined by the build"
#endif

int main(int argc, char** argv) {
  using namespace larkspindle;
  auto parsed = updater::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    std::fprintf(stderr, "larkspindle-updater: %s\n\n%s", parsed.err.message().c_str(), updater::Usage().c_str());
    return 2;
  }
  switch (parsed.value.command) {
    case updater::Command::kHelp:
      std::fputs(updater::Usage().c_str(), stdout);
      return 0;
    case updater::Command::kVersion:
      std::printf("larkspindle-updater %s\n", LS_VERSION_TEXT);
      return 0;
    case updater::Command::kUpdate:
      break;
  }
  return updater::Run(parsed.value.request);
}
