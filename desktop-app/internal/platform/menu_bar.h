#pragma once

#include "desktop-app/internal/menu/model.h"

namespace larkspindle::platform {

// The window's menu bar: it takes over the application menu's titles and
// enabled states.
class MenuBar {
 public:
  virtual ~MenuBar() = default;
  virtual void UpdateMenu(const menu::Menu& menu) = 0;
};

}  // namespace larkspindle::platform
