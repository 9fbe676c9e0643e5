#pragma once

namespace larkspindle::testing {

// A loopback port on which nothing listens: the socket is bound but never
// listens, so connects are refused and no other test can take the port.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace larkspindle::testing
