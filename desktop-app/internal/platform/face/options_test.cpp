/*
 * Checks the window options the build writes into the program in three ways: against fixed
 * expectations, against the project file's window block, and through the build's CMake script
 * itself, fed altered copies of that block to see which it writes and which it refuses. A last
 * test checks which background each theme name gets. The build-script test needs LS_SOURCE_DIR,
 * LS_CMAKE_COMMAND and LS_WINDOW_OPTIONS_SCRIPT from the build. Every case writes its project file
 * and its output into one temporary directory.
 */
#include "desktop-app/internal/platform/face/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/temp_dir.h"

namespace larkspindle::window {
namespace {

// The window the program opens, whatever file it comes from.
TEST(DesktopWindow, FitsTheScreensUsersHaveAndIsOpaque) {
  // Fixed numbers pin the shipped window, so a change to the project file's window block has to be
  // made here as well or this test fails.
  const shell::WindowOptions o = DesktopWindowOptions();
  EXPECT_EQ(o.title, "LarkSpindle");
  EXPECT_EQ(o.width, 1320);
  EXPECT_EQ(o.height, 860);
  EXPECT_TRUE(o.hide_on_close);
  // Fits the screens users have: 1024×640 and up.
  EXPECT_LE(o.min_width, 1024);
  EXPECT_LE(o.min_height, 640);
  EXPECT_EQ(o.background.r, 10);
  EXPECT_EQ(o.background.g, 17);
  EXPECT_EQ(o.background.b, 26);
  EXPECT_EQ(o.background.a, 255) << "opaque: nothing of the toolkit's white shows through";
  // All six macOS switches are checked at once, and only hide_title_bar is expected to be false.
  EXPECT_TRUE(o.mac.title_bar_appears_transparent && o.mac.hide_title && !o.mac.hide_title_bar &&
              o.mac.full_size_content && o.mac.use_toolbar && o.mac.hide_toolbar_separator);
}

// The build writes the options from the window block of the project file:
// each key reaches its own field.
TEST(DesktopWindow, OptionsAreTheProjectFilesWindowBlock) {
  // The file is read from the source tree, so the test fails when the built options and the
  // checked-in file no longer agree.
  auto text = base::ReadFile(std::string(LS_SOURCE_DIR) + "/desktop-app/larkspindle-desktop.json");
  ASSERT_FALSE(text.err) << text.err.message();
  auto json = base::ParseJson(text.value);
  ASSERT_FALSE(json.err);
  const base::Json& w = json.value["window"];
  const shell::WindowOptions o = DesktopWindowOptions();
  EXPECT_EQ(w["title"], o.title);
  EXPECT_EQ(w["width"], o.width);
  EXPECT_EQ(w["height"], o.height);
  EXPECT_EQ(w["minWidth"], o.min_width);
  EXPECT_EQ(w["minHeight"], o.min_height);
  EXPECT_EQ(w["hideOnClose"], o.hide_on_close);
  // The colour is compared twice: once to a literal, which pins the file itself, and once channel
  // by channel to the built options, which catches a channel written to the wrong field.
  EXPECT_EQ(w["backgroundColour"], base::Json::parse(R"({"r":10,"g":17,"b":26,"a":255})"));
  EXPECT_EQ(w["backgroundColour"],
            (base::Json{{"r", o.background.r}, {"g", o.background.g}, {"b", o.background.b}, {"a", o.background.a}}));
  const base::Json& mac = w["mac"];
  EXPECT_EQ(mac["titleBarAppearsTransparent"], o.mac.title_bar_appears_transparent);
  EXPECT_EQ(mac["hideTitle"], o.mac.hide_title);
  EXPECT_EQ(mac["hideTitleBar"], o.mac.hide_title_bar);
  EXPECT_EQ(mac["fullSizeContent"], o.mac.full_size_content);
  EXPECT_EQ(mac["useToolbar"], o.mac.use_toolbar);
  EXPECT_EQ(mac["hideToolbarSeparator"], o.mac.hide_toolbar_separator);
}

// A window block the build cannot take stops it with the key's name, rather
// than giving the window a default; a title is written as it is.
TEST(DesktopWindow, TheBuildRefusesAWindowBlockItCannotTake) {
  // The block the build accepts. Its title holds an escaped quote, a backslash and a non-ASCII
  // character, so the "as it is" case can show that the title is written with its escapes kept.
  const base::Json good = base::Json::parse(R"({"window": {
    "title": "Lark \"Spindle\" \\ 云", "width": 1320, "height": 860, "minWidth": 960, "minHeight": 600,
    "hideOnClose": true, "backgroundColour": {"r": 10, "g": 17, "b": 26, "a": 255},
    "mac": {"titleBarAppearsTransparent": true, "hideTitle": true, "hideTitleBar": false,
            "fullSizeContent": true, "useToolbar": true, "hideToolbarSeparator": true}}})");
  // error is looked for in CMake's stderr after runs of whitespace are folded into one space; an
  // empty string means the script must succeed and write the file.
  struct Case {
    const char* name;
    std::function<void(base::Json&)> change;
    const char* error;  // empty: written
  } cases[] = {
      {"as it is", [](base::Json&) {}, ""},
      {"no width", [](base::Json& j) { j["window"].erase("width"); }, "no window.width"},
      {"no mac block", [](base::Json& j) { j["window"].erase("mac"); }, "no window.mac.titleBarAppearsTransparent"},
      {"text for a number", [](base::Json& j) { j["window"]["minHeight"] = "600"; }, "window.minHeight is STRING, not NUMBER"},
      {"a number for a switch", [](base::Json& j) { j["window"]["mac"]["hideTitle"] = 1; }, "window.mac.hideTitle is NUMBER, not BOOLEAN"},
      {"a fraction", [](base::Json& j) { j["window"]["width"] = 1320.5; }, "window.width is 1320.5, not a whole number"},
      {"a negative size", [](base::Json& j) { j["window"]["height"] = -1; }, "window.height is -1, not a whole number"},
      {"a colour over 255", [](base::Json& j) { j["window"]["backgroundColour"]["g"] = 256; }, "window.backgroundColour.g is 256, over 255"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of good, so one case's change never reaches the next.
    base::Json project = good;
    c.change(project);
    const std::string file = dir.WriteFile("larkspindle-desktop.json", project.dump());
    const std::string out = dir.Join("desktop_window_options.cpp");
    // The old output is removed first so that "nothing is written" can hold; otherwise a file left
    // by an earlier case would be read instead.
    std::remove(out.c_str());
    base::ProcessOptions run;
    run.argv = {LS_CMAKE_COMMAND, "-DPROJECT_FILE=" + file, "-DOUT=" + out, "-P", LS_WINDOW_OPTIONS_SCRIPT};
    const base::RunResult got = base::Run(std::move(run));
    auto written = base::ReadFile(out);
    if (*c.error == '\0') {
      EXPECT_EQ(got.exit_code, 0) << got.combined;
      ASSERT_FALSE(written.err);
      // The generated C++ must carry the title's escapes, a backslashed quote and a doubled
      // backslash, so that it compiles back to the same title.
      EXPECT_NE(written.value.find(R"(w.title = "Lark \"Spindle\" \\ 云";)"), std::string::npos) << written.value;
      EXPECT_NE(written.value.find("w.background = {10, 17, 26, 255};"), std::string::npos) << written.value;
      EXPECT_NE(written.value.find("w.mac.hide_title_bar = false;"), std::string::npos) << written.value;
    } else {
      EXPECT_NE(got.exit_code, 0);
      // CMake folds its messages over lines.
      std::string said;
      // Folds every run of spaces and newlines into one space and drops leading ones. For example,
      // "window.minHeight is\n  STRING" becomes "window.minHeight is STRING", so a message CMake
      // split over lines still matches.
      for (char ch : got.stderr_text) {
        const bool space = ch == ' ' || ch == '\n';
        if (!space || (!said.empty() && said.back() != ' ')) said += space ? ' ' : ch;
      }
      EXPECT_NE(said.find(c.error), std::string::npos) << got.stderr_text;
      EXPECT_TRUE(written.err) << "nothing is written";
    }
  }
}

// Only "light" is singled out by ThemeBackground, so the empty and unknown theme names must both
// fall back to the dark background of the window options.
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
    EXPECT_EQ(got.a, 255) << c.theme;
  }
}

}  // namespace
}  // namespace larkspindle::window
