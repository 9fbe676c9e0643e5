#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace larkspindle::testing {

// A private HOME (and CODEX_HOME beneath it) for a fuzz target whose parser
// reads a file of the user's: made once, at the target's start, and removed
// when the target exits.
inline const std::string& FuzzHome() {
  // Never destroyed, so that it is still there for the removal at exit.
  static const std::string* home = [] {
    char pattern[] = "/tmp/ls-fuzz-home-XXXXXX";
    const bool made = ::mkdtemp(pattern) != nullptr;
    auto* dir = new std::string(made ? pattern : "/tmp");
    ::setenv("HOME", dir->c_str(), 1);
    ::setenv("CODEX_HOME", (*dir + "/codex").c_str(), 1);
    if (made) {
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(FuzzHome(), ignored);
      });
    }
    return dir;
  }();
  return *home;
}

}  // namespace larkspindle::testing
