#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop-app/internal/platform/face/window.h"

namespace larkspindle::nativeui {

// The program's window: a GTK window with the application menu as its menu
// bar over a WebKitGTK view of the loopback shell. Closing it only hides it.
class Window final : public window::Window {
 public:
  using Options = window::WindowOptions;

  // On the main thread, after MainLoop::Init. The window is shown.
  static std::shared_ptr<Window> New(Options options);

  // From any thread; each runs on the main loop.
  void Load(const std::string& url) override;
  void Present() override;
  void PresentFor(const std::string& startup_id) override;
  void ToggleMaximise() override;
  void UpdateMenu(const menu::Menu& menu) override;
  void SetBackground(const shell::Colour& colour) override;

  struct Native;

 private:
  explicit Window(std::shared_ptr<Native> native) : native_(std::move(native)) {}
  std::shared_ptr<Native> native_;
};

}  // namespace larkspindle::nativeui
