#include "desktop-app/internal/platform/face/options.h"

namespace larkspindle::window {

// DesktopWindowOptions() is written by the build from the project file
// (window_options.cmake).

shell::Colour ThemeBackground(std::string_view theme) {
  // The page's own background in each theme; the window opens in the dark one.
  if (theme == "light") return {0xf4, 0xf7, 0xfb, 255};
  return DesktopWindowOptions().background;
}

}  // namespace larkspindle::window
