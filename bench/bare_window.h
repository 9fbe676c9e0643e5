#pragma once
// How the window benchmarks start their yardstick, bare-webkit-window: the
// program's window size and background colour, website data under home.

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "desktop-app/internal/platform/face/options.h"

namespace larkspindle::bench {

inline std::vector<std::string> BareWindowArgv(const std::string& url, const std::string& home) {
  const shell::WindowOptions w = window::DesktopWindowOptions();
  const shell::Colour& c = w.background;
  return {SelfDir() + "/bare-webkit-window", url, std::to_string(w.width), std::to_string(w.height),
          home + "/webview",
          std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a)};
}

}  // namespace larkspindle::bench
