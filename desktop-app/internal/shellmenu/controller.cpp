/*
 * Connects the application menu and the status item to the service and the developer environment.
 * Menu clicks, the native item's callbacks and the page's shell calls all go through Perform, and
 * afterwards a non-empty reason from the menu module leads to EmitDesktopStateChanged. Each
 * refresh rebuilds StatusFlags from the dependencies and pushes the application menu to the menu
 * bar; once status_menu_ is installed, it also updates the native item. Status-item clicks run on
 * a task from Options::run_task or on a detached thread, while ShellMenuActivate runs the same
 * path and waits for it. Every callback handed out holds a weak pointer, so the Controller must be
 * owned by a shared_ptr for those callbacks to reach it.
 */
#include "desktop-app/internal/shellmenu/controller.h"

#include <thread>
#include <utility>

#include "internal/base/record.h"

namespace larkspindle::shellmenu {

namespace {

// Whether menu holds an enabled item with action, at any depth.
bool HasEnabledItem(const std::vector<menu::Item>& items, std::string_view action) {
  // Depth-first search: an item matches only when its action string equals action and the item is
  // enabled. Otherwise its submenu is searched, so a disabled parent does not hide an enabled
  // child.
  for (const auto& item : items) {
    if (item.action == action && item.enabled) return true;
    if (HasEnabledItem(item.items, action)) return true;
  }
  return false;
}

}  // namespace

Controller::Controller(Dependencies deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)) {}

void Controller::AddSteps(lifecycle::Steps& steps) {
  // Each step captures only a weak pointer, so a step that fires after the Controller is destroyed
  // does nothing.
  std::weak_ptr<Controller> self = weak_from_this();
  // Install and then refresh are registered both at start-up and on each page load. A repeated
  // InstallStatusItem skips the native install because status_menu_.Install() is then false, so in
  // practice a repeat only refreshes.
  steps.OnStartup("install status item", [self](const lifecycle::StartupState&) {
    if (auto c = self.lock()) c->InstallStatusItem();
  });
  steps.OnStartup("refresh status item", [self](const lifecycle::StartupState&) {
    if (auto c = self.lock()) c->RefreshStatusItem();
  });
  steps.OnPageLoaded("install status item", [self](const shell::RuntimePtr&) {
    if (auto c = self.lock()) c->InstallStatusItem();
  });
  steps.OnPageLoaded("refresh status item", [self](const shell::RuntimePtr&) {
    if (auto c = self.lock()) c->RefreshStatusItem();
  });
}

void Controller::ShowMainWindow() {
  // The call is skipped when host is null or it has no shell context yet.
  if (auto ctx = deps_.host ? deps_.host->ShellContext() : nullptr) ctx->Show();
}

void Controller::QuitApplication() {
  if (auto ctx = deps_.host ? deps_.host->ShellContext() : nullptr) ctx->Quit();
}

void Controller::StartDeveloperWith(bool managed_tunnel) {
  // On failure the loaded record holds the defaults.
  settings::DeveloperEnvironmentSettings request = settings::LoadDesktopSettings().value.developer_environment;
  // enabled is always forced on, but managed_tunnel_enabled is only ever raised. The plain start
  // therefore passes along whatever tunnel preference was saved.
  request.enabled = true;
  if (managed_tunnel) request.managed_tunnel_enabled = true;
  // Only this adjusted copy is handed over; nothing is saved here.
  if (deps_.developer) deps_.developer->EnsureFromSavedSettings(request);
}

void Controller::StartDeveloperEnvironmentFromSettings() { StartDeveloperWith(false); }

void Controller::StartDeveloperTunnelFromSettings() { StartDeveloperWith(true); }

void Controller::StopDeveloperTunnel() {
  if (deps_.developer) deps_.developer->StopDeveloperTunnel();
  // Read after the stop so the saved enabled flag matches the environment as it is now; a null
  // developer counts as not running.
  const bool running = deps_.developer && deps_.developer->EnvironmentRunning();
  // The preference keeps the environment as it runs, with its tunnel off.
  (void)settings::UpdateDesktopSettings([running](settings::DesktopSettings& s) {
    s.developer_environment.enabled = running;
    s.developer_environment.managed_tunnel_enabled = false;
    return base::Error();
  });
}

void Controller::EmitDesktopStateChanged(const std::string& reason) {
  // The refresh comes first so the menus already show the new state when the page hears the event.
  // Without a shell context, only the refresh happens.
  RefreshStatusItem();
  if (auto ctx = deps_.host ? deps_.host->ShellContext() : nullptr) {
    ctx->EmitEvent(kStateChangedEvent, base::Json(reason));
  }
}

void Controller::InstallStatusItem() {
  // The model's Install() runs even when there is no native status_item; a false result, as on a
  // repeat call, skips the native install.
  if (!status_menu_.Install()) return;
  if (!deps_.status_item) return;
  std::weak_ptr<Controller> self = weak_from_this();
  // The native item gets the current model plus two callbacks: a click goes to
  // RunStatusItemAction, and opening the menu calls RefreshStatusItem.
  deps_.status_item->Install(
      status_menu_.Current(),
      [self](menu::Action action) {
        if (auto c = self.lock()) c->RunStatusItemAction(action);
      },
      [self] {
        if (auto c = self.lock()) c->RefreshStatusItem();
      });
}

menu::Menu Controller::ApplicationMenu() { return menu::ApplicationMenu(CurrentFlags()); }

