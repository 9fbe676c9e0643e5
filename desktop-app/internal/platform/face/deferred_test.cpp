/*
 * Tests Deferred through a Recorder that logs each call it receives as text: replay order at
 * Attach, copied arguments, Drop, and calls racing Attach.
 */
#include "desktop-app/internal/platform/face/deferred.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace larkspindle::window {
namespace {

// Writes down what reaches it.
class Recorder final : public Window, public platform::StatusItem {
 public:
  void Load(const std::string& url) override { calls_.push_back("load " + url); }
  void Present() override { calls_.push_back("present"); }
  void ToggleMaximise() override { calls_.push_back("maximise"); }
  // Install fires both callbacks at once, so the test can count that the kept ones were carried
  // through to the target.
  void Install(const menu::Menu& menu, ActivateFunc activate, OpenedFunc opened) override {
    calls_.push_back("install " + std::to_string(menu.items.size()));
    if (activate) activate(menu::Action{});
    if (opened) opened();
  }
  void Update(const menu::Menu& menu) override { calls_.push_back("update " + std::to_string(menu.items.size())); }
  std::vector<std::string> calls_;
};

TEST(Deferred, CallsBeforeAttachReachTheWindowInOrderAndLaterOnesGoStraightThrough) {
  DeferredWindow window;
  window.Load("http://127.0.0.1:1/?launch=a");
  window.ToggleMaximise();
  window.Present();
  auto target = std::make_shared<Recorder>();
  EXPECT_TRUE(target->calls_.empty());
  window.Attach(target);
  // The kept calls are replayed in call order under the lock, before Attach returns.
  EXPECT_EQ(target->calls_, (std::vector<std::string>{"load http://127.0.0.1:1/?launch=a", "maximise", "present"}));
  window.Load("http://127.0.0.1:1/?launch=b");
  EXPECT_EQ(target->calls_.back(), "load http://127.0.0.1:1/?launch=b");
  EXPECT_EQ(target->calls_.size(), 4u);
}

TEST(Deferred, TheStatusItemKeepsItsMenuAndCallbacksUntilAttached) {
  DeferredStatusItem item;
  menu::Menu menu;
  menu.items.resize(3);
  int activated = 0, opened = 0;
  item.Install(menu, [&](menu::Action) { ++activated; }, [&] { ++opened; });
  // The kept Install holds its own copy of the menu, so shrinking it here still leaves 3 items in
  // that call.
  menu.items.resize(2);
  item.Update(menu);
  auto target = std::make_shared<Recorder>();
  item.Attach(target);
  EXPECT_EQ(target->calls_, (std::vector<std::string>{"install 3", "update 2"}));
  EXPECT_EQ(activated, 1);
  EXPECT_EQ(opened, 1);
}

TEST(Deferred, ADroppedStandInForgetsWhatItKeptAndIgnoresTheRest) {
  DeferredWindow window;
  window.Load("http://127.0.0.1:1/?launch=a");
  window.Drop();
  window.Present();
  auto target = std::make_shared<Recorder>();
  // Drop set dropped_, so Attach returns without storing the target, and the later Load is ignored
  // as well.
  window.Attach(target);
  window.Load("http://127.0.0.1:1/?launch=b");
  EXPECT_TRUE(target->calls_.empty());
}

TEST(Deferred, CallsRacingAttachAreNeitherLostNorReordered) {
  for (int round = 0; round < 50; ++round) {
    DeferredWindow window;
    auto target = std::make_shared<Recorder>();
    std::thread caller([&] {
      for (int i = 0; i < 100; ++i) window.Load(std::to_string(i));
    });
    // Call and Attach share one mutex: loads made before Attach are kept and replayed in order
    // inside it, and later ones reach the target directly, so all 100 arrive in sequence.
    window.Attach(target);
    caller.join();
    ASSERT_EQ(target->calls_.size(), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(target->calls_[i], "load " + std::to_string(i));
  }
}

}  // namespace
}  // namespace larkspindle::window
