#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::desktop {

struct Flags {
  // 0: any free port.
  int ui_port = 17870;
  bool no_browser = false;
};

// --ui-port N (or --ui-port=N, N from 0 to 65535) and --no-browser; a single
// leading dash works as well. Anything else is an error.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args);

}  // namespace larkspindle::desktop
