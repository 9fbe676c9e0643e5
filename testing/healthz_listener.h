#pragma once

#include <sys/types.h>

namespace larkspindle::testing {

// A loopback HTTP server that answers every request with 200 "ok", run by a
// child process of its own under uid: ours (-1), or another user's such as
// 65534 when the test runs as root (CanRunAsAnotherUser). The child makes its
// socket after taking on that uid, so the system counts the listener as that
// user's. It listens on 127.0.0.1:port (0: a free port) and ends with this
// object, and with the test process when that dies.
class HealthzListener {
 public:
  explicit HealthzListener(int port = 0, long uid = -1);
  ~HealthzListener();
  HealthzListener(const HealthzListener&) = delete;
  HealthzListener& operator=(const HealthzListener&) = delete;

  // 0 when the child could not start (the test has failed then).
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Whether a listener can run as kOtherUid: only root can make a process
  // another user's.
  static constexpr long kOtherUid = 65534;
  static bool CanRunAsAnotherUser();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace larkspindle::testing
