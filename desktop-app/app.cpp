#include "desktop-app/app.h"

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/settings/settings.h"
#include "internal/base/text.h"

namespace larkspindle::desktop {

namespace {
constexpr const char* kDesktopVersion = "0.2.0";
}  // namespace

std::string desktopVersion() {
  std::string v = base::TrimSpace(kDesktopVersion);
  return v.empty() ? "dev" : v;
}

shell::WindowOptions windowOptions() {
  shell::WindowOptions w;
  w.title = "LarkSpindle";
  w.width = 1320;
  w.height = 860;
  w.minWidth = 1120;
  w.minHeight = 760;
  w.hideOnClose = true;
  w.background = {10, 17, 26, 1};
  w.mac.titleBarAppearsTransparent = true;
  w.mac.hideTitle = true;
  w.mac.hideTitleBar = false;
  w.mac.fullSizeContent = true;
  w.mac.useToolbar = true;
  w.mac.hideToolbarSeparator = true;
  return w;
}

std::shared_ptr<App> NewApp() {
  auto app = std::make_shared<App>();
  // 1. The one redactor.
  app->redactor_ = logging::NewRedactor();
  // 2. Runtime resources and self-update.
  app->runtime_manager_ = runtime::NewManager(settings::AppRoot(), desktopVersion());
  // 3. The regular service supervisor, then the developer copy's, each with
  // a locator of its own.
  app->backend_manager_ = backend::NewManager(backend::NewBinaryLocator(settings::AppRoot()), app->redactor_);
  app->dev_backend_manager_ = backend::NewManager(backend::NewBinaryLocator(settings::AppRoot()), app->redactor_);
  // 4. To come: the adb driver (kept only inside the installer).
  // 5. To come: the developer environment.
  // 6. Diagnostics text.
  app->diagnostic_maker_ = std::make_shared<diagnostics::Builder>(diagnostics::NewBuilder(app->redactor_));
  // 7. To come: the installer.
  // 8. The managed tunnel and the developer tunnel; both prepare cloudflared
  // through the runtime manager.
  std::weak_ptr<runtime::Manager> rt = app->runtime_manager_;
  auto prepare = [rt](const base::ContextPtr& ctx) -> base::Error {
    auto manager = rt.lock();
    if (!manager) return base::Error::New("runtime manager is gone");
    return manager->EnsureTunnel(ctx);
  };
  app->tunnel_manager_ = tunnel::NewNamedManager(settings::AppRoot(), prepare, app->redactor_,
                                                tunnel::kManagedTunnelRootName, tunnel::kManagedTunnelLabel);
  app->dev_tunnel_manager_ = tunnel::NewNamedManager(settings::AppRoot(), prepare, app->redactor_,
                                                   tunnel::kManagedDevTunnelRootName, tunnel::kManagedDevTunnelLabel);
  // 9. To come: the widget manager over the Keychain store.
  // 10. The Codex detector is a member; to come: widgetStore and widgetSync.
  return app;
}

void App::Step(std::string_view name) const {
  if (observer_) observer_(name);
}

void App::startup(const shell::RuntimePtr& ctx) {
  base::ContextPtr parent = ctx ? ctx->Context() : base::Context::Background();
  auto [processCtx, cancel] = base::Context::WithCancel(parent);
  {
    std::lock_guard lock(ctx_mu_);
    // 1. Keep the shell context.
    ctx_ = ctx;
    Step("startup: keep shell context");
    // 2. The process context.
    process_ctx_ = processCtx;
    process_cancel_ = cancel;
  }
  Step("startup: create process context");
  // 3. To come: install the status item.
  // 4. The desktop settings; on error the record holds the defaults.
  auto loaded = settings::LoadDesktopSettings();
  Step(loaded.value.auto_start_backend ? "startup: load settings (automatic start on)"
                                     : "startup: load settings (automatic start off)");
  // 5. To come: prepare the widget credential (widget manager).
  // 6. Automatic start: the regular service with the "lan" configuration; no
  // request validation, no managed-tunnel stop, no health check. A failure
  // shows in the supervisor's status.
  if (loaded.value.auto_start_backend) {
    (void)backend_manager_->StartBackend(processContext(), backendStartConfig());
    Step("startup: start local service");
    // To come: the widget helper follows the service (widget manager).
  }
  // 7. To come: the saved developer environment.
  // 8. To come: refresh the status item.
  // 9. Prepare the runtime resources in the background.
  runtime_manager_->StartEnsureAll();
  Step("startup: prepare runtime resources");
}

void App::domReady(const shell::RuntimePtr& ctx) {
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
  }
  Step("domReady: keep shell context");
  // To come: install the status item again and refresh it.
}

void App::shutdown(const shell::RuntimePtr&) {
  // 1. To come: stop following the widget endpoint.
  // 2. To come: stop the widget helper.
  // 3. The managed tunnel.
  if (tunnel_manager_) {
    (void)tunnel_manager_->Stop();
    Step("shutdown: stop managed tunnel");
  }
  // 4. The regular local service.
  if (backend_manager_) {
    (void)backend_manager_->StopBackend();
    Step("shutdown: stop local service");
  }
  // 5. The developer copy of the service.
  if (dev_backend_manager_) {
    (void)dev_backend_manager_->StopBackend();
    Step("shutdown: stop developer service");
  }
  // 6. To come: stop the developer environment.
  // 7. The developer tunnel.
  if (dev_tunnel_manager_) {
    (void)dev_tunnel_manager_->Stop();
    Step("shutdown: stop developer tunnel");
  }
  // 8. The process context.
  base::CancelFunc cancel;
  {
    std::lock_guard lock(ctx_mu_);
    cancel = process_cancel_;
  }
  if (cancel) cancel();
  Step("shutdown: cancel process context");
}

base::ContextPtr App::processContext() const {
  std::lock_guard lock(ctx_mu_);
  return process_ctx_ ? process_ctx_ : base::Context::Background();
}

shell::RuntimePtr App::shellContext() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

void App::RegisterBound(shell::MethodRegistry& registry) {
  // Bound operations are registered here as the code behind them is built.
  RegisterRoad(registry);
}

}  // namespace larkspindle::desktop
