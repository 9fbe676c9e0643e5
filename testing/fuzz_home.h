#pragma once

#include <stdlib.h>

#include <string>

namespace larkspindle::testing {

// A private HOME (and CODEX_HOME beneath it) for a fuzz target whose parser
// reads a file of the user's: made once, at the target's start.
inline const std::string& FuzzHome() {
  static const std::string home = [] {
    char pattern[] = "/tmp/ls-fuzz-home-XXXXXX";
    std::string dir = ::mkdtemp(pattern) ? pattern : "/tmp";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("CODEX_HOME", (dir + "/codex").c_str(), 1);
    return dir;
  }();
  return home;
}

}  // namespace larkspindle::testing
