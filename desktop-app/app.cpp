#include "desktop-app/app.h"

#include <atomic>
#include <thread>

#include "desktop-app/internal/platform/directory_chooser.h"

#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/settings/settings.h"
#include "desktop-app/internal/widgetauth/store_token_source.h"
#include "desktop-app/internal/widgetauth/system_store.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::desktop {

namespace {
// The build's version (LS_VERSION), also the package's and the metainfo's.
#ifndef LS_DESKTOP_VERSION
#error "LS_DESKTOP_VERSION must be defined by the build"
#endif
constexpr const char* kDesktopVersion = LS_DESKTOP_VERSION;
}  // namespace

std::string DesktopVersion() {
  std::string v = base::TrimSpace(kDesktopVersion);
  return v.empty() ? "dev" : v;
}

std::shared_ptr<App> App::New() { return New(Options{}); }

std::shared_ptr<App> App::New(Options options) {
  std::shared_ptr<App> app(new App());
  const std::string app_root = settings::AppRoot();
  const std::string version = DesktopVersion();
  app->host_ = std::make_shared<lifecycle::ProgramHost>();
  // 0. The settings the running program acts on, as the file holds them now
  // (the defaults when it cannot be read); the settings calls keep them in step.
  app->switches_ = std::make_shared<preferences::LiveSwitches>(settings::LoadDesktopSettings().value);
  // 1. The one redactor every manager that takes one is given.
  app->redactor_ = logging::NewRedactor();
  // 2. Runtime resources and self-update.
  app->runtime_manager_ = runtime::NewManager(app_root, version);
  // 3. The regular service supervisor, then the developer copy's, each with
  // a locator of its own.
  app->backend_manager_ = backend::NewManager(backend::NewBinaryLocator(app_root), app->redactor_);
  app->dev_backend_manager_ = backend::NewManager(backend::NewBinaryLocator(app_root), app->redactor_);
  // 4. The adb driver, kept only inside the installer.
  auto adb_driver = adb::NewService(
      adb::NewBinaryLocator(app_root, [switches = app->switches_] { return switches->use_system_adb(); }),
      app->redactor_);
  // 5. The developer environment, told which of the program's own services
  // may listen on its port.
  devenv::ManagerOptions dev_env;
  devenv::KnowOwnServices(dev_env, app->backend_manager_, app->dev_backend_manager_);
  app->dev_env_manager_ = devenv::NewManager(app->redactor_, std::move(dev_env));
  // 6. Diagnostics text.
  app->diagnostic_maker_ = std::make_shared<diagnostics::Builder>(diagnostics::NewBuilder(app->redactor_));
  // 7. The watch installer over the driver, the package locator and the
  // runtime manager.
  app->installer_manager_ =
      installer::NewManager(adb_driver, installer::NewAPKLocator(app_root), app->runtime_manager_, app->redactor_);
  // 8. The managed tunnel and the developer tunnel; both prepare cloudflared
  // through the runtime manager.
  auto prepare = [rt = app->runtime_manager_](const base::ContextPtr& ctx) { return rt->EnsureTunnel(ctx); };
  app->tunnel_manager_ = tunnel::NewManager(app_root, prepare, app->redactor_, tunnel::RegularFlavour());
  app->dev_tunnel_manager_ = tunnel::NewManager(app_root, prepare, app->redactor_, tunnel::DeveloperFlavour());
  // 9. The floating widget's supervisor, reading the credential from the
  // system's secret store each time it starts the helper; its panel's button
  // brings up the program, as a later launch does.
  app->widget_store_ = options.widget_store ? options.widget_store : widgetauth::NewSystemStore();
  widget::TokenSource tokens = [store = app->widget_store_] { return widgetauth::StoreTokenSource(store).Token(); };
  auto show_window = [host = app->host_, bring_up = options.bring_up] {
    std::thread([host, bring_up] {
      if (bring_up) {
        bring_up();
      } else if (auto shell = host->ShellContext()) {
        shell->Show();
      }
    }).detach();
  };
  app->widget_manager_ = widget::NewManager(app_root, std::move(tokens), options.widget_retry_sleep, show_window);
  // 10. The credential's synchroniser.
  app->widget_sync_ = std::make_shared<widgetauth::ConfigSynchronizer>();
  // Desktop notifications of what happens while nobody looks: the service or
  // the managed tunnel ending by itself, an install ending, an update found.
  app->notices_ = std::make_shared<notices::Notices>(
      options.notifier ? options.notifier : std::make_shared<platform::DesktopNotifier>(),
      std::move(options.window_focused));
  app->backend_manager_->SetExitObserver([notices = app->notices_](uint64_t run, const std::string& why) {
    notices->ServiceStoppedUnexpectedly(run, why);
  });
  app->tunnel_manager_->SetExitObserver([notices = app->notices_](uint64_t run, const std::string& why) {
    notices->TunnelDropped(std::to_string(run), why);
  });

  // The components, each given what it needs; none holds one built after it.
  const auto& host = app->host_;
  app->dashboard_ = std::make_shared<localservice::Dashboard>(
      localservice::Dashboard::Dependencies{app->backend_manager_, app->tunnel_manager_, app->runtime_manager_, version},
      localservice::Dashboard::Options{});
  app->widget_ = std::make_shared<widget::Controller>(
      widget::Controller::Dependencies{app->widget_manager_, app->widget_store_, app->widget_sync_,
                                       app->backend_manager_, host},
      widget::Controller::Options{.endpoint_wait = options.widget_endpoint_wait});
  app->local_service_ = std::make_shared<localservice::Controller>(
      localservice::Controller::Dependencies{.service = app->backend_manager_,
                                             .tunnel = app->tunnel_manager_,
                                             .dashboard = app->dashboard_,
                                             .host = host,
                                             .widget = app->widget_,
                                             .dev_tunnel = app->dev_tunnel_manager_,
                                             .desktop_version = version,
                                             .early_start = std::move(options.early_service)},
      localservice::Controller::Options{});
  app->bootstrap_ = std::make_shared<bootstrap::Controller>(
      bootstrap::Controller::Dependencies{.service = app->backend_manager_,
                                          .planner = app->local_service_,
                                          .tunnel = app->tunnel_manager_,
                                          .widget = app->widget_,
                                          .host = host,
                                          .installer = app->installer_manager_},
      bootstrap::Controller::Options{});
  app->developer_ = std::make_shared<devenv::Controller>(
      devenv::Controller::Dependencies{.environment = app->dev_env_manager_,
                                       .dev_service = app->dev_backend_manager_,
                                       .dev_tunnel = app->dev_tunnel_manager_,
                                       .host = host,
                                       .repo_root = base::DirName(base::CleanPath(app_root)),
                                       .desktop_version = version,
                                       .opener = std::make_shared<platform::XdgFolderOpener>(),
                                       .pairing = app->bootstrap_,
                                       .installer = app->installer_manager_},
      devenv::Controller::Options{});
  app->updates_ = std::make_shared<updates::Controller>(
      updates::Controller::Dependencies{app->runtime_manager_, host, app->notices_, app->switches_},
      updates::Controller::Options{});
  app->preferences_ = std::make_shared<preferences::Controller>(preferences::Controller::Dependencies{
      .app_root = app_root,
      .host = host,
      .opener = std::make_shared<platform::XdgFolderOpener>(),
      .autostart = preferences::ProgramAutostartEntry(),
      .switches = app->switches_,
      // Update checks switched on while the program runs begin at once; a
      // reset switches the floating widget to the default.
      .followers = {app->updates_, app->widget_},
  });
  app->installer_ = std::make_shared<installer::Controller>(
      installer::Controller::Dependencies{app->installer_manager_, app->tunnel_manager_, app->dev_tunnel_manager_,
                                          version, std::make_shared<platform::ZenityFileChooser>(), app->notices_},
      installer::Controller::Options{});
  app->menus_ = std::make_shared<shellmenu::Controller>(
      shellmenu::Controller::Dependencies{.service = app->local_service_,
                                          .developer = app->developer_,
                                          .host = host,
                                          .status_item = std::move(options.status_item),
                                          .menu_bar = std::move(options.menu_bar)},
      shellmenu::Controller::Options{});
  // The status item shows a stop the page asked for at once.
  app->local_service_->SetObserver(app->menus_);
  app->diagnostics_ = std::make_shared<diagnostics::Controller>(
      diagnostics::Controller::Dependencies{.snapshot = app->dashboard_,
                                            .service = app->backend_manager_,
                                            .developer_environment = app->developer_,
                                            .installer = app->installer_manager_,
                                            .builder = app->diagnostic_maker_},
      diagnostics::Controller::Options{});
  app->components_ = {app->dashboard_, app->widget_,  app->local_service_, app->developer_, app->installer_,
                      app->bootstrap_, app->preferences_, app->updates_,   app->menus_,     app->diagnostics_};
  for (const auto& component : app->components_) component->AddSteps(app->steps_);
  return app;
}

