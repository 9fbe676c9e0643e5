#include "desktop-app/app.h"

#include <atomic>
#include <thread>

#include "desktop-app/internal/platform/directory_chooser.h"

#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/platform/autostart_entry.h"
#include "desktop-app/internal/settings/autostart.h"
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
  // 0. The settings the running program acts on, as the file holds them now
  // (the defaults when it cannot be read); the settings calls keep them in step.
  app->switches_ = std::make_shared<preferences::LiveSwitches>(settings::LoadDesktopSettings().value);
  // 1. The one redactor every manager that takes one is given.
  app->redactor_ = logging::NewRedactor();
  // 2. Runtime resources and self-update.
  app->runtime_manager_ = runtime::NewManager(app_root, DesktopVersion());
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
  std::weak_ptr<runtime::Manager> rt = app->runtime_manager_;
  auto prepare = [rt](const base::ContextPtr& ctx) -> base::Error {
    auto manager = rt.lock();
    if (!manager) return base::Error::New("runtime manager is gone");
    return manager->EnsureTunnel(ctx);
  };
  app->tunnel_manager_ = tunnel::NewManager(app_root, prepare, app->redactor_, tunnel::RegularFlavour());
  app->dev_tunnel_manager_ = tunnel::NewManager(app_root, prepare, app->redactor_, tunnel::DeveloperFlavour());
  // 9. The floating widget's supervisor, reading the credential from the
  // system's secret store each time it starts the helper.
  app->widget_store_ = options.widget_store ? options.widget_store : widgetauth::NewSystemStore();
  widget::TokenSource tokens = [store = app->widget_store_] { return widgetauth::StoreTokenSource(store).Token(); };
  // Its panel's button brings up the program, as a later launch does.
  std::weak_ptr<App> self = app;
  auto show_window = [self, bring_up = options.bring_up] {
    std::thread([self, bring_up] {
      if (bring_up) {
        bring_up();
      } else if (auto a = self.lock(); a && a->menus_) {
        a->menus_->ShowMainWindow();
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
  std::weak_ptr<notices::Notices> notify = app->notices_;
  app->backend_manager_->SetExitObserver([notify](uint64_t run, const std::string& why) {
    if (auto n = notify.lock()) n->ServiceStoppedUnexpectedly(run, why);
  });
  app->tunnel_manager_->SetExitObserver([notify](uint64_t run, const std::string& why) {
    if (auto n = notify.lock()) n->TunnelDropped(std::to_string(run), why);
  });

  // The components, each given what it needs.
  std::weak_ptr<App> weak = app;
  auto process_context = [weak] {
    auto a = weak.lock();
    return a ? a->ProcessContext() : base::Context::Background();
  };
  app->dashboard_ = std::make_shared<localservice::Dashboard>(
      localservice::Dashboard::Dependencies{app->backend_manager_, app->tunnel_manager_, app->runtime_manager_,
                                            DesktopVersion()},
      localservice::Dashboard::Options{});
  app->widget_ = std::make_shared<widget::Controller>(
      widget::Controller::Dependencies{app->widget_manager_, app->widget_store_, app->widget_sync_,
                                       app->backend_manager_, process_context},
      widget::Controller::Options{.endpoint_wait = options.widget_endpoint_wait});
  std::weak_ptr<widget::Controller> floating = app->widget_;
  auto widget_listen = [floating] {
    auto w = floating.lock();
    return w ? w->WidgetListenAddress() : std::string();
  };
  // After a start or restart of the regular service: the widget follows its new endpoint.
  auto follow_widget = [floating] {
    if (auto w = floating.lock()) w->SyncWidgetHelper(false);
  };
  app->local_service_ = std::make_shared<localservice::Controller>(
      localservice::Controller::Dependencies{
          .service = app->backend_manager_,
          .tunnel = app->tunnel_manager_,
          .dashboard = app->dashboard_,
          .process_context = process_context,
          .widget_listen = widget_listen,
          .follow_widget = follow_widget,
          .stop_widget =
              [floating] {
                if (auto w = floating.lock()) w->StopFollowing();
              },
          // The status item shows a stop the page asked for at once.
          .changed =
              [weak] {
                auto a = weak.lock();
                if (a && a->menus_) a->menus_->RefreshStatusItem();
              },
          // The widget's credential hash goes back into the fresh config.json.
          .after_config_reset =
              [floating] {
                if (auto w = floating.lock()) (void)w->PrepareWidgetCredential();
              },
          .revoke_developer_tunnel =
              [dev_tunnel = std::weak_ptr<tunnel::Manager>(app->dev_tunnel_manager_)] {
                auto m = dev_tunnel.lock();
                return m ? m->Revoke() : base::Error();
              },
          .desktop_version = DesktopVersion(),
      },
      localservice::Controller::Options{});
  std::weak_ptr<localservice::Controller> local = app->local_service_;
  std::weak_ptr<tunnel::Manager> tunnel = app->tunnel_manager_;
  std::weak_ptr<installer::Manager> installer = app->installer_manager_;
  // The installer as the watch bootstraps (regular and developer) drive it.
  auto select_device = [installer](const std::string& serial) {
    if (auto m = installer.lock()) m->SelectDevice(serial);
  };
  auto installer_status = [installer](const base::ContextPtr& ctx) {
    auto m = installer.lock();
    return m ? m->GetStatus(ctx) : installer::Status{};
  };
  auto start_bootstrap = [installer](const base::ContextPtr& ctx, const std::string& uri) {
    auto m = installer.lock();
    return m ? m->StartBootstrap(ctx, uri) : installer::Status{};
  };
  app->bootstrap_ = std::make_shared<bootstrap::Controller>(
      bootstrap::Controller::Dependencies{
          .service = app->backend_manager_,
          .plan = [local](const localservice::BackendRequest& request) {
            auto c = local.lock();
            return c ? c->Plan(request) : localservice::StartPlan{};
          },
          .check_health = [local](const base::ContextPtr& ctx, const localservice::StartPlan& plan) {
            auto c = local.lock();
            return c ? c->CheckPlanHealth(ctx, plan) : health::HealthStatus{};
          },
          .tunnel_public_url = [tunnel] {
            auto t = tunnel.lock();
            return t ? t->Status().public_base_url : std::string();
          },
          .widget_listen = widget_listen,
          .follow_widget = follow_widget,
          .process_context = process_context,
          .select_device = select_device,
          .installer_status = installer_status,
          .start_bootstrap = start_bootstrap,
      },
      bootstrap::Controller::Options{});
  app->developer_ = std::make_shared<devenv::Controller>(
      devenv::Controller::Dependencies{
          .environment = app->dev_env_manager_,
          .dev_service = app->dev_backend_manager_,
          .dev_tunnel = app->dev_tunnel_manager_,
          .process_context = process_context,
          .repo_root = base::DirName(base::CleanPath(app_root)),
          .desktop_version = DesktopVersion(),
          .opener = std::make_shared<platform::XdgFolderOpener>(),
          .pairing = app->bootstrap_,
          .select_device = select_device,
          .installer_status = installer_status,
          .start_bootstrap = start_bootstrap,
      },
      devenv::Controller::Options{});
  auto shell_context = [weak]() -> shell::RuntimePtr {
    auto a = weak.lock();
    return a ? a->ShellContext() : nullptr;
  };
  std::shared_ptr<const platform::AutostartEntry> autostart;
  if (auto entry = settings::AutostartEntryPath(); entry.ok()) {
    const std::string program = settings::internal::ExecutablePath();
    if (!program.empty()) autostart = std::make_shared<platform::AutostartEntry>(entry.value, program);
  }
  app->preferences_ = std::make_shared<preferences::Controller>(preferences::Controller::Dependencies{
      .app_root = app_root,
      .shell = shell_context,
      .opener = std::make_shared<platform::XdgFolderOpener>(),
      .autostart = std::move(autostart),
      .switches = app->switches_,
      // Update checks switched on while the program runs begin at once.
      .after_change =
          [weak](const settings::DesktopSettings& s) {
            auto a = weak.lock();
            if (a && a->updates_ && s.allow_update_checks) a->updates_->StartAutomaticChecks(a->ProcessContext());
          },
      .after_reset =
          [floating](const settings::DesktopSettings& s) {
            if (auto w = floating.lock()) (void)w->SetFloatingWidgetEnabled(s.floating_widget_enabled);
          },
  });
  app->updates_ = std::make_shared<updates::Controller>(
      updates::Controller::Dependencies{
          .runtime = app->runtime_manager_,
          .shell = shell_context,
          .checked =
              [notify](const runtime::UpdateCheckResult& r) {
                auto n = notify.lock();
                if (!n) return;
                if (r.desktop_update_available) n->UpdateReady("Desktop", r.latest_desktop_version);
                if (r.watch_update_available) n->UpdateReady("手表 App", r.latest_watch_version);
              },
          .automatic_allowed = [switches = app->switches_] { return switches->allow_update_checks(); },
      },
      updates::Controller::Options{});
  auto installs = std::make_shared<std::atomic<uint64_t>>(0);
  app->installer_ = std::make_shared<installer::Controller>(
      installer::Controller::Dependencies{app->installer_manager_, app->tunnel_manager_, app->dev_tunnel_manager_,
                                          DesktopVersion(), std::make_shared<platform::ZenityFileChooser>(),
                                          [notify, installs](const installer::Status& st) {
                                            if (auto n = notify.lock()) {
                                              n->WatchInstallEnded(++*installs, st.phase == "done", st.message);
                                            }
                                          }},
      installer::Controller::Options{});
  std::weak_ptr<backend::Manager> service = app->backend_manager_;
  std::weak_ptr<tunnel::Manager> dev_tunnel = app->dev_tunnel_manager_;
  std::weak_ptr<devenv::Controller> developer = app->developer_;
  app->menus_ = std::make_shared<shellmenu::Controller>(
      shellmenu::Controller::Dependencies{
          .service_running =
              [service] {
                auto m = service.lock();
                return m && m->Status().running;
              },
          .service_failed =
              [service] {
                auto m = service.lock();
                return m && m->Status().state == "error";
              },
          .dev_tunnel_status =
              [dev_tunnel] {
                auto m = dev_tunnel.lock();
                return m ? m->Status() : tunnel::Status{};
              },
          .stop_dev_tunnel =
              [dev_tunnel] {
                if (auto m = dev_tunnel.lock()) (void)m->Stop();
              },
          .start_backend =
              [local] {
                if (auto c = local.lock()) (void)c->StartBackend();
              },
          .stop_backend =
              [local] {
                if (auto c = local.lock()) (void)c->StopBackend();
              },
          .developer_running =
              [developer] {
                auto c = developer.lock();
                return c && c->EnvironmentStatus().running;
              },
          .ensure_developer_environment =
              [developer](const settings::DeveloperEnvironmentSettings& saved) {
                if (auto c = developer.lock()) (void)c->EnsureDeveloperEnvironment(c->RequestFromSettings(saved));
              },
          .stop_developer_environment =
              [developer] {
                if (auto c = developer.lock()) (void)c->StopDeveloperEnvironment();
              },
          .shell_context = shell_context,
          .status_item = std::move(options.status_item),
          .application_menu_changed = std::move(options.application_menu_changed),
      },
      shellmenu::Controller::Options{});
  std::weak_ptr<localservice::Dashboard> dashboard = app->dashboard_;
  app->diagnostics_ = std::make_shared<diagnostics::Controller>(
      diagnostics::Controller::Dependencies{
          .snapshot =
              [dashboard] {
                auto d = dashboard.lock();
                return d ? d->GetSnapshot() : localservice::Snapshot{};
              },
          .service = app->backend_manager_,
          .developer_environment =
              [developer] {
                auto c = developer.lock();
                return c ? base::ToJson(c->SnapshotOf(c->EnvironmentStatus())) : base::Json();
              },
          .installer_status =
              [installer](const base::ContextPtr& ctx) {
                auto m = installer.lock();
                return m ? base::ToJson(m->GetStatus(ctx)) : base::Json();
              },
          .builder = app->diagnostic_maker_,
      },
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
  base::ContextPtr parent = ctx ? ctx->Context() : base::Context::Background();
  auto [process_ctx, cancel] = base::Context::WithCancel(parent);
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
    Trace("startup", "keep shell context");
    process_ctx_ = process_ctx;
    process_cancel_ = cancel;
  }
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
}

void App::PageLoaded(const shell::RuntimePtr& ctx) {
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
  }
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
  base::CancelFunc cancel;
  {
    std::lock_guard lock(ctx_mu_);
    cancel = process_cancel_;
  }
  if (cancel) cancel();
  Trace("shutdown", "cancel process context");
}

base::ContextPtr App::ProcessContext() const {
  std::lock_guard lock(ctx_mu_);
  return process_ctx_ ? process_ctx_ : base::Context::Background();
}

shell::RuntimePtr App::ShellContext() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

std::vector<lifecycle::MethodSignature> App::Bind(shell::MethodRegistry& registry) {
  lifecycle::MethodBinder binder(registry);
  Bind(binder);
  return binder.signatures();
}

void App::Bind(lifecycle::MethodBinder& binder) {
  for (const auto& component : components_) component->Bind(binder);
}

}  // namespace larkspindle::desktop
