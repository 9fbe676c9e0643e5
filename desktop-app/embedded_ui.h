#pragma once

#include <vector>

#include "desktop-app/internal/shell/file_tree.h"

namespace larkspindle::desktop {

// The files the executable carries, with paths relative to desktop-app/
// ("frontend-vue3/dist/index.html"); generated at build time.
const std::vector<shell::EmbeddedFile>& EmbeddedUIFiles();

}  // namespace larkspindle::desktop
