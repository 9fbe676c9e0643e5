#pragma once

#include <string>

#include "internal/base/error.h"

namespace larkspindle::settings {

// The theme the page last used ("dark" or "light"), kept by the program so
// that its window opens in it, before the page has drawn anything:
// <config dir>/window-theme, one word and a line feed.
inline constexpr const char* kWindowThemeFileName = "window-theme";
inline constexpr const char* kDarkTheme = "dark";
inline constexpr const char* kLightTheme = "light";

// "light" when the file says so, else "dark" (the page's default), also when
// there is no file or no configuration directory.
std::string LoadWindowTheme();
// Keeps theme, which must be "dark" or "light".
base::Error SaveWindowTheme(const std::string& theme);

}  // namespace larkspindle::settings
