/*
 * Checks that the first launch for a configuration directory holds the bus name and receives later
 * launches' activations, that a launch asked not to hand over runs alone, that each directory gets
 * a name of its own, and that a launch without a session bus runs alone. The activation counts are
 * read from the test thread while the callbacks run on the instance's own thread, so the collected
 * activations sit behind a mutex.
 */
#include "desktop-app/internal/platform/single_instance.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "testing/own_session.h"
#include "testing/wait.h"

namespace larkspindle::platform {
namespace {

// Collects what an instance's on_activate receives. The mutex is needed because the callbacks come
// from the instance's own thread while the test thread polls Count.
struct Received {
  std::mutex mu;
  std::vector<Activation> activations;
  // The returned callback captures this, so the Received must outlive every instance it was handed
  // to.
  SingleInstance::ActivateFunc Func() {
    return [this](const Activation& a) {
      std::lock_guard lock(mu);
      activations.push_back(a);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return activations.size();
  }
};

TEST(SingleInstance, ALaterLaunchHandsOverToTheFirstUntilItEnds) {
  // The rest runs only when InOwnSession reports true for the dbus-run-session wrapper, so the
  // names claimed here live on a session bus of the test's own; otherwise the test returns early.
  if (!testing::InOwnSession({"dbus-run-session", "--"})) return;
  const std::string name = SingleInstance::NameFor("/home/a/Library/Application Support/LarkSpindle");
  Received first;
  auto claim = SingleInstance::ClaimName(name, first.Func());
  ASSERT_EQ(claim.outcome, SingleInstance::Outcome::kFirst) << claim.detail;
  ASSERT_TRUE(claim.instance);

  Received second;
  auto later = SingleInstance::ClaimName(name, second.Func(), Activation{.startup_id = "launcher_TIME1234"});
  EXPECT_EQ(later.outcome, SingleInstance::Outcome::kHandedOver) << later.detail;
  EXPECT_FALSE(later.instance);
  // on_activate runs only after the later launch has been answered, so ClaimName can return before
  // the callback has run; hence the wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return first.Count() == 1; }));
  EXPECT_EQ(first.activations[0].startup_id, "launcher_TIME1234");
  // The later launch handed over and ended, so its own callback is never reached.
  EXPECT_EQ(second.Count(), 0u);

  // Asked not to hand over, a later launch runs alone.
  auto alone = SingleInstance::ClaimName(name, second.Func(), {}, /*hand_over=*/false);
  EXPECT_EQ(alone.outcome, SingleInstance::Outcome::kAlone);
  EXPECT_EQ(alone.detail, "另一个实例正在运行");
  // Without hand-over no Activate is sent, so the first instance's count stays at 1.
  EXPECT_EQ(first.Count(), 1u);

  // Another configuration directory is another instance.
  Received other;
  auto elsewhere = SingleInstance::ClaimName(SingleInstance::NameFor("/home/b/Library/Application Support/LarkSpindle"),
                                             other.Func());
  // The instance held in elsewhere keeps its different name until the end of the test.
  EXPECT_EQ(elsewhere.outcome, SingleInstance::Outcome::kFirst) << elsewhere.detail;

  // Once the first has gone, the next launch is the first.
  claim.instance.reset();
  // Resetting the only shared_ptr to the first instance released its name, so this claim wins it.
  auto after = SingleInstance::ClaimName(name, second.Func());
  EXPECT_EQ(after.outcome, SingleInstance::Outcome::kFirst) << after.detail;
  EXPECT_EQ(first.Count(), 1u);
}

TEST(SingleInstance, WithoutASessionBusEveryLaunchRunsAlone) {
  // The tests' own bus address leads nowhere.
  auto claim = SingleInstance::ClaimName(SingleInstance::NameFor("/x"), nullptr);
  EXPECT_EQ(claim.outcome, SingleInstance::Outcome::kNoBus);
  EXPECT_FALSE(claim.instance);
  // rfind with position 0 tests that detail starts with this prefix; the cause follows it.
  EXPECT_EQ(claim.detail.rfind("没有会话总线（", 0), 0u) << claim.detail;
}

TEST(SingleInstance, NamesAreValidBusNamesPerDirectory) {
  const std::string a = SingleInstance::NameFor("/home/a");
  EXPECT_EQ(a.rfind("app.larkspindle.Desktop.i", 0), 0u);
  // Each name is the fixed prefix followed by exactly 16 characters that depend on the directory.
  EXPECT_EQ(a.size(), std::string("app.larkspindle.Desktop.i").size() + 16);
  EXPECT_EQ(a, SingleInstance::NameFor("/home/a"));
  EXPECT_NE(a, SingleInstance::NameFor("/home/b"));
}

}  // namespace
}  // namespace larkspindle::platform