void App::BindShellCalls(shell::MethodRegistry& registry) { menus_->BindShellCalls(registry); }

void App::WindowClosedToTray() {
  if (notices_) (void)notices_->ClosedToTray();
}

void App::Trace(std::string_view phase, std::string_view step) const {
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
  for (const StartupEntry& entry : kStartupOrder) {
    if (entry.step == kLoadSettingsStep) {
      // On error the record holds the defaults.
      state.settings = settings::LoadDesktopSettings().value;
      Trace("startup", state.settings.auto_start_backend ? "load settings (automatic start on)"
                                                         : "load settings (automatic start off)");
      continue;
    }
    const lifecycle::StartupStep* step = steps_.Startup(entry.step);
    if (step == nullptr || (entry.when && !entry.when(state.settings))) continue;
    (*step)(state);
    Trace("startup", entry.step);
  }
  // A service the first stage started for an automatic start that did not
  // run after all (the setting changed in between) is ended.
  local_service_->DiscardEarlyStart();
}

void App::PageLoaded(const shell::RuntimePtr& ctx) {
  host_->KeepShell(ctx);
  Trace("domReady", "keep shell context");
  for (std::string_view name : kPageLoadedOrder) {
    if (const lifecycle::PageLoadedStep* step = steps_.PageLoaded(name)) {
      (*step)(ctx);
      Trace("domReady", name);
    }
  }
}

void App::Shutdown() {
  for (std::string_view name : kShutdownOrder) {
    if (const lifecycle::ShutdownStep* step = steps_.Shutdown(name)) {
      (*step)();
      Trace("shutdown", name);
    }
  }
  host_->CancelProcessContext();
  Trace("shutdown", "cancel process context");
}

base::ContextPtr App::ProcessContext() const { return host_->ProcessContext(); }

shell::RuntimePtr App::ShellContext() const { return host_->ShellContext(); }

std::vector<lifecycle::MethodSignature> App::Bind(shell::MethodRegistry& registry) {
  lifecycle::MethodBinder binder(registry);
  Bind(binder);
  return binder.signatures();
}

void App::Bind(lifecycle::MethodBinder& binder) {
  for (const auto& component : components_) component->Bind(binder);
}

}  // namespace larkspindle::desktop
