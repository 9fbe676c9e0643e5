#pragma once

#include <sys/resource.h>

#include <vector>

namespace larkspindle::testing {

// Leaves this process exactly `free_fds` file descriptors to open: lowers the
// soft descriptor limit just above the highest one in use and fills every
// free number below it but the top `free_fds`. Undone when it goes away.
// For provoking the failures of a start that runs out of descriptors
// part-way; nothing else of the test may open descriptors meanwhile.
class FdHeadroom {
 public:
  explicit FdHeadroom(int free_fds);
  ~FdHeadroom();
  FdHeadroom(const FdHeadroom&) = delete;
  FdHeadroom& operator=(const FdHeadroom&) = delete;

 private:
  rlimit old_{};
  std::vector<int> held_;
};

}  // namespace larkspindle::testing
