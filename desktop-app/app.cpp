/*
 * Builds the desktop program's object graph and drives it through its lifecycle. `App::New`
 * creates the shared host, settings switches, redactor and managers first, then the components,
 * each given only objects made before it. The ten components are collected in `components_`, where
 * they register their lifecycle steps into `steps_` and later bind their methods. `Startup`,
 * `PageLoaded` and `Shutdown` run those steps in the fixed orders `kStartupOrder`,
 * `kPageLoadedOrder` and `kShutdownOrder`, tracing each through the optional observer. `Startup`
 * must come before the others, since it stores the shell context and creates the process context
 * that steps and `Shutdown` use.
 */
#include "desktop-app/app.h"

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/diagnostics/builder.h"
#include "desktop-app/internal/diagnostics/controller.h"
#include "desktop-app/internal/installer/controller.h"
#include "desktop-app/internal/platform/directory_chooser.h"
#include "desktop-app/internal/settings/settings.h"
#include "internal/base/text.h"

namespace larkspindle::desktop {

namespace {
// The build's version (LS_VERSION), also the package's and the metainfo's.
#ifndef LS_DESKTOP_VERSION
#error "LS_DESKTOP_VERSION must be defined by the build"
#endif
// The build must define `LS_DESKTOP_VERSION`; the `#error` above stops compilation otherwise.
constexpr const char* kDesktopVersion = LS_DESKTOP_VERSION;
}  // namespace

// Trims surrounding whitespace from the build's version; a value that is empty or only spaces,
// such as `"  "`, yields `"dev"`.
std::string DesktopVersion() {
  std::string v = base::TrimSpace(kDesktopVersion);
  return v.empty() ? "dev" : v;
}

// Uses default `Options`, so notifier, widget store and the other hooks take the defaults chosen
// below.
std::shared_ptr<App> App::New() { return New(Options{}); }

std::shared_ptr<App> App::New(Options options) {
  std::shared_ptr<App> app(new App());
  const std::string app_root = settings::AppRoot();
  const std::string version = DesktopVersion();
  // One `ProgramHost` is shared by the widget, local service, bootstrap, developer, updates,
  // preferences and menu components.
  const auto& host = app->host_ = std::make_shared<lifecycle::ProgramHost>();
  // The settings the running program acts on, as the file holds them now (the
  // defaults when it cannot be read); the settings calls keep them in step.
  const auto& switches = app->switches_ =
      std::make_shared<preferences::LiveSwitches>(settings::LoadDesktopSettings().value);
  // The managers, each given the one redactor.
  auto redactor = logging::NewRedactor();
  // The runtime manager is captured by the installer and the tunnel pair, so it is built before
  // both.
  const auto& rt = app->runtime_manager_ = runtime::NewManager(app_root, version);
  const auto& service = app->backend_manager_ = backend::NewManager(backend::NewBinaryLocator(app_root), redactor);
  // The lambda reads `use_system_adb` from the live switches at each call, so a settings change
  // made while running is seen without rebuilding the installer.
  const auto& installer_manager = app->installer_manager_ = installer::NewProgramManager(
      app_root, [switches] { return switches->use_system_adb(); }, rt, redactor);
  // Each tunnel asks the runtime manager for its tunnel through `EnsureTunnel` with the context of
  // that call.
  const auto& tunnels = app->tunnels_ = tunnel::NewPair(
      app_root, [rt](const base::ContextPtr& ctx) { return rt->EnsureTunnel(ctx); }, redactor);
  // `options` is taken by value, so its hooks can be moved out into the widget set.
  const auto& floating = app->widget_set_ =
      widget::Assemble({.app_root = app_root,
                        .store = std::move(options.widget_store),
                        .endpoint_wait = options.widget_endpoint_wait,
                        .retry_sleep = std::move(options.widget_retry_sleep),
                        .bring_up = std::move(options.bring_up)},
                       service, host);
  // Desktop notifications of what happens while nobody looks: the service or
  // the managed tunnel ending by itself, an install ending, an update found.
  const auto& notify = app->notices_ = std::make_shared<notices::Notices>(
      options.notifier ? options.notifier : std::make_shared<platform::DesktopNotifier>(),
      std::move(options.window_focused));
  // The observers hold their own reference to the notices object. The tunnel's run number is
  // passed as text, while the service's stays numeric.
  service->SetExitObserver([notify](uint64_t run, const std::string& why) { notify->ServiceStoppedUnexpectedly(run, why); });
  tunnels.regular->SetExitObserver(
      [notify](uint64_t run, const std::string& why) { notify->TunnelDropped(std::to_string(run), why); });

  // The components, each given what it needs; none holds one built after it.
  const auto& local = app->local_set_ = localservice::Assemble(
      {.service = service, .tunnel = tunnels.regular, .host = host, .widget = floating.controller,
       .dev_tunnel = tunnels.developer, .desktop_version = version,
       .early_start = std::move(options.early_service)},
      rt);
  // Bootstrap plans through the local service controller, so it is built after `local_set_`.
  app->bootstrap_ = std::make_shared<bootstrap::Controller>(
      bootstrap::Controller::Dependencies{.service = service, .planner = local.controller, .tunnel = tunnels.regular,
                                          .widget = floating.controller, .host = host, .installer = installer_manager},
      bootstrap::Controller::Options{});
  // The developer environment pairs through `bootstrap_`, which is why bootstrap is created just
  // before it.
  const auto& developer = app->developer_set_ = devenv::Assemble({.app_root = app_root,
                                                              .redactor = redactor,
                                                              .regular_service = service,
                                                              .dev_tunnel = tunnels.developer,
                                                              .host = host,
                                                              .desktop_version = version,
                                                              .pairing = app->bootstrap_,
                                                              .installer = installer_manager});
  app->updates_ = std::make_shared<updates::Controller>(
      updates::Controller::Dependencies{rt, host, notify, switches}, updates::Controller::Options{});
  // Update checks switched on while the program runs begin at once; a reset
  // switches the floating widget to the default.
  auto preferences_controller = std::make_shared<preferences::Controller>(preferences::Controller::Dependencies{
      .app_root = app_root, .host = host, .opener = std::make_shared<platform::XdgFolderOpener>(),
      .autostart = preferences::ProgramAutostartEntry(), .switches = switches,
      .followers = {app->updates_, floating.controller}});
  auto installs = std::make_shared<installer::Controller>(
      installer::Controller::Dependencies{installer_manager, tunnels.regular, tunnels.developer, version,
                                          std::make_shared<platform::ZenityFileChooser>(), notify},
      installer::Controller::Options{});
  // The menus take the local and developer controllers, so they come after both;
  // `local.controller` then reports page-requested stops to the menus.
  app->menus_ = std::make_shared<shellmenu::Controller>(
      shellmenu::Controller::Dependencies{.service = local.controller, .developer = developer.controller,
                                          .host = host, .status_item = std::move(options.status_item),
                                          .menu_bar = std::move(options.menu_bar)},
      shellmenu::Controller::Options{});
  // The status item shows a stop the page asked for at once.
  local.controller->SetObserver(app->menus_);
  auto diagnostics_controller = std::make_shared<diagnostics::Controller>(
      diagnostics::Controller::Dependencies{.snapshot = local.dashboard, .service = service,
                                            .developer_environment = developer.controller, .installer = installer_manager,
                                            .builder = std::make_shared<diagnostics::Builder>(diagnostics::NewBuilder(redactor))},
      diagnostics::Controller::Options{});
  // This order is the order in which every component adds its steps and binds its methods.
  app->components_ = {local.dashboard, floating.controller, local.controller, developer.controller, installs,
                      app->bootstrap_, preferences_controller, app->updates_,    app->menus_,          diagnostics_controller};
  for (const auto& component : app->components_) component->AddSteps(app->steps_);
  return app;
}

// Delegates to the menus controller, so it may only be called on an App returned by `New`.
void App::BindShellCalls(shell::MethodRegistry& registry) { menus_->BindShellCalls(registry); }

void App::WindowClosedToTray() {
  // Does nothing when no notices exist; the result of `ClosedToTray` is discarded.
  if (notices_) (void)notices_->ClosedToTray();
}

void App::Trace(std::string_view phase, std::string_view step) const {
  // Without an observer, tracing costs only the check.
  if (observer_) observer_(std::string(phase) + ": " + std::string(step));
}

void App::Startup(const shell::RuntimePtr& ctx) {
  host_->KeepShell(ctx);
  Trace("startup", "keep shell context");
  base::ContextPtr process_ctx = host_->MakeProcessContext();
  Trace("startup", "create process context");

  lifecycle::StartupState state;
  state.shell = ctx;
  state.process_ctx = process_ctx;
  // Steps run strictly in `kStartupOrder`. The settings are loaded fresh from the file, not from
  // the live switches, at the load entry. Entries before it see `StartupState`'s default settings.
  for (const StartupEntry& entry : kStartupOrder) {
    if (entry.step == kLoadSettingsStep) {
      // On error the record holds the defaults.
      state.settings = settings::LoadDesktopSettings().value;
      Trace("startup", state.settings.auto_start_backend ? "load settings (automatic start on)"
                                                         : "load settings (automatic start off)");
      continue;
    }
    const lifecycle::StartupStep* step = steps_.Startup(entry.step);
    // A step no component registered, or whose condition rejects the loaded settings, is skipped
    // and not traced.
    if (step == nullptr || (entry.when && !entry.when(state.settings))) continue;
    (*step)(state);
    Trace("startup", entry.step);
  }
  // A service the first stage started for an automatic start that did not
  // run after all (the setting changed in between) is ended.
  local_set_.controller->DiscardEarlyStart();
}

void App::PageLoaded(const shell::RuntimePtr& ctx) {
  host_->KeepShell(ctx);
  Trace("domReady", "keep shell context");
  steps_.RunPageLoaded(kPageLoadedOrder, ctx, [this](std::string_view name) { Trace("domReady", name); });
}

void App::Shutdown() {
  // Steps run before the process context is cancelled, so they still have a live context while
  // they stop.
  steps_.RunShutdown(kShutdownOrder, [this](std::string_view name) { Trace("shutdown", name); });
  host_->CancelProcessContext();
  Trace("shutdown", "cancel process context");
}

base::ContextPtr App::ProcessContext() const { return host_->ProcessContext(); }

shell::RuntimePtr App::ShellContext() const { return host_->ShellContext(); }

// Binds into a throwaway binder over `registry` and returns the signatures it recorded, the same
// data `MethodTable` writes.
std::vector<lifecycle::MethodSignature> App::Bind(shell::MethodRegistry& registry) {
  lifecycle::MethodBinder binder(registry);
  Bind(binder);
  return binder.signatures();
}

// Each component binds its own methods; the binder sees them in `components_` order.
void App::Bind(lifecycle::MethodBinder& binder) {
  for (const auto& component : components_) component->Bind(binder);
}

}  // namespace larkspindle::desktop
