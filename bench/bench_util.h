#pragma once
// What every benchmark needs: a steady clock, milliseconds, medians and where
// the benchmark itself lives (the programs it runs are built beside it).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace larkspindle::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The middle value; the mean of the two middle ones for an even count, 0 for
// none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The path of the running benchmark; empty when /proc cannot tell.
inline std::string SelfPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// The folder of the running benchmark; "." when /proc cannot tell.
inline std::string SelfDir() {
  const std::string path = SelfPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Starts argv[0] with argv as its child (ended when we end) and waits for it:
// the launchers that stand for "two program starts in series".
inline void LaunchAndWait(char** argv) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace larkspindle::bench
