/*
 * Checks that the theme survives a save and load under a temporary HOME, that only an exact
 * "light" reads as light, and that without HOME loading gives dark while saving fails.
 */
#include "desktop-app/internal/settings/window_theme.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::settings {
namespace {

TEST(WindowTheme, IsKeptAcrossStartsAndDarkUnlessTheFileSaysLight) {
  testing::TempHome home;
  // With XDG_CONFIG_HOME unset, the file is expected under HOME's .config directory.
  testing::ScopedEnv xdg = testing::ScopedEnv::Unset("XDG_CONFIG_HOME");
  const std::string file = home.Join(".config/larkspindle/window-theme");
  EXPECT_EQ(LoadWindowTheme(), "dark") << "the page's default";
  ASSERT_FALSE(SaveWindowTheme("light"));
  EXPECT_EQ(base::ReadFile(file).value, "light\n");
  EXPECT_EQ(LoadWindowTheme(), "light");
  ASSERT_FALSE(SaveWindowTheme("dark"));
  EXPECT_EQ(LoadWindowTheme(), "dark");

  EXPECT_TRUE(SaveWindowTheme("blue"));
  EXPECT_EQ(LoadWindowTheme(), "dark") << "a refused theme changes nothing";
  // Written directly, past SaveWindowTheme's check: empty, wrong case, extra words and a control
  // byte all read as dark.
  for (const char* odd : {"", "LIGHT", "light and more", "\x01"}) {
    ASSERT_FALSE(base::WriteFileAtomic(file, odd));
    EXPECT_EQ(LoadWindowTheme(), "dark") << odd;
  }
}

TEST(WindowTheme, WithoutAHomeTheWindowIsDark) {
  testing::ScopedEnv no_home = testing::ScopedEnv::Unset("HOME");
  testing::ScopedEnv xdg = testing::ScopedEnv::Unset("XDG_CONFIG_HOME");
  EXPECT_EQ(LoadWindowTheme(), "dark");
  // With neither variable set, saving reports an error while loading still falls back to dark.
  EXPECT_TRUE(SaveWindowTheme("light"));
}

}  // namespace
}  // namespace larkspindle::settings
