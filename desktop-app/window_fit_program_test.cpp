// The real larkspindle-desktop's window on the screens users have: it fits a
// 1280×720 and a 1024×640 screen whole, and from its first frame it shows
// the page's theme, never the toolkit's white.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "internal/base/files.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
// Last: it brings Xlib, whose macros clash with the headers above.
#include "desktop-app/window_child_test.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using namespace windowtest;

bool Near(unsigned long px, unsigned long want) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((px >> shift) & 0xff), b = static_cast<int>((want >> shift) & 0xff);
    if (a - b > 6 || b - a > 6) return false;
  }
  return true;
}

TEST(WindowFitProgram, FitsSmallScreensWholeAndOpensInThePagesTheme) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the program's window module does not run under AddressSanitizer (see WindowProgram)";
#endif
  struct Case {
    std::string screen;
    int width, height;
    std::string theme;
    unsigned long background;  // the page's, and the window's before it draws
  } cases[] = {
      {"1024x640", 1024, 640, "dark", 0x0a111a},
      {"1280x720", 1280, 720, "light", 0xf4f7fb},
  };
  const std::string shots = testing::BuildDir() + "/e2e-screenshots";
  ASSERT_FALSE(base::MkdirAll(shots, 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    testing::TempDir home;
    home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false})");
    // The theme the page showed last time.
    home.WriteFile(".config/larkspindle/window-theme", c.theme + "\n");
    WindowedChild windowed(home, {}, c.screen);
    DesktopChild& p = windowed.child();
    const std::optional<Face> face = windowed.WaitFace();
    ASSERT_TRUE(face) << p.ErrText();
    XScreen screen(*face);
    ASSERT_TRUE(screen.open());
    EXPECT_EQ(screen.width(), c.width);

    // From the moment it is on the screen until the page has loaded (and a
    // while after), the view's middle: the first colour the window paints
    // is the theme's, and a dark window never shows white.
    ::Window window = 0;
    ASSERT_TRUE(testing::WaitUntil([&] { return (window = screen.Find("LarkSpindle")) && screen.Viewable(window); },
                                   std::chrono::seconds(60)))
        << p.ErrText();
    std::vector<unsigned long> seen;
    int after_load = 0;
    testing::WaitUntil(
        [&] {
          const auto g = screen.GeometryOf(window);
          seen.push_back(screen.Pixel(g.x + g.width / 2, g.y + g.height / 2));
          const auto trace = childtest::TraceLines(home);
          const bool loaded = std::find(trace.begin(), trace.end(), "domReady: refresh status item") != trace.end();
          return loaded && ++after_load >= 50;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(2));
    ASSERT_GE(after_load, 50) << "the page did not load";
    // Black is the screen before the window's first paint.
    auto painted = std::find_if(seen.begin(), seen.end(), [](unsigned long px) { return px != 0; });
    ASSERT_NE(painted, seen.end());
    EXPECT_TRUE(Near(*painted, c.background)) << std::hex << *painted;
    if (c.theme == "dark") {
      for (unsigned long px : seen) EXPECT_NE(px, 0xffffffu) << "a white frame in a dark window";
    }

    // Whole on the screen: the menu bar at its top, its bottom above the screen's.
    const auto g = screen.GeometryOf(window);
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.width, c.width);
    EXPECT_LE(g.y + g.height, c.height);
    EXPECT_TRUE(testing::WaitUntil([&] { return screen.Screenshot(shots + "/window-" + c.screen + ".png") > 8; },
                                   std::chrono::seconds(30), std::chrono::milliseconds(500)));
  }
}

}  // namespace
}  // namespace larkspindle::desktop