menu::StatusFlags Controller::CurrentFlags() {
  menu::StatusFlags flags;
  if (deps_.service) {
    flags.backend_running = deps_.service->ServiceRunning();
    // backend_failed is set only when the service is not running, so a service reporting both
    // running and failed shows as running.
    flags.backend_failed = !flags.backend_running && deps_.service->ServiceFailed();
  }
  if (deps_.developer) {
    flags.developer_running = deps_.developer->EnvironmentRunning();
    const tunnel::Status st = deps_.developer->DeveloperTunnelStatus();
    // Up only when the tunnel runs and its last health check exists and passed; for example,
    // running with last_health empty gives false.
    flags.developer_tunnel_up = st.running && st.last_health && st.last_health->ok;
  }
  return flags;
}

void Controller::RefreshStatusItem() {
  const menu::StatusFlags flags = CurrentFlags();
  // The menu bar is updated on every refresh, even before the status item is installed.
  if (deps_.menu_bar) deps_.menu_bar->UpdateMenu(menu::ApplicationMenu(flags));
  // Before the install, Refresh returns false and the model keeps its initial rows, so the native
  // update is skipped.
  if (!status_menu_.Refresh(flags)) return;
  if (deps_.status_item) deps_.status_item->Update(status_menu_.Current());
}

void Controller::Perform(menu::Action action) {
  using menu::Action;
  // Every case returns at once, and the service and developer results are discarded. A failed
  // start or stop therefore still lets the caller emit its reason.
  switch (action) {
    case Action::kShow:
      ShowMainWindow();
      return;
    case Action::kQuit:
      QuitApplication();
      return;
    case Action::kStartBackend:
      if (deps_.service) (void)deps_.service->StartBackend();
      return;
    case Action::kStopBackend:
      if (deps_.service) (void)deps_.service->StopBackend();
      return;
    case Action::kStartDeveloper:
      StartDeveloperEnvironmentFromSettings();
      return;
    case Action::kStopDeveloper:
      if (deps_.developer) (void)deps_.developer->StopDeveloperEnvironment();
      return;
    case Action::kStartDeveloperTunnel:
      StartDeveloperTunnelFromSettings();
      return;
    case Action::kStopDeveloperTunnel:
      StopDeveloperTunnel();
      return;
  }
}

void Controller::RunApplicationMenuAction(menu::Action action) {
  Perform(action);
  // Show and quit have an empty reason, so they emit nothing and skip the refresh inside
  // EmitDesktopStateChanged.
  const std::string_view reason = menu::ApplicationMenuReason(action);
  if (!reason.empty()) EmitDesktopStateChanged(std::string(reason));
}

void Controller::PerformStatusMenuAction(menu::Action action) {
  Perform(action);
  const std::string_view reason = menu::StatusMenuReason(action);
  if (!reason.empty()) EmitDesktopStateChanged(std::string(reason));
}

void Controller::RunStatusItemAction(menu::Action action) {
  // Clicks before the first install are dropped without scheduling a task.
  if (!status_menu_.installed()) return;
  auto app = weak_from_this().lock();
  if (!app) return;
  // The task holds a strong reference, so the Controller stays alive until the action has run even
  // if its owner lets go.
  auto task = [app, action] { app->PerformStatusMenuAction(action); };
  // Without run_task, a detached std::thread runs the action, so the click returns at once and the
  // action runs alongside the caller.
  if (options_.run_task) {
    options_.run_task(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

Menus Controller::ShellMenus() {
  // Refreshes first so the returned status menu shows current rows, as when the status menu opens.
  RefreshStatusItem();
  return Menus{ApplicationMenu(), status_menu_.Current()};
}

base::Error Controller::ShellMenuActivate(const std::string& menu_name, const std::string& action_name) {
  // The parsed action runs, but the enabled check compares the raw string with item actions. An
  // unparsable name and a disabled item both give the same error.
  const auto action = menu::ParseAction(action_name);
  if (menu_name == kApplicationMenuName) {
    if (!action || !HasEnabledItem(ApplicationMenu().items, action_name)) {
      return base::Error::New("no enabled menu item: " + action_name);
    }
    RunApplicationMenuAction(*action);
    return {};
  }
  if (menu_name == kStatusMenuName) {
    // The status menu is refused until installed, before the action is looked at.
    if (!status_menu_.installed()) return base::Error::New("the status item is not installed");
    if (!action || !HasEnabledItem(status_menu_.Current().items, action_name)) {
      return base::Error::New("no enabled menu item: " + action_name);
    }
    // As the status item's own action, but waited for, so that the reply
    // comes once the item has run.
    PerformStatusMenuAction(*action);
    return {};
  }
  return base::Error::New("no such menu: " + menu_name);
}

void Controller::BindShellCalls(shell::MethodRegistry& registry) {
  std::weak_ptr<Controller> self = weak_from_this();
  // Each call locks the weak pointer again and answers with an error once the Controller is gone.
  registry.Register(kShellMenusMethod, [self](const base::Json&) -> base::Result<base::Json> {
    auto c = self.lock();
    if (!c) return base::Error::New("the menus are gone");
    return base::ToJson(c->ShellMenus());
  });
  registry.Register(kShellMenuActivateMethod, [self](const base::Json& args) -> base::Result<base::Json> {
    auto c = self.lock();
    if (!c) return base::Error::New("the menus are gone");
    // Arguments are read by position, and any read error is checked once after both reads; on an
    // error nothing runs.
    shell::CallArgs in(args);
    const std::string menu_name = in.String(0);
    const std::string action = in.String(1);
    if (in.err()) return in.err();
    // A non-empty Error is returned as is; success replies with an empty Json.
    if (auto err = c->ShellMenuActivate(menu_name, action)) return err;
    return base::Json();
  });
}

}  // namespace larkspindle::shellmenu
