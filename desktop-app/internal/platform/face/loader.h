#pragma once

#include <string>

#include "desktop-app/internal/platform/face/window.h"
#include "internal/base/error.h"

namespace larkspindle::face {

// Loads the window module from dir (the program's own folder when empty);
// it stays loaded. Fails when it is missing or cannot be linked.
base::Result<const Module*> LoadModule(const std::string& dir = "");

}  // namespace larkspindle::face
