#include "desktop-app/internal/shell/call_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "testing/wait.h"

namespace larkspindle::shell {
namespace {

using testing::WaitUntil;

// Every task starts at once, whether idle threads are watching, asleep or
// there are none: none waits for another to finish.
TEST(CallThreads, TasksRunAtOnceWhateverTheIdleThreadsAreDoing) {
  struct Case {
    const char* name;
    std::chrono::microseconds spin;
  } cases[] = {{"watching", std::chrono::milliseconds(200)}, {"sleeping", std::chrono::microseconds(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallThreads threads(std::chrono::seconds(30), c.spin);
    // Leave a few idle threads behind first.
    std::atomic<int> warm{0};
    for (int i = 0; i < 3; ++i) threads.Run([&] { ++warm; });
    ASSERT_TRUE(WaitUntil([&] { return warm.load() == 3; }));

    constexpr int kTasks = 8;
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
      threads.Run([&] {
        ++inside;
        WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
        ++done;
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return inside.load() == kTasks; }));
    release = true;
    EXPECT_TRUE(WaitUntil([&] { return done.load() == kTasks; }));
  }
}

TEST(CallThreads, ThenRunsAfterTaskAndATaskHandedOverMeanwhileStillRuns) {
  CallThreads threads;
  std::atomic<bool> task_done{false}, then_saw_task{false}, in_then{false}, leave_then{false};
  std::atomic<int> second{0};
  threads.Run([&] { task_done = true; },
              [&] {
                then_saw_task = task_done.load();
                in_then = true;
                WaitUntil([&] { return leave_then.load(); }, std::chrono::seconds(30));
              });
  ASSERT_TRUE(WaitUntil([&] { return in_then.load(); }));
  EXPECT_TRUE(then_saw_task.load());
  // The thread is idle while then runs: it may be handed this task, which
  // must still run (now or once then returns).
  threads.Run([&] { ++second; });
  leave_then = true;
  EXPECT_TRUE(WaitUntil([&] { return second.load() == 1; }));
}

TEST(CallThreads, TasksHandedOverJustBeforeClosingStillRun) {
  std::atomic<int> ran{0};
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    auto threads = std::make_unique<CallThreads>(std::chrono::seconds(30), std::chrono::microseconds(i % 2 ? 0 : 500));
    std::atomic<bool> warm{false};
    threads->Run([&] { warm = true; });
    ASSERT_TRUE(WaitUntil([&] { return warm.load(); }));
    threads->Run([&] { ++ran; });
    threads.reset();
  }
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == kRounds; }));
}

}  // namespace
}  // namespace larkspindle::shell
