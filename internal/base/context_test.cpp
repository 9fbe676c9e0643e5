/*
 * Checks that contexts end once and pass their reason down the tree but not up, and that deadlines
 * clip to the parent's. It also checks that contexts are held weakly by parents and the timer,
 * that every deadline shares one timer thread, and that callback removal behaves under threads.
 */
#include "internal/base/context.h"

#include <dirent.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;
using larkspindle::testing::WaitUntil;

// Counts one entry per thread of this process in /proc/self/task, skipping "." and "..", or
// returns -1 when the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The id is nonzero, but the callback never runs, and removing it returns at once.
TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().ok());
  EXPECT_FALSE(bg->Deadline().has_value());
  bool ran = false;
  const uint64_t id = bg->OnDone([&] { ran = true; });
  EXPECT_NE(id, 0u);
  bg->RemoveCallback(id);
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_FALSE(ran);
}

// The callback removed before cancel() never runs. The second cancel() leaves the count at one.
TEST(ContextTest, CancelEndsOnceWithCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  ctx->OnDone([&] { ++runs; });
  bool removed_ran = false;
  const uint64_t removed = ctx->OnDone([&] { removed_ran = true; });
  ctx->RemoveCallback(removed);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Err().ok());

  cancel();
  cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err(), ErrCanceled);
  EXPECT_EQ(ctx->Err().message(), "context canceled");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(removed_ran);
  EXPECT_TRUE(ctx->WaitFor(0ms));
  ctx->Wait();

  // Registering on an ended context runs the callback at once.
  bool late = false;
  EXPECT_EQ(ctx->OnDone([&] { late = true; }), 0u);
  EXPECT_TRUE(late);
}

// The sibling's cancel stays local, while the root's reaches the grandchild through the child.
TEST(ContextTest, ParentEndReachesDescendantsButNotTheOtherWay) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(root);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(root);

  cancel_sibling();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(child->Done());

  cancel_root();
  EXPECT_EQ(child->Err(), ErrCanceled);
  EXPECT_EQ(grandchild->Err(), ErrCanceled);

  // A child of an ended parent starts ended.
  auto [late, cancel_late] = Context::WithCancel(root);
  EXPECT_EQ(late->Err(), ErrCanceled);
  // The parent's callback runs at once inside NewChild, so the reason is the parent's ErrCanceled,
  // not a deadline.
  auto [late_deadline, c2] = Context::WithTimeout(root, 1h);
  EXPECT_EQ(late_deadline->Err(), ErrCanceled);
}

TEST(ContextTest, DeadlineFiresWithDeadlineExceededDownTheTree) {
  // Only ctx gets a timer; the child has no deadline of its own and ends through its parent.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  std::atomic<int> woke{0};
  child->OnDone([&] { woke++; });
  ctx->Wait();
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  // The child takes the parent's reason.
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded);
  // Waiters may wake before the callbacks have run.
  EXPECT_TRUE(WaitUntil([&] { return woke.load() == 1; }));
  // Cancelling afterwards changes nothing.
  cancel();
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
}

// A later own deadline is clipped to the parent's, an earlier one is kept, and a plain child
// inherits the parent's.
TEST(ContextTest, DeadlineIsTheEarlierOfParentAndOwn) {
  const auto now = Context::Clock::now();
  auto [parent, c1] = Context::WithDeadline(Context::Background(), now + 1h);
  auto [later, c2] = Context::WithDeadline(parent, now + 2h);
  auto [earlier, c3] = Context::WithDeadline(parent, now + 30min);
  auto [plain, c4] = Context::WithCancel(parent);
  EXPECT_EQ(parent->Deadline(), now + 1h);
  EXPECT_EQ(later->Deadline(), now + 1h);
  EXPECT_EQ(earlier->Deadline(), now + 30min);
  EXPECT_EQ(plain->Deadline(), now + 1h);

  // A deadline already passed ends the context at once.
  auto [past, c5] = Context::WithDeadline(Context::Background(), now - 1s);
  EXPECT_EQ(past->Err(), ErrDeadlineExceeded);
  auto [zero, c6] = Context::WithTimeout(Context::Background(), 0s);
  EXPECT_EQ(zero->Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, ChildKeepsItsParentsDeadlineAlive) {
  // The parent is dropped at once; its deadline must still end the child.
  auto child = Context::WithCancel(Context::WithTimeout(Context::Background(), 20ms).first).first;
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded);
}

