#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/platform/status_item.h"

namespace larkspindle::nativeui {

// The status item as an Ayatana AppIndicator (a StatusNotifierItem with its
// menu on the session bus). Made and changed only on the GTK main loop.
class IndicatorStatusItem final : public platform::StatusItem {
 public:
  // icon_base64: the carried PNG; when it cannot be used, the item shows "LS".
  explicit IndicatorStatusItem(std::string icon_base64);
  ~IndicatorStatusItem() override;

  void Install(const menu::Menu& menu, ActivateFunc activate, OpenedFunc opened) override;
  void Update(const menu::Menu& menu) override;

  struct Native;

 private:
  const std::string icon_base64_;
  std::shared_ptr<Native> native_;
};

}  // namespace larkspindle::nativeui
