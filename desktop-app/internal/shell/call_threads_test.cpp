#include "desktop-app/internal/shell/call_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Sources take turns for a free thread: one source's long queue delays
// another's task by one task each, and each source's own tasks keep their
// order.
TEST(CallThreads, SourcesTakeTurnsForAFreeThread) {
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> release{false};
  {
    CallThreads threads(1, std::chrono::seconds(30));
    // The one thread is held while the queues fill.
    std::atomic<bool> holding{false};
    threads.Run(1, [&] {
      holding = true;
      WaitUntil([&] { return release.load(); }, std::chrono::seconds(60));
    });
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    auto record = [&](std::string name) {
      return [&mu, &order, name] {
        std::lock_guard lock(mu);
        order.push_back(name);
      };
    };
    for (int i = 0; i < 50; ++i) threads.Run(1, record("a" + std::to_string(i)));
    threads.Run(2, record("b0"));
    threads.Run(2, record("b1"));
    threads.Run(3, record("c0"));
    release = true;
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 53;
  }));
  std::lock_guard lock(mu);
  const std::vector<std::string> first(order.begin(), order.begin() + 6);
  EXPECT_EQ(first, (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "a2"}));
  for (int i = 0; i < 50; ++i) {
    const auto at = std::find(order.begin(), order.end(), "a" + std::to_string(i));
    ASSERT_NE(at, order.end());
    if (i > 0) {
      EXPECT_LT(std::find(order.begin(), order.end(), "a" + std::to_string(i - 1)), at);
    }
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
