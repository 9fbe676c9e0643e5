#pragma once

#include <mutex>
#include <vector>

#include "desktop-app/internal/platform/menu_bar.h"

namespace larkspindle::testing {

// A menu bar that keeps every menu it was handed.
class FakeMenuBar final : public platform::MenuBar {
 public:
  void UpdateMenu(const menu::Menu& menu) override {
    std::lock_guard lock(mu_);
    shown_.push_back(menu);
  }
  std::vector<menu::Menu> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<menu::Menu> shown_;
};

}  // namespace larkspindle::testing