// The child's 1h timer entry and its callback on the parent both hold it weakly, so leaving the
// scope destroys it.
TEST(ContextTest, ParentDoesNotKeepChildrenAlive) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  std::weak_ptr<Context> weak;
  CancelFunc child_cancel;
  {
    auto [child, cc] = Context::WithTimeout(parent, 1h);
    weak = child;
    child_cancel = cc;
  }
  EXPECT_TRUE(weak.expired());
  child_cancel();  // on a context that is gone: nothing happens
  cancel();
  EXPECT_TRUE(parent->Done());
}

TEST(ContextTest, DroppedContextWithPendingDeadlineIsNeverTouched) {
  // Under ASan a timer firing into a destroyed context would be reported.
  for (int i = 0; i < 50; ++i) {
    // Timeouts of 0 to 4 ms, each context destroyed at once; its destructor removes any entry not
    // yet fired. Waiting on the 20 ms one lets the timer pass all of them.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(i % 5));
    (void)ctx;
  }
  auto [last, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  last->Wait();
  EXPECT_EQ(last->Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, DeadlinesShareOneTimerThread) {
  { auto warm = Context::WithTimeout(Context::Background(), 1ms).first; warm->Wait(); }
  const int before = ThreadCount();
  std::vector<ContextPtr> held;
  // Two hundred one-hour deadlines plus a 10 ms one add no thread, and the far deadlines stay
  // pending after the near one fires.
  for (int i = 0; i < 200; ++i) held.push_back(Context::WithTimeout(Context::Background(), 1h).first);
  auto [soon, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  soon->Wait();
  EXPECT_EQ(ThreadCount(), before);
  for (auto& c : held) EXPECT_FALSE(c->Done());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = ctx] {
    c->Wait();
    woke = true;
  });
  // Times out after 5 ms with the waiter still blocked, since nothing has cancelled yet.
  EXPECT_FALSE(ctx->WaitUntil(Context::Clock::now() + 5ms));
  cancel();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// Four threads each make 50 children while another cancels the root twice. Children made after the
// cancel start ended and run their callback at once. Every seventh child (i = 0, 7, ..., 49, so
// eight per thread) is dropped, and its callback runs at most once. Each kept child must end
// canceled with exactly one run.
TEST(ContextTest, ConcurrentCancelAndRegisterRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> kept_runs{0}, dropped_runs{0}, dropped{0};
    std::vector<std::vector<ContextPtr>> kept(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, r = root] {
        for (int i = 0; i < 50; ++i) {
          auto child = Context::WithCancel(r).first;
          if (i % 7 == 0) {
            child->OnDone([&] { dropped_runs++; });
            dropped++;
            child.reset();  // dropped before or after the root ends
          } else {
            child->OnDone([&] { kept_runs++; });
            kept[t].push_back(child);
          }
        }
      });
    }
    threads.emplace_back([c = cancel] { c(); c(); });
    for (auto& th : threads) th.join();
    size_t kept_count = 0;
    for (auto& list : kept) {
      for (auto& c : list) EXPECT_EQ(c->Err(), ErrCanceled);
      kept_count += list.size();
    }
    EXPECT_EQ(kept_runs.load(), static_cast<int>(kept_count));
    EXPECT_LE(dropped_runs.load(), dropped.load());
  }
}

TEST(ContextTest, RemoveCallbackWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<bool> removing{false}, removed{false}, finished_when_removed{false};
  // The callback spins until released, so it is still running when the remover starts.
  const uint64_t id = ctx->OnDone([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  std::thread remover([&, c = ctx] {
    removing = true;
    c->RemoveCallback(id);
    finished_when_removed = finished.load();
    removed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return removing.load(); }));
  // Give a remover that does not wait the chance to return early.
  WaitUntil([&] { return removed.load(); }, 50ms);
  release = true;
  canceller.join();
  remover.join();
  EXPECT_TRUE(finished_when_removed.load());
}

TEST(ContextTest, CallbackMayRemoveItselfAndOthers) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  uint64_t second = 0;
  bool second_ran = false;
  uint64_t first = 0;
  // Removing itself returns at once because this thread is Cancel's runner; the second callback is
  // taken out of firing_ before its turn.
  first = ctx->OnDone([&] {
    ctx->RemoveCallback(first);   // itself, while running: must not deadlock
    ctx->RemoveCallback(second);  // a pending one: it does not run
  });
  second = ctx->OnDone([&] { second_ran = true; });
  cancel();
  EXPECT_FALSE(second_ran);
}

TEST(ContextTest, NullParentIsBackground) {
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  EXPECT_FALSE(ctx->Done());
  cancel();
  EXPECT_EQ(ctx->Err(), ErrCanceled);
}

}  // namespace
}  // namespace larkspindle::base
