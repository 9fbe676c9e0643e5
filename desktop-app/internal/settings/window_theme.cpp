/*
 * Reads and writes the window theme kept under the configuration directory. ThemePath gives the
 * path for both calls, or "" when there is no configuration directory. Loading turns any failure,
 * or any word but "light", into "dark".
 */
#include "desktop-app/internal/settings/window_theme.h"

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::settings {

namespace {

// Read limit for ReadRegularFile; a saved theme is at most six bytes ("light\n").
constexpr size_t kMaxThemeFile = 64;

std::string ThemePath() {
  auto dir = ConfigDir();
  if (dir.err || dir.value.empty()) return "";
  return base::JoinPath({dir.value, kWindowThemeFileName});
}

}  // namespace

std::string LoadWindowTheme() {
  const std::string path = ThemePath();
  if (path.empty()) return kDarkTheme;
  auto text = base::ReadRegularFile(path, kMaxThemeFile);
  // Trimming drops the line feed that SaveWindowTheme writes; a read error or any other content
  // falls through to dark.
  if (!text.err && base::TrimSpace(text.value) == kLightTheme) return kLightTheme;
  return kDarkTheme;
}

base::Error SaveWindowTheme(const std::string& theme) {
  if (theme != kDarkTheme && theme != kLightTheme) return base::Error::New("unknown theme " + base::Quote(theme));
  const std::string path = ThemePath();
  if (path.empty()) return base::Error::New("no configuration directory");
  // Written atomically at 0600, creating a missing configuration directory at 0700.
  return base::WriteFileAtomic(path, theme + "\n", {.mode = 0600, .create_dir = true, .dir_mode = 0700});
}

}  // namespace larkspindle::settings
