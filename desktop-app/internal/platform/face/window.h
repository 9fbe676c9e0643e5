#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop-app/internal/menu/model.h"
#include "desktop-app/internal/platform/menu_bar.h"
#include "desktop-app/internal/platform/status_item.h"
#include "desktop-app/internal/shell/shell.h"

namespace larkspindle::window {

struct WindowOptions {
  shell::WindowOptions window;
  menu::Menu menu;
  // Runs an item of ours; called on the main loop (it should leave it at once).
  std::function<void(menu::Action)> on_action;
  // A menu of the menu bar is opening; called on the main loop (it should
  // leave it at once). The program answers with UpdateMenu.
  std::function<void()> on_menu_opened;
  // The window gained (true) or lost the focus; called on the main loop.
  std::function<void(bool)> on_focus_changed;
  // The view's website data (local storage and the like) lives here.
  std::string data_dir;
  // The view's caches; empty: "cache" under data_dir.
  std::string cache_dir;
  // Shown by the about item.
  std::string version;
  // The window is made without showing it (Present shows it).
  bool start_hidden = false;
  // Asked on the main loop when the user closes the window (it should leave
  // at once): true hides it, false leaves it as it is (the program quits).
  // Empty: window.hide_on_close decides.
  std::function<bool()> close_hides;
};

// The program's window. Every call returns at once and may come from any
// thread; the work is done on the main loop in the order the calls came.
class Window : public platform::MenuBar {
 public:
  virtual ~Window() = default;
  virtual void Load(const std::string& url) = 0;
  // Brings the window back and to the front.
  virtual void Present() = 0;
  // The same for a launch that handed over to this program with its startup
  // notification id (empty when it had none).
  virtual void PresentFor(const std::string& startup_id) { (void)startup_id, Present(); }
  virtual void ToggleMaximise() = 0;
  // Takes over the menu bar's titles and enabled states from menu (the
  // menu it was made with, refreshed).
  void UpdateMenu(const menu::Menu& menu) override { (void)menu; }
  // The colour under the page (the page's theme changed).
  virtual void SetBackground(const shell::Colour& colour) { (void)colour; }
};

// What the window module (GTK, WebKitGTK and the AppIndicator, loaded only
// when the program has a window) gives the program. Init, Run and the makers
// on the main thread; Quit from any.
struct Module {
  // Opens the display; false when there is none or it is refused.
  bool (*init)();
  // Runs the main loop until quit.
  void (*run)();
  void (*quit)();
  // The status item; when its icons cannot be written, it shows "LS".
  std::shared_ptr<platform::StatusItem> (*new_status_item)();
  // The window, shown.
  std::shared_ptr<Window> (*new_window)(WindowOptions options);
};

// The module's file, beside the program, and the C symbol that gives its Module.
inline constexpr const char* kModuleFileName = "liblarkspindle-nativeui.so";
inline constexpr const char* kModuleEntry = "larkspindle_nativeui_module";
using ModuleEntry = const Module* (*)();

}  // namespace larkspindle::window
