#include "service/hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace larkspindle::service {
namespace {

TEST(RunCompactHook, DrainsInputUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // More than a pipe holds: the writer only finishes when the hook reads.
  std::thread writer([fd = fds[1]] {
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    }
    ::close(fd);
  });
  EXPECT_EQ(RunCompactHook(fds[0], std::chrono::minutes(1)), 0);
  writer.join();
  // Everything was consumed.
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

TEST(RunCompactHook, InputThatStaysOpenOrIsInvalid) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "{}", 2), 2);
  // The writer never closes: the limit ends the read.
  EXPECT_EQ(RunCompactHook(fds[0], std::chrono::milliseconds(50)), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // No input at all (stdin closed by the caller) is no reason to fail or wait.
  EXPECT_EQ(RunCompactHook(-1, std::chrono::minutes(1)), 0);
}

}  // namespace
}  // namespace larkspindle::service
