#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/platform/status_item.h"

namespace larkspindle::nativeui {

// The status item as an Ayatana AppIndicator (a StatusNotifierItem with its
// menu on the session bus). Made and changed only on the GTK main loop.
class IndicatorStatusItem final : public platform::StatusItem {
 public:
  // The icons are written to StatusIconDir(); when they cannot be, the item
  // shows "LS".
  IndicatorStatusItem();
  ~IndicatorStatusItem() override;

  void Install(const menu::Menu& menu, ActivateFunc activate, OpenedFunc opened) override;
  void Update(const menu::Menu& menu) override;

  struct Native;

 private:
  std::shared_ptr<Native> native_;
};

// Why nothing can show the item: neither a StatusNotifier host on the
// session bus nor an XEmbed system tray on the display (the indicator falls
// back to that one); empty when something can. On the main loop.
std::string WhyNoStatusHost();

}  // namespace larkspindle::nativeui
