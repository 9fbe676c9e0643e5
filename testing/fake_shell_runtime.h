#pragma once

// A stand-in for the running shell in controller tests: it keeps every event
// it is asked to emit, counts quits and hands directory dialogs to a chooser
// (zenity by default, so that a scripted fake on PATH answers).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop-app/internal/platform/directory_chooser.h"
#include "desktop-app/internal/shell/shell.h"

namespace larkspindle::testing {

class FakeShellRuntime final : public shell::Runtime {
 public:
  struct Event {
    std::string name;
    base::Json payload;
  };

  FakeShellRuntime() : ctx_(base::Context::WithCancel(base::Context::Background())) {}

  base::ContextPtr Context() const override { return ctx_.first; }
  void EmitEvent(const std::string& name, const base::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, payload});
  }
  base::Result<std::string> OpenDirectoryDialog(const platform::DirectoryDialogOptions& options) override {
    return chooser_->ChooseDirectory(options);
  }
  void Show() override {}
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
    quit_at_ = std::chrono::steady_clock::now();
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  std::chrono::steady_clock::time_point QuitAt() const {
    std::lock_guard lock(mu_);
    return quit_at_;
  }

 private:
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  std::shared_ptr<platform::DirectoryChooser> chooser_ = std::make_shared<platform::ZenityDirectoryChooser>();
  mutable std::mutex mu_;
  std::vector<Event> events_;
  int quits_ = 0;
  std::chrono::steady_clock::time_point quit_at_{};
};

}  // namespace larkspindle::testing
