#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "desktop-app/internal/shell/shell.h"

namespace larkspindle::nativeui {

// The web view the program's window holds, with everything it is set up
// with: website data (local storage) of its own under data_dir and its cache
// under cache_dir (data_dir/cache when empty), the
// memory and cache settings of a view that shows one small page of ours, no
// developer tools, software rendering and the window's background colour.
// The benchmarks' bare window is made by the same function, so that both
// are compared with the same settings. On the main thread.
WebKitWebView* NewWebView(const std::string& data_dir, const std::string& cache_dir, const shell::Colour& background);

}  // namespace larkspindle::nativeui
