/*
 * Implements the compaction hook, which reads and throws away its input until end of file, a read
 * error or the deadline. Each time round the loop it polls with the time left, so a writer that
 * keeps the pipe open cannot hold the hook past the limit.
 */
#include "service/hook.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace larkspindle::service {

int RunCompactHook(int fd, std::chrono::milliseconds limit) {
  // A negative descriptor means there is no input, so the hook succeeds at once.
  if (fd < 0) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  char buf[16 * 1024];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits only for the time left, so the total wait never goes beyond the limit.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;
    // A descriptor that is not open stops the loop instead of polling it again.
    if ((p.revents & POLLNVAL) != 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    // EAGAIN on a non-blocking descriptor goes back to poll, not to another read.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of input or a read error
  }
  return 0;
}

}  // namespace larkspindle::service
