#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop-app/internal/backend/manager.h"
#include "internal/codex/detector.h"
#include "desktop-app/internal/diagnostics/builder.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/shell/registry.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "desktop-app/requests.h"
#include "desktop-app/road.h"
#include "internal/base/context.h"

namespace larkspindle::desktop {

// The desktop version, trimmed; "dev" when blank.
std::string desktopVersion();

// The window the shell is run with: title, sizes, hide on close, background
// colour and the macOS title-bar settings.
shell::WindowOptions windowOptions();

// Where a lifecycle step is reported as it runs (start-up, page-loaded and
// shut-down steps, by name); used to follow the order from outside.
using StepObserver = std::function<void(std::string_view step)>;

// The application object: every manager, created once and kept for the life
// of the process, the shell's lifecycle callbacks and the bound operations.
//
// Managers whose packages are still to come join here in construction order
// (marked "to come" below): the adb driver and installer, the developer
// environment, the widget manager with its Keychain store and synchroniser,
// the application menu and the status item. Until they exist their steps are
// simply absent, and their bound operations are not registered.
class App : public std::enable_shared_from_this<App> {
 public:
  // Use NewApp.
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle, called by the shell.
  void startup(const shell::RuntimePtr& ctx);
  void domReady(const shell::RuntimePtr& ctx);
  void shutdown(const shell::RuntimePtr& ctx);

  // The process context once start-up has made it, else a background
  // context. Every child process that must end with the program starts under it.
  base::ContextPtr processContext() const;
  // The shell context given to start-up or page-loaded; null before.
  shell::RuntimePtr shellContext() const;

  // Registers the bound operations that exist so far.
  void RegisterBound(shell::MethodRegistry& registry);

  // ---- The regular local service's road (app_snapshot.cpp, app_access.cpp,
  // app_backend.cpp); registered by RegisterRoad.
  void RegisterRoad(shell::MethodRegistry& registry);
  // Limits and seams; set before start-up (tests).
  void SetRoadOptions(RoadOptions options) { road_ = std::move(options); }

  Snapshot GetSnapshot();
  health::HealthStatus CheckHealth();
  std::vector<backend::LogLine> GetBackendLogs();
  backend::DesktopStatus StartBackend();
  backend::DesktopStatus RestartBackend();
  backend::DesktopStatus StopBackend();
  backend::DesktopStatus StartBackendWithRequest(const BackendRequest& req);
  backend::DesktopStatus RestartBackendWithRequest(const BackendRequest& req);
  health::HealthStatus CheckHealthWithRequest(const BackendRequest& req);
  base::Result<Snapshot> RedeemManagedTunnelCode(const std::string& code);
  Snapshot EnsureRuntimeDependencies();

  // The "lan" request's start configuration (start-up, StartBackend, RestartBackend).
  backend::StartConfig backendStartConfig();
  backend::StartConfig startConfigFromRequest(const BackendRequest& req);
  backend::StartConfig resolveRuntimeStartConfigForManager(const std::shared_ptr<backend::Manager>& manager,
                                                           std::string_view defaultPort, backend::StartConfig cfg);
  backend::StartConfig resolveRuntimeStartConfig(backend::StartConfig cfg);
  base::Error validateRequest(const BackendRequest& req);
  health::HealthStatus checkHealthWithRequest(const base::ContextPtr& ctx, const BackendRequest& req);
  health::HealthStatus postStartHealthCheck(const backend::StartConfig& cfg, const BackendRequest& req);
  bool backendNeedsRestart(const backend::StartConfig& cfg);
  health::HealthStatus waitForBackendHealth(const backend::StartConfig& cfg, std::chrono::nanoseconds limit);
  // "127.0.0.1:0" once the widget credential is ready; empty until then.
  std::string widgetListenAddress() const;

  void SetStepObserver(StepObserver observer) { observer_ = std::move(observer); }

  // Read access for whoever composes the program.
  const std::shared_ptr<runtime::Manager>& runtimeManager() const { return runtime_manager_; }
  const std::shared_ptr<backend::Manager>& backendManager() const { return backend_manager_; }
  const std::shared_ptr<backend::Manager>& devBackendManager() const { return dev_backend_manager_; }
  const std::shared_ptr<tunnel::Manager>& tunnelManager() const { return tunnel_manager_; }
  const std::shared_ptr<tunnel::Manager>& devTunnelManager() const { return dev_tunnel_manager_; }
  const std::shared_ptr<const logging::Redactor>& redactor() const { return redactor_; }

 private:
  friend std::shared_ptr<App> NewApp();
  void Step(std::string_view name) const;

  // Written by start-up (ctx also by page-loaded) while bound calls may
  // already run; published under ctx_mu_.
  mutable std::mutex ctx_mu_;
  shell::RuntimePtr ctx_;
  base::ContextPtr process_ctx_;
  base::CancelFunc process_cancel_;

  codex::Detector codex_detector_;
  std::shared_ptr<backend::Manager> backend_manager_;
  std::shared_ptr<backend::Manager> dev_backend_manager_;
  // To come: devEnvManager (devenv.Manager).
  std::shared_ptr<diagnostics::Builder> diagnostic_maker_;
  // To come: installerManager (installer.Manager, holding the adb driver).
  std::shared_ptr<runtime::Manager> runtime_manager_;
  std::shared_ptr<tunnel::Manager> tunnel_manager_;
  std::shared_ptr<tunnel::Manager> dev_tunnel_manager_;
  // To come: widgetManager, widgetStore, widgetSync and the widget state
  // (widgetStateMu, widgetReady, widgetSetupError, widgetWaitCancel, widgetWaitGen).

  // The one redactor every manager that takes one is given.
  std::shared_ptr<const logging::Redactor> redactor_;
  StepObserver observer_;
  RoadOptions road_;
};

// Creates the application object with its managers; nothing is started.
std::shared_ptr<App> NewApp();

}  // namespace larkspindle::desktop
