#pragma once

#include <string_view>

#include "desktop-app/internal/shell/shell.h"

namespace larkspindle::window {

// The program's window: title, sizes, hide on close, background colour (the
// dark theme's) and the macOS title-bar settings.
shell::WindowOptions DesktopWindowOptions();
// The window's background before and under the page, in the page's theme
// ("light"; anything else is the dark one).
shell::Colour ThemeBackground(std::string_view theme);

}  // namespace larkspindle::window
