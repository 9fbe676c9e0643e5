#pragma once

#include <functional>

#include "desktop-app/internal/menu/model.h"

namespace larkspindle::platform {

// The native form of the menu-bar status item. Both calls return at once;
// the item is made and changed on the platform's main loop, in the order the
// calls came.
class StatusItem {
 public:
  using ActivateFunc = std::function<void(menu::Action)>;
  using OpenedFunc = std::function<void()>;

  virtual ~StatusItem() = default;
  // Shows the item with menu. activate gets the chosen item's action; opened
  // is called as the menu opens. Called once.
  virtual void Install(const menu::Menu& menu, ActivateFunc activate, OpenedFunc opened) = 0;
  // Takes over menu's titles and enabled states.
  virtual void Update(const menu::Menu& menu) = 0;
};

}  // namespace larkspindle::platform
