// The floating widget of the real larkspindle-desktop with a display: once
// the service runs, its window is on the screen, and its button brings up
// the program's main face.

#include <gtest/gtest.h>

#include <string>

#include "desktop-app/desktop_child_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
// Last: it brings Xlib, whose macros clash with the headers above.
#include "desktop-app/window_child_test.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using childtest::Session;
using namespace windowtest;

int LaunchLines(const DesktopChild& p) {
  int n = 0;
  for (const auto& l : p.Out()) n += base::HasPrefix(l, "LarkSpindle UI: ") ? 1 : 0;
  return n;
}

TEST(WidgetWindowProgram, TheWidgetIsOnTheScreenAndItsButtonBringsUpTheProgram) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the program's window module does not run under AddressSanitizer (see WindowProgram)";
#endif
  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false,"floatingWidgetEnabled":true})");
  testing::Checkout checkout;
  // On the display, but without a window of its own: the launch line is its face.
  WindowedChild windowed(home, {.args = {"--ui=none", "--ui-port=0"},
                                .env = {{"LARKSPINDLE_WIDGET_POLL_MS", "200"}},
                                .dir = checkout.path()});
  DesktopChild& p = windowed.child();
  const std::optional<Face> face = windowed.WaitFace();
  ASSERT_TRUE(face) << p.ErrText();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  {
    Session s;
    ASSERT_TRUE(s.Open(url));
    // The credential is ready once start-up has prepared it.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return !base::ReadFile(home.Join(".larkspindle/config.json")).value.empty(); }, std::chrono::seconds(30)))
        << s.Call("GetFloatingWidgetStatus").dump() << p.ErrText();
    const base::Json lan = {{"mode", "lan"}, {"selectedIP", "127.0.0.1"}, {"port", std::to_string(testing::FreePort())}};
    ASSERT_EQ(s.Call("StartBackendWithRequest", base::Json::array({lan}))["result"]["running"], true);
    base::Json status;
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return (status = s.Call("GetFloatingWidgetStatus")["result"]).value("running", false); },
        std::chrono::seconds(20)))
        << status.dump() << p.ErrText();
    EXPECT_FALSE(status.contains("message")) << "a widget with a window says nothing more: " << status.dump();
  }

  XScreen screen(*face);
  ASSERT_TRUE(screen.open());
  ::Window widget = 0;
  ASSERT_TRUE(testing::WaitUntil([&] { return (widget = screen.FindByNetName("LarkSpindle 悬浮球")) != 0; }))
      << p.ErrText();
  const auto ball = screen.GeometryOf(widget);
  EXPECT_EQ(ball.width, 64);
  const std::string shots = testing::BuildDir() + "/e2e-screenshots";
  ASSERT_FALSE(base::MkdirAll(shots, 0755));
  screen.Screenshot(shots + "/widget-on-screen.png");

  // Its panel's button brings up the program as a later launch does: with no
  // window, a fresh launch (the browser, were it the face).
  const int before = LaunchLines(p);
  screen.Click(ball.x + 32, ball.y + 32);
  ASSERT_TRUE(testing::WaitUntil([&] { return screen.GeometryOf(widget).height > 180; }));
  const auto panel = screen.GeometryOf(widget);
  screen.Screenshot(shots + "/widget-on-screen-panel.png");
  screen.Click(panel.x + panel.width / 2, panel.y + panel.height - 16 - 14);
  EXPECT_TRUE(testing::WaitUntil([&] { return LaunchLines(p) == before + 1; }))
      << p.ErrText() << " panel " << panel.x << "," << panel.y << " " << panel.width << "x" << panel.height << " now "
      << screen.GeometryOf(widget).height;
}

}  // namespace
}  // namespace larkspindle::desktop
