#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop-app/internal/devenv/environment_control.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/menu/model.h"
#include "desktop-app/internal/localservice/service_control.h"
#include "desktop-app/internal/menu/status_menu.h"
#include "desktop-app/internal/platform/menu_bar.h"
#include "desktop-app/internal/platform/status_item.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/shell/registry.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/tunnel/status.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace larkspindle::shellmenu {

// The page's view of both menus (the shell's own call "ShellMenus").
struct Menus {
  menu::Menu application_menu;
  menu::Menu status_menu;
};

constexpr auto JsonFields(const Menus*) {
  using R = Menus;
  return base::Record<R>("shellmenu.Menus", base::Field("applicationMenu", &R::application_menu),
                         base::Field("statusMenu", &R::status_menu));
}

// The shell's own calls besides the bound methods.
inline constexpr const char* kShellMenusMethod = "ShellMenus";
inline constexpr const char* kShellMenuActivateMethod = "ShellMenuActivate";
// The event that tells the page the menus changed the program's state; its
// payload is the reason ("backend-started").
inline constexpr const char* kStateChangedEvent = "desktop-state-changed";
// The menu names ShellMenuActivate takes.
inline constexpr const char* kApplicationMenuName = "applicationMenu";
inline constexpr const char* kStatusMenuName = "statusMenu";

// The application menu and the menu-bar status item: what their items do,
// the status rows, and the event that tells the page that something was
// started or stopped from a menu.
class Controller : public lifecycle::Component,
                   public localservice::ServiceObserver,
                   public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    // The regular service: its state for the status rows, the page's start
    // and stop. Null: not running, and its actions do nothing.
    std::shared_ptr<localservice::ServiceControl> service;
    // The developer environment and its tunnel: whether each runs, ensuring
    // the environment with the saved settings, stopping either. Null while
    // there is none: it then counts as not running and its actions do nothing.
    std::shared_ptr<devenv::EnvironmentControl> developer;
    // The shell context once start-up has run (null before); none when null.
    std::shared_ptr<lifecycle::Host> host;
    // The status item's native form; null when the menus exist as models only.
    std::shared_ptr<platform::StatusItem> status_item;
    // Takes over the application menu's enabled states after each refresh
    // (the window's menu bar); null when there is none.
    std::shared_ptr<platform::MenuBar> menu_bar;
  };
  struct Options {
    // Runs a status item's action off the caller's thread; default: a new
    // detached thread.
    std::function<void(std::function<void()>)> run_task;
  };

  Controller(Dependencies deps, Options options);

  std::string_view Name() const override { return "menus"; }
  void AddSteps(lifecycle::Steps& steps) override;

  // The shell's own calls "ShellMenus" and "ShellMenuActivate" (not bound
  // methods of the table): the page's way to the menus without a window.
  void BindShellCalls(shell::MethodRegistry& registry);

  // The application menu with the start and stop items that can be done now.
  menu::Menu ApplicationMenu();

  // Shows the application's window; nothing before start-up.
  void ShowMainWindow();
  // Asks the shell to quit (shut-down follows); nothing before start-up.
  void QuitApplication();
  // The developer environment from the saved settings (the defaults when
  // unreadable), switched on; the tunnel variant also switches its managed
  // tunnel on.
  void StartDeveloperEnvironmentFromSettings();
  void StartDeveloperTunnelFromSettings();
  // Stops the developer tunnel and keeps its preference off.
  void StopDeveloperTunnel();
  // Refreshes the status item, then tells the page (when there is a shell
  // context) with kStateChangedEvent.
  void EmitDesktopStateChanged(const std::string& reason);

  void InstallStatusItem();
  // Refreshes the status item (once installed) and the application menu.
  void RefreshStatusItem();
  // The page stopped the service: RefreshStatusItem.
  void ServiceChanged() override { RefreshStatusItem(); }
  menu::StatusFlags CurrentFlags();
  menu::Menu StatusMenu() const { return status_menu_.Current(); }

  // An item of the application menu as a click runs it: the action, then
  // its reason.
  void RunApplicationMenuAction(menu::Action action);
  // An item of the status item's menu: on a new task, nothing before the
  // first install.
  void RunStatusItemAction(menu::Action action);

  // "ShellMenus": both menus, after a refresh (as the status menu opens).
  Menus ShellMenus();
  // "ShellMenuActivate": runs the enabled item with that action of that
  // menu, as a click would, and returns once it has run.
  base::Error ShellMenuActivate(const std::string& menu_name, const std::string& action);

 private:
  // The action of an item, without its reason.
  void Perform(menu::Action action);
  // An item of the status item's menu as it runs: the action, then its
  // reason.
  void PerformStatusMenuAction(menu::Action action);
  void StartDeveloperWith(bool managed_tunnel);

  const Dependencies deps_;
  const Options options_;
  menu::StatusMenu status_menu_;
};

}  // namespace larkspindle::shellmenu
