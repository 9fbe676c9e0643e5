// The floating widget's window on a virtual display of the test's own: it is
// there, round, undecorated and always on top; a click opens its panel, whose
// button asks the desktop for its window; a drag moves it, and the place is
// kept for the next start; it follows the light or dark theme. Screenshots
// go to build/e2e-screenshots/widget-*.png.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop-app/widget-helper/helper.h"
#include "desktop-app/widget-helper/helper_process_test.h"
#include "desktop-app/widget-helper/position.h"
#include "desktop-app/widget-helper/window.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/own_session.h"
#include "testing/service_fixture.h"
#include "testing/wait.h"
#include "testing/widget_service.h"

// Last: Xlib's macros would clash with the names above.
#include "testing/x_screen.h"

namespace larkspindle::widgethelper {
namespace {

using namespace std::chrono_literals;

const std::string kCredential = std::string(42, 'A') + "Q";

std::vector<std::string> WithBus(std::vector<std::string> wrap) {
  wrap.insert(wrap.end(), {"dbus-run-session", "--"});
  return wrap;
}

// The helper on the display, in the GTK theme given.
struct WindowedHelper : HelperProcess {
  WindowedHelper(const std::string& endpoint, const std::string& theme)
      : HelperProcess({"--endpoint", endpoint}, kCredential + "\n", {{"GTK_THEME", theme}}) {}
};

using Screen = testing::XScreen;

bool Dark(unsigned long px) { return ((px >> 16) & 0xff) < 0x40 && ((px >> 8) & 0xff) < 0x40 && (px & 0xff) < 0x50; }
bool Light(unsigned long px) { return ((px >> 16) & 0xff) > 0xe0 && ((px >> 8) & 0xff) > 0xe0 && (px & 0xff) > 0xe0; }

TEST(WidgetWindow, IsARoundAlwaysOnTopWindowThatOpensMovesAndKeepsItsPlace) {
  if (!testing::InOwnSession(WithBus(testing::XvfbRun()))) return;
  testing::WidgetService service(kCredential);
  const std::string endpoint = service.Endpoint();
  ASSERT_FALSE(endpoint.empty());
  Screen screen;
  ASSERT_TRUE(screen.open());
  const std::string shots = testing::BuildDir() + "/e2e-screenshots";
  ASSERT_FALSE(base::MkdirAll(shots, 0755));

  ::Window w = 0;
  Screen::Geometry g;
  {
    WindowedHelper helper(endpoint, "Adwaita");
    ASSERT_TRUE(testing::WaitUntil([&] { return (w = screen.FindByNetName(kWindowTitle)) != 0; })) << "no widget window";
    EXPECT_TRUE(testing::WaitUntil([&] { return helper.Said(kFaceWindowLine); }));

    // Undecorated, above the others, kept out of the task bar, a utility.
    const auto state = screen.Atoms(w, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
      EXPECT_NE(std::find(state.begin(), state.end(), s), state.end()) << s;
    }
    const auto motif = screen.MotifHints(w);
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2) << "the decorations hint is set";
    EXPECT_EQ(motif[2], 0) << "and asks for none";
    EXPECT_EQ(screen.Atoms(w, "_NET_WM_WINDOW_TYPE"), std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});

    // A small ball at the top right of the screen the first time.
    g = screen.GeometryOf(w);
    EXPECT_EQ(g.width, 64);
    EXPECT_EQ(g.height, 64);
    EXPECT_EQ(g.x, screen.width() - 64 - 24);
    EXPECT_EQ(g.y, 24);
    // Round: the corner is the desktop's, the inside the widget's (light theme).
    ASSERT_TRUE(testing::WaitUntil([&] { return Light(screen.Pixel(g.x + 32 + 28, g.y + 32)); }))
        << std::hex << screen.Pixel(g.x + 32 + 28, g.y + 32);
    EXPECT_FALSE(Light(screen.Pixel(g.x + 1, g.y + 1))) << std::hex << screen.Pixel(g.x + 1, g.y + 1);
    // The service has no watch paired: an amber ring.
    EXPECT_TRUE(testing::WaitUntil([&] { return screen.Pixel(g.x + 32 + 24, g.y + 32) == 0xd98a06; }))
        << std::hex << screen.Pixel(g.x + 32 + 24, g.y + 32);
    EXPECT_TRUE(screen.Screenshot(g, shots + "/widget-ball-light.png"));

