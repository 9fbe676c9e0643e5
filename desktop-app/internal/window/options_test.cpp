/*
 * Checks DesktopWindowOptions field by field against the window section of the project's JSON file
 * and pins the values both must hold. It also checks ThemeBackground's colour for each theme name.
 */
#include "desktop-app/internal/window/options.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace larkspindle::window {
namespace {

TEST(DesktopWindow, OptionsMatchTheProjectFile) {
  // LS_SOURCE_DIR is a macro giving the source tree's root, from which the JSON file is read.
  const char* src = LS_SOURCE_DIR;
  auto text = base::ReadFile(std::string(src) + "/desktop-app/larkspindle-desktop.json");
  ASSERT_FALSE(text.err) << text.err.message();
  auto json = base::ParseJson(text.value);
  ASSERT_FALSE(json.err);
  const base::Json& w = json.value["window"];
  const shell::WindowOptions o = DesktopWindowOptions();
  EXPECT_EQ(o.title, "LarkSpindle");
  // Each JSON field is compared with the native value, so changing only one side fails here.
  EXPECT_EQ(w["title"], o.title);
  EXPECT_EQ(w["width"], o.width);
  EXPECT_EQ(w["height"], o.height);
  EXPECT_EQ(w["minWidth"], o.min_width);
  EXPECT_EQ(w["minHeight"], o.min_height);
  EXPECT_EQ(w["hideOnClose"], o.hide_on_close);
  // A few values are also pinned, so changing both sides together is still caught.
  EXPECT_EQ(o.width, 1320);
  // Fits the screens users have: 1024×640 and up.
  EXPECT_LE(o.min_width, 1024);
  EXPECT_LE(o.min_height, 640);
  // The file holds the colour as an r/g/b/a object; the native fields must be the dark theme's 10,
  // 17, 26.
  EXPECT_EQ(w["backgroundColour"], base::Json::parse(R"({"r":10,"g":17,"b":26,"a":255})"));
  EXPECT_EQ(o.background.r, 10);
  EXPECT_EQ(o.background.g, 17);
  EXPECT_EQ(o.background.b, 26);
  EXPECT_EQ(o.background.a, 255) << "opaque: nothing of the toolkit's white shows through";
  const base::Json& mac = w["mac"];
  EXPECT_EQ(mac["titleBarAppearsTransparent"], o.mac.title_bar_appears_transparent);
  EXPECT_EQ(mac["hideTitle"], o.mac.hide_title);
  EXPECT_EQ(mac["hideTitleBar"], o.mac.hide_title_bar);
  EXPECT_EQ(mac["fullSizeContent"], o.mac.full_size_content);
  EXPECT_EQ(mac["useToolbar"], o.mac.use_toolbar);
  EXPECT_EQ(mac["hideToolbarSeparator"], o.mac.hide_toolbar_separator);
  // The macOS flags are fixed too: a transparent, untitled title bar that stays shown, full-size
  // content, and a toolbar with no separator.
  EXPECT_TRUE(o.mac.title_bar_appears_transparent && o.mac.hide_title && !o.mac.hide_title_bar &&
              o.mac.full_size_content && o.mac.use_toolbar && o.mac.hide_toolbar_separator);
}

TEST(DesktopWindow, TheBackgroundIsThePagesInItsTheme) {
  struct Case {
    const char* theme;
    int r, g, b;
  } cases[] = {{"dark", 10, 17, 26}, {"light", 0xf4, 0xf7, 0xfb}, {"", 10, 17, 26}, {"other", 10, 17, 26}};
  for (const auto& c : cases) {
    const shell::Colour got = ThemeBackground(c.theme);
    EXPECT_EQ(got.r, c.r) << c.theme;
    EXPECT_EQ(got.g, c.g) << c.theme;
    EXPECT_EQ(got.b, c.b) << c.theme;
    // Every theme's colour must be opaque.
    EXPECT_EQ(got.a, 255) << c.theme;
  }
}

}  // namespace
}  // namespace larkspindle::window
