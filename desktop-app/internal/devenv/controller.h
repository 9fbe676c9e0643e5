#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/bootstrap/controller.h"
#include "desktop-app/internal/bootstrap/pairing_store.h"
#include "desktop-app/internal/bootstrap/payload.h"
#include "desktop-app/internal/bootstrap/records.h"
#include "desktop-app/internal/installer/device_bootstrapper.h"
#include "desktop-app/internal/installer/records.h"
#include "desktop-app/internal/devenv/environment_control.h"
#include "desktop-app/internal/devenv/manager.h"
#include "desktop-app/internal/diagnostics/section.h"
#include "desktop-app/internal/devenv/workspace.h"
#include "desktop-app/internal/devenv/snapshot.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/platform/folder_opener.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::devenv {

// Tells the environment's manager about the program's own services
// (ManagerOptions::regular_service_listens and stop_developer_service): the
// regular service, whose answer on the developer port is never the copy's,
// and the developer service, which is the copy when it listens there and is
// stopped through its supervisor. Either may be empty.
void KnowOwnServices(ManagerOptions& options, const std::shared_ptr<backend::Manager>& regular,
                     const std::shared_ptr<backend::Manager>& developer);

// The developer environment as the page drives it: observe, ensure and stop
// the developer copy, the developer tunnel that follows it, the merged log,
// the remembered preference, and the developer copy of the service and the
// tunnel stopping with the program.
class Controller : public lifecycle::Component,
                   public EnvironmentControl,
                   public diagnostics::Section,
                   public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    std::shared_ptr<Manager> environment;
    std::shared_ptr<backend::Manager> dev_service;
    std::shared_ptr<tunnel::Manager> dev_tunnel;
    // The process context; a background one when null.
    std::shared_ptr<lifecycle::Host> host;
    // The parent of the application root: the checkout when none is chosen.
    std::string repo_root;
    std::string desktop_version;
    // Shows the log and the environment file to the user; waited for.
    std::shared_ptr<platform::FolderOpener> opener;
    // How a supervisor is restarted after config.json changed (the watch
    // bootstrap's rules, shared by the developer slot).
    std::shared_ptr<bootstrap::Controller> pairing;
    // The installer: choosing the device, its status, opening a deep link
    // on the chosen device. None when null.
    std::shared_ptr<installer::DeviceBootstrapper> installer;
  };
  // Limits; tests shorten them.
  struct Options {
    std::chrono::milliseconds observe_limit{1500};
    std::chrono::milliseconds redeem_limit{20000};
    std::chrono::milliseconds tunnel_public_limit{1500};
    // The installer's status beside a result, and opening the deep link.
    std::chrono::milliseconds installer_limit{25000};
    // After a delivery's restart, how long and how often the copy is observed until healthy.
    std::chrono::milliseconds copy_wait_limit{30000};
    std::chrono::milliseconds copy_wait_interval{300};
    // After a clear, how long the restarted developer service may take to answer.
    std::chrono::milliseconds dev_service_wait_limit{12000};
    bootstrap::PairingStore::Options store;
    bootstrap::Sources sources;
  };

  Controller(Dependencies deps, Options options);

  std::string_view Name() const override { return "devenv"; }
  void AddSteps(lifecycle::Steps& steps) override;
  void Bind(lifecycle::MethodBinder& binder) override;

  DeveloperEnvironmentSnapshot GetDeveloperEnvironmentSnapshot(const DeveloperEnvironmentRequest& request);
  DeveloperEnvironmentSnapshot EnsureDeveloperEnvironment(const DeveloperEnvironmentRequest& request);
  DeveloperEnvironmentSnapshot StopDeveloperEnvironment() override;
  base::Result<DeveloperEnvironmentSnapshot> RedeemDeveloperTunnelCode(const std::string& code);
  std::vector<Repository> ListDeveloperRepositories();
  DeveloperEnvironmentSnapshot ClearDeveloperEnvironmentLogs();
  std::string OpenDeveloperLogFile();
  std::string OpenDeveloperEnvFile(const std::string& repo_path);
  // The developer copy's bootstrap for the watch: a preview that stores
  // nothing, the delivery with the "dev" pairing, and clearing that pairing.
  base::Result<bootstrap::BootstrapPayload> PrepareDevWatchBootstrap(const bootstrap::DevBootstrapRequest& request);
  base::Result<bootstrap::BootstrapApplyResult> BootstrapDevWatchOnDevice(const bootstrap::DevBootstrapRequest& request,
                                                                          const std::string& serial);
  base::Result<DeveloperEnvironmentSnapshot> ClearDeveloperPairing();
  // Where the developer service listens and what the watch is told for a
  // base URL; a running developer service keeps its address.
  base::Result<backend::StartConfig> DevRuntimeStartConfig(std::string_view base_url);

  // Start-up: the saved environment, when enabled, is ensured; nothing is saved.
  void EnsureFromSettings(const settings::DeveloperEnvironmentSettings& saved);
  DeveloperEnvironmentSnapshot SnapshotOf(const Status& status);
  // The environment's status without a probe (empty without one).
  Status EnvironmentStatus();
  // The saved settings as a request that switches the environment on.
  DeveloperEnvironmentRequest RequestFromSettings(const settings::DeveloperEnvironmentSettings& saved) const;
  // Whether EnvironmentStatus() says it runs.
  bool EnvironmentRunning() override;
  // EnsureDeveloperEnvironment(RequestFromSettings(saved)).
  void EnsureFromSavedSettings(const settings::DeveloperEnvironmentSettings& saved) override;
  // The developer tunnel's status (empty without one); stopping it.
  tunnel::Status DeveloperTunnelStatus() override;
  void StopDeveloperTunnel() override;
  // The snapshot of the environment's status without a probe, as JSON.
  base::Json DiagnosticsSection(const base::ContextPtr& ctx) override;
  // The merged developer log, newest limit lines.
  std::vector<LogLine> CombinedLogs(long limit);

 private:
  // The request's configuration with the tunnel wanted only when one has
  // been redeemed.
  Config ConfigFor(const DeveloperEnvironmentRequest& request);
  void ReconcileTunnel(const Status& status, const Config& cfg, bool stop_unwanted);
  void PersistPreference(const DeveloperEnvironmentRequest& request, bool enabled);
  std::string OpenPath(const std::string& path);
  base::ContextPtr ProcessContext() const;
  // The delivery's request: enabled, the tunnel wanted when the request or
  // the saved preference wants it.
  DeveloperEnvironmentRequest RequestFromDevBootstrap(const bootstrap::DevBootstrapRequest& request) const;
  installer::Status InstallerStatus();
  // Observes the copy until it is healthy, the wait is over or no script
  // of ours runs any more.
  Status WaitForCopy(const DeveloperEnvironmentRequest& request, Status status);
  void WaitForDevService(const backend::StartConfig& cfg);

  const Dependencies deps_;
  const Options options_;
  const bootstrap::PairingStore store_;
};

}  // namespace larkspindle::devenv
