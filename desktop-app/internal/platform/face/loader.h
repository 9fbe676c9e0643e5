#pragma once

#include <string>

#include "desktop-app/internal/platform/face/window.h"
#include "internal/base/error.h"

namespace larkspindle::window {

// Loads the window module from dir; when dir is empty, from the program's own
// folder, or from lib/larkspindle of its install tree when it is not there;
// it stays loaded. Fails when it is missing or cannot be linked.
base::Result<const Module*> LoadModule(const std::string& dir = "");

}  // namespace larkspindle::window
