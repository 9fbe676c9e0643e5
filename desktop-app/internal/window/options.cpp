#include "desktop-app/internal/window/options.h"

namespace larkspindle::window {

shell::Colour ThemeBackground(std::string_view theme) {
  // The page's own background in each theme.
  if (theme == "light") return {0xf4, 0xf7, 0xfb, 255};
  return {10, 17, 26, 255};
}

shell::WindowOptions DesktopWindowOptions() {
  shell::WindowOptions w;
  w.title = "LarkSpindle";
  w.width = 1320;
  w.height = 860;
  // Small enough for a 1024×640 work area (a 1366×768 laptop less its panel
  // fits with room to spare).
  w.min_width = 960;
  w.min_height = 600;
  w.hide_on_close = true;
  // Opaque: a see-through view would show the toolkit's own (white) window
  // before the page draws.
  w.background = ThemeBackground("dark");
  w.mac.title_bar_appears_transparent = true;
  w.mac.hide_title = true;
  w.mac.hide_title_bar = false;
  w.mac.full_size_content = true;
  w.mac.use_toolbar = true;
  w.mac.hide_toolbar_separator = true;
  return w;
}

}  // namespace larkspindle::window
