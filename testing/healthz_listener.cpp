#include "testing/healthz_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace larkspindle::testing {

namespace {

// In the forked child: system calls only, as after any fork of a program
// with threads. Reports the port (or 0) on report_fd, then serves.
[[noreturn]] void Serve(int port, long uid, int report_fd) {
  int got = 0;
  auto fail = [&] {
    (void)!::write(report_fd, &got, sizeof got);
    ::_exit(1);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (uid >= 0) {
    const auto id = static_cast<uid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) fail();
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail();
  }
  got = ntohs(addr.sin_port);
  (void)!::write(report_fd, &got, sizeof got);
  ::close(report_fd);
  static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  char buf[4096];
  while (true) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The request's head, then the answer; what the client sends after it
    // is read away, so that closing resets nothing the client still reads.
    size_t seen = 0;
    char tail[4] = {0, 0, 0, 0};
    bool head_done = false;
    while (!head_done) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && !head_done; ++i) {
        tail[0] = tail[1];
        tail[1] = tail[2];
        tail[2] = tail[3];
        tail[3] = buf[i];
        head_done = ++seen >= 4 && std::memcmp(tail, "\r\n\r\n", 4) == 0;
      }
    }
    if (head_done) {
      (void)!::write(c, kAnswer, sizeof kAnswer - 1);
      ::shutdown(c, SHUT_WR);
      pollfd p{c, POLLIN, 0};
      while (::poll(&p, 1, 500) > 0 && ::read(c, buf, sizeof buf) > 0) {
      }
    }
    ::close(c);
  }
}

}  // namespace

HealthzListener::HealthzListener(int port, long uid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) Serve(port, uid, report[1]);
  ::close(report[1]);
  if (pid_ < 0) {
    ::close(report[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  int got = 0;
  ssize_t n;
  while ((n = ::read(report[0], &got, sizeof got)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != sizeof got || got == 0) {
    ADD_FAILURE() << "the listener (uid " << uid << ") could not start on port " << port;
    return;
  }
  port_ = got;
}

HealthzListener::~HealthzListener() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool HealthzListener::CanRunAsAnotherUser() {
  if (::geteuid() != 0) return false;
  // Mapped root in a user namespace (an unprivileged test run) has no other
  // user to become unless the namespace maps one.
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  while (map >> inside >> outside >> count) {
    if (inside <= kOtherUid && kOtherUid - inside < count) return true;
  }
  return false;
}

}  // namespace larkspindle::testing