    // A click opens the panel, inward from the screen's edge, with the
    // service's and the watch's lines.
    screen.Click(g.x + 32, g.y + 32);
    ASSERT_TRUE(testing::WaitUntil([&] { return screen.GeometryOf(w).width >= 300; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return screen.GeometryOf(w).height > 180; }));
    const Screen::Geometry panel = screen.GeometryOf(w);
    EXPECT_LE(panel.x + panel.width, screen.width());
    EXPECT_TRUE(testing::WaitUntil([&] { return screen.Pixel(panel.x + panel.width - 8, panel.y + panel.height / 2) == 0xffffff; }));
    EXPECT_TRUE(screen.Screenshot(panel, shots + "/widget-panel-light.png"));
    // Its button (last, at the bottom) asks the desktop for the main window.
    screen.Click(panel.x + panel.width / 2, panel.y + panel.height - 16 - 14);
    EXPECT_TRUE(testing::WaitUntil([&] { return helper.Said(kShowWindowLine); }));
    // A click on the panel closes it again.
    screen.Click(panel.x + panel.width / 2, panel.y + 22);
    ASSERT_TRUE(testing::WaitUntil([&] { return screen.GeometryOf(w).width == 64; }));

    // Dragged elsewhere it stays there, and the place is kept.
    g = screen.GeometryOf(w);
    auto dropped = [&](std::chrono::milliseconds within) {
      return testing::WaitUntil(
          [&] {
            const auto now = screen.GeometryOf(w);
            return now.x == g.x - 600 && now.y == g.y + 400;
          },
          within);
    };
    screen.Drag(g.x + 32, g.y + 32, -600, 400);
    // A press that comes while the toolkit still settles the closed panel's
    // new size can be lost on a busy machine; a hand tries once more.
    if (!dropped(std::chrono::seconds(2)) && screen.GeometryOf(w).x == g.x && screen.GeometryOf(w).y == g.y) {
      screen.Drag(g.x + 32, g.y + 32, -600, 400);
    }
    ASSERT_TRUE(dropped(std::chrono::seconds(10))) << screen.GeometryOf(w).x << "," << screen.GeometryOf(w).y;
    EXPECT_EQ(screen.GeometryOf(w).width, 64) << "a drag opens nothing";
    // In the configuration directory (the session's XDG_CONFIG_HOME).
    const std::string kept = std::string(std::getenv("XDG_CONFIG_HOME")) + "/larkspindle/" + kPositionFileName;
    EXPECT_TRUE(testing::WaitUntil([&] { return LoadPosition(kept) == Position{g.x - 600, g.y + 400}; }));
  }

  // The next start puts it where it was left, in the dark theme now.
  WindowedHelper again(endpoint, "Adwaita:dark");
  ASSERT_TRUE(testing::WaitUntil([&] { return (w = screen.FindByNetName(kWindowTitle)) != 0; }));
  const Screen::Geometry at = screen.GeometryOf(w);
  EXPECT_EQ(at.x, g.x - 600);
  EXPECT_EQ(at.y, g.y + 400);
  EXPECT_TRUE(testing::WaitUntil([&] { return Dark(screen.Pixel(at.x + 32 + 28, at.y + 32)); }))
      << std::hex << screen.Pixel(at.x + 32 + 28, at.y + 32);
  EXPECT_TRUE(testing::WaitUntil([&] { return screen.Pixel(at.x + 32 + 24, at.y + 32) == 0xd98a06; }));
  EXPECT_TRUE(screen.Screenshot(at, shots + "/widget-ball-dark.png"));
  screen.Click(at.x + 32, at.y + 32);
  ASSERT_TRUE(testing::WaitUntil([&] { return screen.GeometryOf(w).height > 180; }));
  const Screen::Geometry dark_panel = screen.GeometryOf(w);
  EXPECT_TRUE(testing::WaitUntil([&] {
    return screen.Pixel(dark_panel.x + dark_panel.width - 8, dark_panel.y + dark_panel.height / 2) == 0x1b2230;
  }));
  EXPECT_TRUE(screen.Screenshot(dark_panel, shots + "/widget-panel-dark.png"));

  // The service going away ends it, as it does the headless helper.
  service.Kill();
  EXPECT_TRUE(testing::WaitUntil([&] { return again.proc->Finished(); }));
  (void)again.proc->Wait();
  EXPECT_EQ(again.proc->exit_code(), kExitUnreachable);
}

}  // namespace
}  // namespace larkspindle::widgethelper
