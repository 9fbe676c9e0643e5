#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/internal/platform/face/window.h"
#include "desktop-app/internal/platform/status_item.h"

namespace larkspindle::window {

// Stands for a T that is made later on another thread: calls made before it
// exists are kept and made on it, in order, once it is attached; calls after
// that go straight to it. Dropped, it forgets the kept calls and ignores the
// later ones.
template <typename T>
class Deferred {
 public:
  void Attach(std::shared_ptr<T> target) {
    std::lock_guard lock(mu_);
    if (dropped_) return;
    target_ = std::move(target);
    for (auto& call : kept_) call(*target_);
    kept_.clear();
  }
  void Drop() {
    std::lock_guard lock(mu_);
    dropped_ = true;
    kept_.clear();
  }

 protected:
  // The calls only post work to the main loop, so they may run under the lock;
  // that keeps them in order against Attach.
  void Call(std::function<void(T&)> call) {
    std::lock_guard lock(mu_);
    if (dropped_) return;
    if (target_) {
      call(*target_);
    } else {
      kept_.push_back(std::move(call));
    }
  }

 private:
  std::mutex mu_;
  std::shared_ptr<T> target_;
  std::vector<std::function<void(T&)>> kept_;
  bool dropped_ = false;
};

class DeferredWindow final : public Window, public Deferred<Window> {
 public:
  void Load(const std::string& url) override;
  void Present() override;
  void PresentFor(const std::string& startup_id) override;
  void ToggleMaximise() override;
  void UpdateMenu(const menu::Menu& menu) override;
  void SetBackground(const shell::Colour& colour) override;
};

class DeferredStatusItem final : public platform::StatusItem, public Deferred<platform::StatusItem> {
 public:
  void Install(const menu::Menu& menu, ActivateFunc activate, OpenedFunc opened) override;
  void Update(const menu::Menu& menu) override;
};

}  // namespace larkspindle::window
