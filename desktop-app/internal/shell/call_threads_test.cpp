#include "desktop-app/internal/shell/call_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "desktop-app/internal/shell/client_test.h"
#include "testing/wait.h"

namespace larkspindle::shell {
namespace {

using testing::WaitUntil;

int CallThreadsAlive() { return testclient::CountThreadsNamed(kCallThreadName); }

// Counts the tasks inside at once and the most there ever were; each task
// stays until released.
struct Gate {
  std::atomic<int> inside{0}, most{0}, done{0};
  std::atomic<bool> release{false};

  std::function<void()> Task() {
    return [this] {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      WaitUntil([this] { return release.load(); }, std::chrono::seconds(60));
      --inside;
      ++done;
    };
  }
};

TEST(CallThreads, RunsAtMostTheLimitAtOnceAndTheRestWhenThreadsFreeUp) {
  ASSERT_TRUE(WaitUntil([] { return CallThreadsAlive() == 0; }));
  struct Case {
    size_t limit;
    int tasks;
  } cases[] = {{1, 5}, {4, 40}, {8, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.tasks) + " tasks");
    Gate gate;
    {
      CallThreads threads(c.limit, std::chrono::milliseconds(50));
      for (int i = 0; i < c.tasks; ++i) threads.Run(gate.Task());
      // As many as the limit get in, and that many threads exist, no more.
      ASSERT_TRUE(WaitUntil([&] { return gate.inside.load() == static_cast<int>(c.limit); }));
      EXPECT_EQ(CallThreadsAlive(), static_cast<int>(c.limit));
      EXPECT_EQ(gate.done.load(), 0);
      gate.release = true;
      EXPECT_TRUE(WaitUntil([&] { return gate.done.load() == c.tasks; }));
    }
    EXPECT_EQ(gate.most.load(), static_cast<int>(c.limit));
    EXPECT_TRUE(WaitUntil([] { return CallThreadsAlive() == 0; }));
  }
}

TEST(CallThreads, IdleThreadsEndAndLaterTasksStartNewOnes) {
  ASSERT_TRUE(WaitUntil([] { return CallThreadsAlive() == 0; }));
  CallThreads threads(2, std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Two tasks that finish only once both are inside: they need both threads.
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
    for (int i = 0; i < 2; ++i) {
      threads.Run([&] {
        ++inside;
        if (WaitUntil([&] { return inside.load() == 2; })) ++met;
        ++ran;
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 2 * (round + 1); }));
    EXPECT_EQ(met.load(), 2);
    // Idle past the limit, the threads end.
    EXPECT_TRUE(WaitUntil([] { return CallThreadsAlive() == 0; }));
  }
}

TEST(CallThreads, TasksHandedOverBeforeClosingStillRun) {
  std::atomic<int> ran{0}, warm{0};
  constexpr int kRounds = 20, kTasks = 6;
  for (int i = 0; i < kRounds; ++i) {
    auto threads = std::make_unique<CallThreads>(2, std::chrono::seconds(30));
    threads->Run([&] { ++warm; });
    // Closed with an idle thread left, or with the first one maybe not yet started.
    if (i % 2) {
      ASSERT_TRUE(WaitUntil([&] { return warm.load() == i + 1; }));
    }
    for (int t = 0; t < kTasks; ++t) threads->Run([&] { ++ran; });
    threads.reset();
  }
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == kRounds * kTasks && warm.load() == kRounds; }));
  // Closed, the threads end once the queue is empty.
  EXPECT_TRUE(WaitUntil([] { return CallThreadsAlive() == 0; }));
}

}  // namespace
}  // namespace larkspindle::shell
