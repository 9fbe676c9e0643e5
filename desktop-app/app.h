#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/backend/early_start.h"
#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/bootstrap/controller.h"
#include "desktop-app/internal/devenv/assembly.h"
#include "desktop-app/internal/installer/manager.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/notices/notices.h"
#include "desktop-app/internal/platform/menu_bar.h"
#include "desktop-app/internal/platform/notifier.h"
#include "desktop-app/internal/preferences/controller.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/platform/status_item.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/shell/registry.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/localservice/assembly.h"
#include "desktop-app/internal/shellmenu/controller.h"
#include "desktop-app/internal/tunnel/pair.h"
#include "desktop-app/internal/updates/controller.h"
#include "desktop-app/internal/widget/assembly.h"
#include "desktop-app/internal/widgetauth/secret_store.h"
#include "internal/base/context.h"

namespace larkspindle::desktop {

// The desktop version, trimmed; "dev" when blank.
std::string DesktopVersion();

// One start-up step of the order: the name a component registers it under,
// and, for a step that depends on the settings, when it runs.
struct StartupEntry {
  std::string_view step;
  bool (*when)(const settings::DesktopSettings&) = nullptr;
};

// Loading the desktop settings is the composition root's own step.
inline constexpr std::string_view kLoadSettingsStep = "load settings";

// The orders in which the components' steps run. A step no component has
// registered yet is passed over.
// The service is started before the widget credential is prepared: the
// keyring may ask the user for a password first, and the service must not
// wait for that answer. It is restarted with its widget listener once the
// credential is ready (widget::Controller).
inline constexpr StartupEntry kStartupOrder[] = {
    {"install status item"},
    {kLoadSettingsStep},
    {"start local service", [](const settings::DesktopSettings& s) { return s.auto_start_backend; }},
    {"prepare widget credential"},
    {"start developer environment", [](const settings::DesktopSettings& s) { return s.developer_environment.enabled; }},
    {"refresh status item"},
    {"prepare runtime resources"},
    {"check for updates", [](const settings::DesktopSettings& s) { return s.allow_update_checks; }},
};
inline constexpr std::string_view kPageLoadedOrder[] = {"install status item", "refresh status item"};
inline constexpr std::string_view kShutdownOrder[] = {
    "stop following widget endpoint", "stop widget helper",        "stop managed tunnel",   "stop local service",
    "stop developer service",         "stop developer environment", "stop developer tunnel",
    "stop adb server",
};

// Where a lifecycle step is reported as it runs ("startup: start local
// service"); used to follow the order from outside.
using StepObserver = std::function<void(std::string_view step)>;

// The composition root: builds every manager once, holds the components that
// make up the program, runs their lifecycle steps in order and binds their
// methods. It holds no feature of its own.
class App {
 public:
  // Seams of the composition root; the defaults are the program's.
  struct Options {
    // The widget credential's store; the session's Secret Service when empty.
    std::shared_ptr<widgetauth::SecretStore> widget_store;
    // How long the widget waits for the service to announce its endpoint.
    std::chrono::milliseconds widget_endpoint_wait{5000};
    // The wait before each retry of the widget helper (1, 5 and 15 s asked);
    // a real sleep of that long when empty.
    widget::Sleep widget_retry_sleep;
    // The status item's native form; without one the menus exist as models only.
    std::shared_ptr<platform::StatusItem> status_item;
    // The local service the first stage started before this program loaded
    // (backend::TakeEarlyStart); the automatic start takes it over.
    std::optional<backend::EarlyStart> early_service;
    // Takes over the application menu's enabled states (the window's menu bar).
    std::shared_ptr<platform::MenuBar> menu_bar;
    // Where desktop notifications go; the session's notification server when empty.
    std::shared_ptr<platform::Notifier> notifier;
    // Whether the window has the focus now (no notification then); empty:
    // there is no window.
    std::function<bool()> window_focused;
    // Brings the program's face to the user, as a later launch does (the
    // floating widget's button asks for it); empty: "显示 LarkSpindle".
    std::function<void()> bring_up;
  };

  // Every manager and component; nothing is started.
  static std::shared_ptr<App> New();
  static std::shared_ptr<App> New(Options options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle, called by the shell.
  void Startup(const shell::RuntimePtr& ctx);
  void PageLoaded(const shell::RuntimePtr& ctx);
  void Shutdown();

  // The process context once start-up has made it, else a background
  // context. Every child process that must end with the program starts under it.
  base::ContextPtr ProcessContext() const;
  // The shell context given to start-up or page-loaded; null before.
  shell::RuntimePtr ShellContext() const;

  // Registers the bound methods of every component; their signatures, in
  // registration order.
  std::vector<lifecycle::MethodSignature> Bind(shell::MethodRegistry& registry);
  // The same through a binder of the caller's (which keeps the shapes too).
  void Bind(lifecycle::MethodBinder& binder);
  // Registers the shell's own calls that reach the menus ("ShellMenus",
  // "ShellMenuActivate"); they are not bound methods.
  void BindShellCalls(shell::MethodRegistry& registry);

  void SetStepObserver(StepObserver observer) { observer_ = std::move(observer); }

  // Closing the window hid it (it goes to the tray): the first time in this
  // run, a desktop notification says that the program keeps running there.
  void WindowClosedToTray();

  // The runtime-resource manager: its background preparation outlives start-up.
  const std::shared_ptr<runtime::Manager>& runtime_manager() const { return runtime_manager_; }
  // The application menu and the status item.
  const std::shared_ptr<shellmenu::Controller>& menus() const { return menus_; }
  // The floating widget, as the page drives it.
  const std::shared_ptr<widget::Controller>& widget() const { return widget_set_.controller; }
  const std::shared_ptr<localservice::Controller>& local_service() const { return local_set_.controller; }
  const std::shared_ptr<backend::Manager>& backend_manager() const { return backend_manager_; }
  // The settings the running program acts on (closing the window among them).
  const std::shared_ptr<preferences::LiveSwitches>& switches() const { return switches_; }
  const std::shared_ptr<updates::Controller>& updates() const { return updates_; }
  // The desktop notifications of the program's events (each once, none while
  // the window has the focus).
  const std::shared_ptr<notices::Notices>& notices() const { return notices_; }
  // The components in the order they were built.
  const std::vector<std::shared_ptr<lifecycle::Component>>& components() const { return components_; }
  // The steps they registered.
  const lifecycle::Steps& steps() const { return steps_; }

 private:
  App() = default;
  void Trace(std::string_view phase, std::string_view step) const;

  // The shell and process contexts every component reads.
  std::shared_ptr<lifecycle::ProgramHost> host_;

  // The managers and components App hands out or keeps for the others.
  std::shared_ptr<preferences::LiveSwitches> switches_;
  std::shared_ptr<runtime::Manager> runtime_manager_;
  std::shared_ptr<backend::Manager> backend_manager_;
  std::shared_ptr<installer::Manager> installer_manager_;
  tunnel::Pair tunnels_;
  widget::Assembly widget_set_;
  std::shared_ptr<notices::Notices> notices_;
  localservice::Assembly local_set_;
  std::shared_ptr<bootstrap::Controller> bootstrap_;
  devenv::Assembly developer_set_;
  std::shared_ptr<updates::Controller> updates_;
  std::shared_ptr<shellmenu::Controller> menus_;
  // Every component, in the order they were built.
  std::vector<std::shared_ptr<lifecycle::Component>> components_;
  lifecycle::Steps steps_;

  StepObserver observer_;
};

}  // namespace larkspindle::desktop
