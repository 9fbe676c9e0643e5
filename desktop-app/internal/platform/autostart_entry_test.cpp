/*
 * Tests the login entry: the two escape layers of the Exec argument, the file written and removed
 * with its modes, how Enabled reads a switched-off entry, and where settings::AutostartDir puts
 * the directory for each XDG_CONFIG_HOME value.
 */
#include "desktop-app/internal/platform/autostart_entry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop-app/internal/settings/autostart.h"
#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::platform {
namespace {

TEST(DesktopExecArgument, QuotesAndEscapesByBothRulesOfTheEntryFile) {
  struct Case {
    const char* arg;
    const char* want;  // as written in the file
  };
  // Each argument passes two layers: '"', '`' and '$' get a backslash inside the quotes, then
  // every backslash is doubled, so '"' ends as \\" and a lone '\' as four backslashes; '%' becomes
  // "%%".
  for (const Case& c : {
           Case{"/usr/bin/larkspindle-desktop", R"("/usr/bin/larkspindle-desktop")"},
           Case{"/home/a b/bin/app", R"("/home/a b/bin/app")"},
           Case{R"(/o"d/$HOME/`x`)", R"("/o\\"d/\\$HOME/\\`x\\`")"},
           Case{R"(/back\slash)", R"("/back\\\\slash")"},
           Case{"/100%/app", R"("/100%%/app")"},
       }) {
    auto got = DesktopExecArgument(c.arg);
    ASSERT_TRUE(got.ok()) << c.arg;
    EXPECT_EQ(got.value, c.want) << c.arg;
  }
  // Any byte below 0x20 or equal to 0x7f is refused, so both a newline and a tab fail.
  EXPECT_FALSE(DesktopExecArgument("/bin/line\nbreak").ok());
  EXPECT_FALSE(DesktopExecArgument("/bin/tab\there").ok());
}

TEST(AutostartEntry, WritesTheEntryThatStartsTheProgramHiddenAndRemovesIt) {
  testing::TempDir dir;
  const std::string path = dir.Join("config/autostart/larkspindle-desktop.desktop");
  AutostartEntry entry(path, "/opt/Lark Spindle/larkspindle-desktop");
  // A missing file reads as ErrNotExist, so Enabled is false, and Disable on it returns no error.
  EXPECT_FALSE(entry.Enabled());
  EXPECT_FALSE(entry.Disable());  // nothing to remove

  ASSERT_FALSE(entry.Enable());
  EXPECT_TRUE(entry.Enabled());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=LarkSpindle\n"
            "Comment=登录后在托盘中运行 LarkSpindle\n"
            "Exec=\"/opt/Lark Spindle/larkspindle-desktop\" --hidden\n"
            "Icon=larkspindle-desktop\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the parent directory was created by Enable with 0700.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.Join("config/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_FALSE(entry.Disable());
  EXPECT_FALSE(entry.Enabled());
  EXPECT_FALSE(base::PathExists(path));
  // The bad path fails in DesktopExecArgument before anything is written, so no file appears.
  EXPECT_TRUE(AutostartEntry(path, "/bin/line\nbreak").Enable());
  EXPECT_FALSE(base::PathExists(path));
}

TEST(AutostartEntry, AnEntryTheDesktopSwitchedOffIsOff) {
  testing::TempDir dir;
  const std::string path = dir.Join("larkspindle-desktop.desktop");
  AutostartEntry entry(path, "/usr/bin/larkspindle-desktop");
  struct Case {
    const char* text;
    bool enabled;
  };
  // Keys and values are trimmed, so spaces around '=' still switch the entry off; a Hidden=true
  // under another section is skipped, because only lines after [Desktop Entry] are read.
  for (const Case& c : {
           Case{"[Desktop Entry]\nExec=x\n", true},
           Case{"[Desktop Entry]\nHidden=true\n", false},
           Case{"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
           Case{"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n", false},
           Case{"[Desktop Entry]\nHidden=false\n", true},
           Case{"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
       }) {
    // Each case overwrites the same file, so Enabled sees only that case's text.
    ASSERT_FALSE(base::WriteFile(path, c.text, 0644));
    EXPECT_EQ(entry.Enabled(), c.enabled) << c.text;
  }
}

TEST(AutostartDir, FollowsXdgConfigHomeWhenItIsAbsolute) {
  testing::TempHome home;
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  // Unset, empty and relative values all fall back to the home's .config; an absolute value is
  // used with its trailing slash dropped.
  for (const Case& c : {Case{nullptr, home.path() + "/.config/autostart"},
                        Case{"", home.path() + "/.config/autostart"},
                        Case{"relative/cfg", home.path() + "/.config/autostart"},
                        Case{"/xdg/cfg/", "/xdg/cfg/autostart"}}) {
    auto env = c.value ? testing::ScopedEnv("XDG_CONFIG_HOME", c.value) : testing::ScopedEnv::Unset("XDG_CONFIG_HOME");
    auto dir = settings::AutostartDir();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value, c.want) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(settings::AutostartEntryPath().value, home.path() + "/.config/autostart/larkspindle-desktop.desktop");
}

}  // namespace
}  // namespace larkspindle::platform
