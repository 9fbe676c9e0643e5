#pragma once

#include <string_view>

#include "desktop-app/internal/shell/shell.h"

namespace larkspindle::window {

// The program's window: title, sizes, hide on close, background colour (the
// dark theme's) and the macOS title-bar settings, as the window block of the
// project file (desktop-app/larkspindle-desktop.json) has them when the
// program is built.
shell::WindowOptions DesktopWindowOptions();
// The window's background before and under the page, in the page's theme
// ("light"; anything else is the dark one).
shell::Colour ThemeBackground(std::string_view theme);

}  // namespace larkspindle::window
