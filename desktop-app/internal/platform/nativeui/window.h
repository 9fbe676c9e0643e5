#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop-app/internal/menu/model.h"
#include "desktop-app/internal/shell/shell.h"

namespace larkspindle::nativeui {

// The program's window: a GTK window with the application menu as its menu
// bar over a WebKitGTK view of the loopback shell. Closing it only hides it.
class Window {
 public:
  struct Options {
    shell::WindowOptions window;
    menu::Menu menu;
    // Runs an item of ours; called on the main loop (it should leave it at once).
    std::function<void(menu::Action)> on_action;
    // The view's website data (local storage, cache) lives here.
    std::string data_dir;
    // Shown by the about item.
    std::string version;
  };

  // On the main thread, after MainLoop::Init. The window is shown.
  static std::shared_ptr<Window> New(Options options);

  // From any thread; each runs on the main loop.
  void Load(const std::string& url);
  // Brings the window back and to the front.
  void Present();
  void ToggleMaximise();

  struct Native;

 private:
  explicit Window(std::shared_ptr<Native> native) : native_(std::move(native)) {}
  std::shared_ptr<Native> native_;
};

}  // namespace larkspindle::nativeui
