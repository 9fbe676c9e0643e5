#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/platform/face/window.h"
#include "desktop-app/internal/shell/shell.h"

namespace larkspindle::window {

// The shell as the program sees it when it has a window: everything goes to
// the loopback shell, and showing also brings the window back.
class WindowRuntime final : public shell::Runtime {
 public:
  WindowRuntime(shell::RuntimePtr shell, std::shared_ptr<Window> window)
      : shell_(std::move(shell)), window_(std::move(window)) {}

  base::ContextPtr Context() const override { return shell_->Context(); }
  void EmitEvent(const std::string& name, const base::Json& payload) override { shell_->EmitEvent(name, payload); }
  base::Result<std::string> OpenDirectoryDialog(const platform::DirectoryDialogOptions& options) override {
    return shell_->OpenDirectoryDialog(options);
  }
  // The window comes back; a window whose page has gone gets a fresh launch.
  void Show() override {
    window_->Present();
    shell_->Show();
  }
  void Quit() override { shell_->Quit(); }

 private:
  const shell::RuntimePtr shell_;
  const std::shared_ptr<Window> window_;
};

}  // namespace larkspindle::window
