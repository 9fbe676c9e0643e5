// One program per user and configuration directory: a later launch of the
// real larkspindle-desktop hands over to the running one over the session
// bus and ends; --new-instance runs beside it.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
// Last: it brings Xlib, whose macros clash with the headers above.
#include "desktop-app/window_child_test.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using namespace windowtest;

constexpr const char* kHandedOver = "LarkSpindle 已在运行：已切换到正在运行的实例（另开一个实例请加 --new-instance）";
constexpr const char* kTookOver = "LarkSpindle: 另一次启动已转交给本实例";

void AutomaticStartOff(const testing::TempDir& home) {
  home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false})");
}

int LaunchLines(const DesktopChild& p) {
  int n = 0;
  for (const auto& l : p.Out()) n += base::HasPrefix(l, "LarkSpindle UI: ") ? 1 : 0;
  return n;
}

bool Says(const DesktopChild& p, const std::string& line) {
  const auto err = p.Err();
  return std::find(err.begin(), err.end(), line) != err.end();
}

// A launch beside the running program, on its session bus.
childtest::ChildOptions Later(const std::string& bus, std::vector<std::string> args) {
  return {.args = std::move(args), .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}};
}

TEST(SingleInstanceProgram, ALaterLaunchHandsOverAndEndsUnlessANewInstanceIsAskedFor) {
  testing::TempDir home;
  AutomaticStartOff(home);
  childtest::BusWrappedChild wrapped(home, {.args = {"--ui=none", "--ui-port=0"}});
  DesktopChild& first = wrapped.child();
  ASSERT_FALSE(first.start_err_);
  ASSERT_FALSE(first.WaitLaunchURL().empty()) << first.ErrText();
  const std::string bus = wrapped.bus();
  ASSERT_FALSE(bus.empty());

  // The later launch ends at once with status 0; the first shows itself
  // again (without a window: a fresh launch line).
  DesktopChild second(home, Later(bus, {"--ui=none", "--ui-port=0"}));
  ASSERT_TRUE(testing::WaitUntil([&] { return second.proc_->Finished(); }, std::chrono::seconds(20))) << second.ErrText();
  EXPECT_EQ(second.proc_->exit_code(), 0);
  EXPECT_TRUE(Says(second, kHandedOver)) << second.ErrText();
  EXPECT_EQ(LaunchLines(second), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return LaunchLines(first) == 2 && Says(first, kTookOver); }))
      << first.ErrText();

  // --new-instance runs beside it.
  DesktopChild beside(home, Later(bus, {"--ui=none", "--ui-port=0", "--new-instance"}));
  ASSERT_FALSE(beside.WaitLaunchURL().empty()) << beside.ErrText();
  EXPECT_FALSE(beside.proc_->Finished());

  // So does a launch with another configuration directory.
  testing::TempDir other_home;
  AutomaticStartOff(other_home);
  DesktopChild other(other_home, Later(bus, {"--ui=none", "--ui-port=0"}));
  ASSERT_FALSE(other.WaitLaunchURL().empty()) << other.ErrText();
  EXPECT_FALSE(other.proc_->Finished());
  EXPECT_EQ(LaunchLines(first), 2);

  for (DesktopChild* p : {&beside, &other}) {
    ASSERT_FALSE(p->proc_->Signal(SIGTERM));
    EXPECT_FALSE(p->proc_->Wait());
    EXPECT_EQ(p->proc_->exit_code(), 0) << p->ErrText();
  }
  // The first one under its wrapper, which ends with it.
  ASSERT_TRUE(wrapped.End());
  EXPECT_EQ(first.proc_->exit_code(), 0) << first.ErrText();
}

TEST(SingleInstanceProgram, ALaterLaunchBringsTheHiddenWindowBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "libayatana-appindicator3 reads past its icon search path under AddressSanitizer";
#endif
  testing::TempDir home;
  AutomaticStartOff(home);
  WindowedChild windowed(home, {});
  DesktopChild& first = windowed.child();
  ASSERT_FALSE(first.start_err_);
  const std::optional<Face> face = windowed.WaitFace();
  ASSERT_TRUE(face) << first.ErrText();

  XScreen screen(*face);
  ASSERT_TRUE(screen.open());
  ::Window window = 0;
  ASSERT_TRUE(testing::WaitUntil([&] { return (window = screen.Find("LarkSpindle")) && screen.Viewable(window); },
                                 std::chrono::seconds(60)))
      << first.ErrText();
  screen.Close(window);
  ASSERT_TRUE(testing::WaitUntil([&] { return !screen.Viewable(window); }));

  DesktopChild second(home, {.args = {"--ui-port=0"},
                             .env = {{"DBUS_SESSION_BUS_ADDRESS", face->bus},
                                     {"DISPLAY", face->display},
                                     {"XAUTHORITY", face->xauthority}}});
  ASSERT_TRUE(testing::WaitUntil([&] { return second.proc_->Finished(); }, std::chrono::seconds(20))) << second.ErrText();
  EXPECT_EQ(second.proc_->exit_code(), 0);
  EXPECT_TRUE(Says(second, kHandedOver)) << second.ErrText();
  EXPECT_TRUE(testing::WaitUntil([&] { return screen.Viewable(window); })) << first.ErrText();
  EXPECT_EQ(screen.Find("LarkSpindle"), window) << "still the one window";
}

}  // namespace
}  // namespace larkspindle::desktop
