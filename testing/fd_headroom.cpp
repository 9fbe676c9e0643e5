/*
 * Leaves the process a chosen number of free descriptor numbers by lowering the soft limit and
 * filling every other free number with duplicates of descriptor 0. The destructor closes those
 * duplicates and restores the old limit.
 */
#include "testing/fd_headroom.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace larkspindle::testing {

namespace {

int HighestOpenFd() {
  int highest = 2;
  DIR* dir = ::opendir("/proc/self/fd");
  // When /proc cannot be listed, 1023 is taken as the highest descriptor in use.
  if (dir == nullptr) return 1023;
  while (dirent* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
  ::closedir(dir);
  return highest;
}

}  // namespace

FdHeadroom::FdHeadroom(int free_fds) {
  ::getrlimit(RLIMIT_NOFILE, &old_);
  // For example, highest 9 and free_fds 3 give 9 + 1 + 3 + 8 = 21, but never more than the hard
  // limit.
  const rlim_t limit = static_cast<rlim_t>(HighestOpenFd()) + 1 + static_cast<rlim_t>(free_fds) + 8;
  rlimit lowered = old_;
  lowered.rlim_cur = std::min(limit, old_.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  while (true) {
    // Each duplicate takes the lowest free number until the limit refuses with an error.
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    held_.push_back(fd);
  }
  // The highest numbers go back, so the next opens get exactly those.
  std::sort(held_.begin(), held_.end());
  for (int i = 0; i < free_fds && !held_.empty(); ++i) {
    ::close(held_.back());
    held_.pop_back();
  }
}

FdHeadroom::~FdHeadroom() {
  for (int fd : held_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old_);
}

}  // namespace larkspindle::testing
