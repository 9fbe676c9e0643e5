/*
 * Implements the developer environment Controller and the helper that tells the environment's
 * manager about the program's own services. Page calls enter through the methods Bind registers.
 * Most of them observe or ensure the environment through the Manager, then bring the developer
 * tunnel in line with the resulting Config in ReconcileTunnel. They answer with SnapshotOf, which
 * adds the tunnel status, the detected repositories and the merged logs. Ensuring also saves the
 * request as a preference in desktop settings. The watch bootstrap methods build on this: ensure,
 * resolve the developer start config, write the "dev" pairing, restart the copy, then have the
 * installer open the deep link.
 */
#include "desktop-app/internal/devenv/controller.h"

#include <thread>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/localservice/rules.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::devenv {

// Each callback holds a weak pointer, so once a supervisor is gone its callback answers false. The
// first reports whether the regular service runs and either configured listen address reaches the
// asked one over loopback. The second stops the developer service only when it runs on that
// address, and answers true only when the StopBackend result tests false.
void KnowOwnServices(ManagerOptions& options, const std::shared_ptr<backend::Manager>& regular,
                     const std::shared_ptr<backend::Manager>& developer) {
  if (regular) {
    std::weak_ptr<backend::Manager> weak = regular;
    options.regular_service_listens = [weak](std::string_view listen) {
      auto m = weak.lock();
      if (!m) return false;
      const backend::DesktopStatus s = m->Status();
      return s.running && (ListenReachesLoopback(s.configured_listen, listen) ||
                           ListenReachesLoopback(s.configured_widget_listen, listen));
    };
  }
  if (developer) {
    std::weak_ptr<backend::Manager> weak = developer;
    options.stop_developer_service = [weak](std::string_view listen) {
      auto m = weak.lock();
      if (!m) return false;
      const backend::DesktopStatus s = m->Status();
      return s.running && ListenReachesLoopback(s.configured_listen, listen) && !m->StopBackend();
    };
  }
}

Controller::Controller(Dependencies deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)), store_(options_.store) {}

// Steps capture a weak pointer, so registering them does not keep the Controller alive, and a step
// that runs after it is gone does nothing. Start-up ensures from saved settings without saving
// anything back.
void Controller::AddSteps(lifecycle::Steps& steps) {
  std::weak_ptr<Controller> self = weak_from_this();
  steps.OnStartup("start developer environment", [self](const lifecycle::StartupState& state) {
    if (auto c = self.lock()) c->EnsureFromSettings(state.settings.developer_environment);
  });
  steps.OnShutdown("stop developer service", [self] {
    if (auto c = self.lock(); c && c->deps_.dev_service) (void)c->deps_.dev_service->StopBackend();
  });
  steps.OnShutdown("stop developer environment", [self] {
    if (auto c = self.lock(); c && c->deps_.environment) (void)c->deps_.environment->Stop();
  });
  steps.OnShutdown("stop developer tunnel", [self] {
    if (auto c = self.lock(); c && c->deps_.dev_tunnel) (void)c->deps_.dev_tunnel->Stop();
  });
}

// shared_from_this needs the Controller to be owned by a shared_ptr, as Assemble makes it; every
// binding is given that pointer.
void Controller::Bind(lifecycle::MethodBinder& binder) {
  auto self = shared_from_this();
  binder.Bind("GetDeveloperEnvironmentSnapshot", self, &Controller::GetDeveloperEnvironmentSnapshot);
  binder.Bind("EnsureDeveloperEnvironment", self, &Controller::EnsureDeveloperEnvironment);
  binder.Bind("StopDeveloperEnvironment", self, &Controller::StopDeveloperEnvironment);
  binder.Bind("RedeemDeveloperTunnelCode", self, &Controller::RedeemDeveloperTunnelCode);
  binder.Bind("ListDeveloperRepositories", self, &Controller::ListDeveloperRepositories);
  binder.Bind("ClearDeveloperEnvironmentLogs", self, &Controller::ClearDeveloperEnvironmentLogs);
  binder.Bind("OpenDeveloperLogFile", self, &Controller::OpenDeveloperLogFile);
  binder.Bind("OpenDeveloperEnvFile", self, &Controller::OpenDeveloperEnvFile);
  binder.Bind("PrepareDevWatchBootstrap", self, &Controller::PrepareDevWatchBootstrap);
  binder.Bind("BootstrapDevWatchOnDevice", self, &Controller::BootstrapDevWatchOnDevice);
  binder.Bind("ClearDeveloperPairing", self, &Controller::ClearDeveloperPairing);
}

base::ContextPtr Controller::ProcessContext() const {
  return deps_.host ? deps_.host->ProcessContext() : base::Context::Background();
}

// The tunnel is managed only if three things hold: a developer tunnel exists, its status says
// configured, and the request asks for it.
Config Controller::ConfigFor(const DeveloperEnvironmentRequest& request) {
  Config cfg = DeveloperConfigFromRequest(request, deps_.repo_root);
  cfg.managed_tunnel_enabled =
      deps_.dev_tunnel && deps_.dev_tunnel->Status().configured && request.managed_tunnel_enabled;
  return cfg;
}

// With no tunnel nothing happens. A config that does not want the tunnel, or whose mode is not the
// workspace mode (compared case-insensitively), stops the tunnel only when stop_unwanted is set:
// snapshots pass false, ensures pass true. Otherwise the tunnel is started toward the default
// public URL for the base URL's loopback listen address, if ShouldEnsureDeveloperTunnel agrees.
void Controller::ReconcileTunnel(const Status& status, const Config& cfg, bool stop_unwanted) {
  if (!deps_.dev_tunnel) return;
  if (!cfg.managed_tunnel_enabled || !base::EqualFold(cfg.mode, kWorkspaceMode)) {
    if (stop_unwanted) (void)deps_.dev_tunnel->Stop();
    return;
  }
  if (!ShouldEnsureDeveloperTunnel(cfg, status)) return;
  const std::string origin = config::DefaultPublicBaseURL(LoopbackListenForBaseURL(cfg.base_url));
  // A Start result that tests true ends the step; otherwise the public health is probed once
  // within tunnel_public_limit and the answer discarded.
  if (deps_.dev_tunnel->Start(ProcessContext(), origin)) return;
  // The tunnel keeps the result as its last health, which its status shows.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.tunnel_public_limit);
  (void)deps_.dev_tunnel->PublicHealth(ctx);
  cancel();
}

// The callback never reports an error, and the outcome of the save is discarded, so callers answer
// the same either way.
void Controller::PersistPreference(const DeveloperEnvironmentRequest& request, bool enabled) {
  const auto saved = DeveloperSettingsFromRequest(request, enabled, deps_.repo_root);
  (void)settings::UpdateDesktopSettings([&](settings::DesktopSettings& s) {
    s.developer_environment = saved;
    return base::Error{};
  });
}

// Each source is asked for up to limit lines, and CombineDeveloperLogs merges them under the same
// limit.
std::vector<LogLine> Controller::CombinedLogs(long limit) {
  std::vector<LogLine> lines;
  if (deps_.environment) lines = deps_.environment->GetLogs(limit);
  std::vector<tunnel::LogLine> tunnel_lines;
  if (deps_.dev_tunnel) tunnel_lines = deps_.dev_tunnel->GetLogs(limit);
  return CombineDeveloperLogs(std::move(lines), tunnel_lines, limit);
}

// Repositories are detected afresh on every snapshot; the tunnel field stays default without a
// tunnel.
DeveloperEnvironmentSnapshot Controller::SnapshotOf(const Status& status) {
  DeveloperEnvironmentSnapshot s;
  if (deps_.dev_tunnel) s.tunnel = deps_.dev_tunnel->Status();
  s.repositories = ListDeveloperRepositories();
  s.status = status;
  s.logs = CombinedLogs(kSnapshotLogLines);
  return s;
}

Status Controller::EnvironmentStatus() { return deps_.environment ? deps_.environment->GetStatus() : Status{}; }

bool Controller::EnvironmentRunning() { return EnvironmentStatus().running; }

void Controller::EnsureFromSavedSettings(const settings::DeveloperEnvironmentSettings& saved) {
  (void)EnsureDeveloperEnvironment(RequestFromSettings(saved));
}

tunnel::Status Controller::DeveloperTunnelStatus() { return deps_.dev_tunnel ? deps_.dev_tunnel->Status() : tunnel::Status{}; }

void Controller::StopDeveloperTunnel() {
  if (deps_.dev_tunnel) (void)deps_.dev_tunnel->Stop();
}

base::Json Controller::DiagnosticsSection(const base::ContextPtr& ctx) {
  (void)ctx;
  return base::ToJson(SnapshotOf(EnvironmentStatus()));
}

DeveloperEnvironmentRequest Controller::RequestFromSettings(const settings::DeveloperEnvironmentSettings& saved) const {
  return DeveloperRequestFromSettings(saved, true, deps_.repo_root);
}

std::vector<Repository> Controller::ListDeveloperRepositories() { return DetectRepositories(deps_.repo_root); }

// Saved preferences are merged into the request only when loading the settings succeeds; on an
// error the page's request is used as is. The probe is bounded by observe_limit, and the tunnel is
// reconciled without being stopped.
DeveloperEnvironmentSnapshot Controller::GetDeveloperEnvironmentSnapshot(const DeveloperEnvironmentRequest& request) {
  if (!deps_.environment) return SnapshotOf(Status{});
  DeveloperEnvironmentRequest merged = request;
  if (auto saved = settings::LoadDesktopSettings(); !saved.err) {
    merged = SnapshotRequestWithSavedPreferences(merged, saved.value.developer_environment);
  }
  const Config cfg = ConfigFor(merged);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.observe_limit);
  const Status status = deps_.environment->Observe(ctx, cfg);
  cancel();
  ReconcileTunnel(status, cfg, false);
  return SnapshotOf(status);
}

// Unlike the snapshot, this ensures under the process context with no timeout of its own. It may
// stop an unwanted tunnel, and it saves the request with the enabled flag taken from its config.
DeveloperEnvironmentSnapshot Controller::EnsureDeveloperEnvironment(const DeveloperEnvironmentRequest& request) {
  if (!deps_.environment) return SnapshotOf(Status{});
  const Config cfg = ConfigFor(request);
  const Status status = deps_.environment->Ensure(ProcessContext(), cfg);
  ReconcileTunnel(status, cfg, true);
  PersistPreference(request, cfg.enabled);
  return SnapshotOf(status);
}

// The three stops run regardless of each other's results; the disabled preference is then built
// from the status that follows them.
DeveloperEnvironmentSnapshot Controller::StopDeveloperEnvironment() {
  if (deps_.environment) (void)deps_.environment->Stop();
  if (deps_.dev_service) (void)deps_.dev_service->StopBackend();
  if (deps_.dev_tunnel) (void)deps_.dev_tunnel->Stop();
  const Status status = EnvironmentStatus();
  PersistPreference(DeveloperRequestFromStatus(false, status, deps_.repo_root), false);
  return SnapshotOf(status);
}

// A redeem failure travels beside the snapshot rather than replacing it; without a tunnel a fixed
// message is the error.
base::Result<DeveloperEnvironmentSnapshot> Controller::RedeemDeveloperTunnelCode(const std::string& code) {
  base::Error err;
  if (deps_.dev_tunnel) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.redeem_limit);
    err = deps_.dev_tunnel->Redeem(ctx, code, deps_.desktop_version).err;
    cancel();
  } else {
    err = base::Error::New("开发环境托管隧道不可用");
  }
  const Status status = EnvironmentStatus();
  return {SnapshotOf(status), err};
}

// Same path as EnsureDeveloperEnvironment, but the request is built with enabled passed as true
// and nothing is persisted or returned.
void Controller::EnsureFromSettings(const settings::DeveloperEnvironmentSettings& saved) {
  if (!deps_.environment) return;
  const Config cfg = ConfigFor(DeveloperRequestFromSettings(saved, true, deps_.repo_root));
  const Status status = deps_.environment->Ensure(ProcessContext(), cfg);
  ReconcileTunnel(status, cfg, true);
}

DeveloperEnvironmentSnapshot Controller::ClearDeveloperEnvironmentLogs() {
  if (deps_.environment) deps_.environment->ClearLogs();
  if (deps_.dev_tunnel) deps_.dev_tunnel->ClearLogs();
  return SnapshotOf(EnvironmentStatus());
}

// Returns an empty string on success and a user-facing message otherwise. A missing opener and an
// Open result that tests true give the same text.
std::string Controller::OpenPath(const std::string& path) {
  if (path.empty()) return "目标路径为空";
  if (!deps_.opener || deps_.opener->Open(path)) return "打开目录失败";
  return "";
}

std::string Controller::OpenDeveloperLogFile() {
  if (!deps_.environment) return "未找到开发环境日志";
  return OpenPath(deps_.environment->LogPath());
}

// A blank repo_path falls back to the repository root; a blank derived path means no environment
// file was found.
std::string Controller::OpenDeveloperEnvFile(const std::string& repo_path) {
  const std::string file = EnvFilePath(base::FirstNonBlank({repo_path, deps_.repo_root}));
  if (base::IsBlank(file)) return "未找到 .env.development";
  return OpenPath(file);
}

// Always an enabled, workspace-mode request with trimmed text fields; the request's mode field is
// not read.
DeveloperEnvironmentRequest Controller::RequestFromDevBootstrap(const bootstrap::DevBootstrapRequest& request) const {
  DeveloperEnvironmentRequest r;
  r.enabled = true;
  r.mode = kWorkspaceMode;
  r.repo_path = base::TrimSpace(request.repo_path);
  r.base_url = base::TrimSpace(request.base_url);
  r.device_name = base::TrimSpace(request.device_name);
  r.host_alias = base::TrimSpace(request.host_alias);
  // The page's delivery sends no tunnel flag: without the saved preference
  // every delivery would stop a wanted developer tunnel and save it off.
  r.managed_tunnel_enabled =
      request.managed_tunnel_enabled || settings::LoadDesktopSettings().value.developer_environment.managed_tunnel_enabled;
  return r;
}

// An empty status without an installer; otherwise the query is bounded by installer_limit.
installer::Status Controller::InstallerStatus() {
  if (!deps_.installer) return {};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.installer_limit);
  installer::Status st = deps_.installer->GetStatus(ctx);
  cancel();
  return st;
}

// The base URL is validated first, and its error is returned unchanged. The listen address comes
// from the first case that applies: the running supervisor's last listen (or the derived loopback
// one if that is blank), then the running environment's listen, then ResolveRuntimeStartConfig
// around kDefaultPort. The public URL is then rewritten to the chosen listen address, so the watch
// is told the port actually used.
base::Result<backend::StartConfig> Controller::DevRuntimeStartConfig(std::string_view base_url) {
  auto valid = network::ValidatePublicURL(base_url, false);
  if (valid.err) return valid.err;
  backend::StartConfig cfg;
  cfg.config_path = settings::BackendConfigPath();
  cfg.listen = LoopbackListenForBaseURL(valid.value);
  cfg.public_base_url = valid.value;
  cfg.pairing_slot = config::kSlotDev;
  const backend::DesktopStatus supervisor = deps_.dev_service ? deps_.dev_service->Status() : backend::DesktopStatus{};
  const Status environment = EnvironmentStatus();
  // A running developer service keeps its address: moving on to a free port
  // would point the watch at nothing.
  if (supervisor.running && deps_.dev_service) {
    cfg.listen = base::FirstNonBlank({deps_.dev_service->LastStartConfig().listen, cfg.listen});
  } else if (environment.running && !base::IsBlank(environment.listen)) {
    cfg.listen = environment.listen;
  } else {
    cfg = localservice::ResolveRuntimeStartConfig(supervisor, kDefaultPort, cfg);
  }
  cfg.public_base_url = localservice::RewriteConfiguredPublicBaseURL(cfg.public_base_url, cfg.listen);
  return cfg;
}

// Ensuring here also saves the preference; only the pairing is left unwritten. The payload's base
// URL is replaced by the resolved public URL.
base::Result<bootstrap::BootstrapPayload> Controller::PrepareDevWatchBootstrap(
    const bootstrap::DevBootstrapRequest& request) {
  const DeveloperEnvironmentRequest req = RequestFromDevBootstrap(request);
  (void)EnsureDeveloperEnvironment(req);
  auto cfg = DevRuntimeStartConfig(req.base_url);
  if (cfg.err) return cfg.err;
  bootstrap::DevBootstrapRequest payload_request = request;
  payload_request.base_url = cfg.value.public_base_url;
  return bootstrap::BuildDevBootstrapPayload(payload_request, options_.sources);
}

Status Controller::WaitForCopy(const DeveloperEnvironmentRequest& request, Status status) {
  if (!deps_.environment) return status;
  const Config cfg = ConfigFor(request);
  // The deadline is fixed once. Each round sleeps copy_wait_interval and then observes within
  // observe_limit, so the total can pass copy_wait_limit by up to one round.
  const auto deadline = std::chrono::steady_clock::now() + options_.copy_wait_limit;
  // Only a script of ours that is coming up is worth the wait: without one
  // (it could not start, or another user's program holds the port) nothing
  // will answer.
  while (!(status.last_health && status.last_health->ok) && status.managed_by_desktop &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(options_.copy_wait_interval);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.observe_limit);
    status = deps_.environment->Observe(ctx, cfg);
    cancel();
  }
  return status;
}

// Each failure exits through fail, which clears the payload; after the first check, the installer
// status is read again first. The steps run in this order: select the device, require a serial,
// ensure and resolve the start config, build the payload, write its token into the dev slot of the
// backend config, restart and wait for the copy, start the tunnel, then let the installer open the
// link.
base::Result<bootstrap::BootstrapApplyResult> Controller::BootstrapDevWatchOnDevice(
    const bootstrap::DevBootstrapRequest& request, const std::string& serial) {
  bootstrap::BootstrapApplyResult result;
  auto fail = [&](const base::Error& err) {
    result.payload = {};
    return base::Result<bootstrap::BootstrapApplyResult>(result, err);
  };
  // A blank serial keeps the installer's current choice.
  if (!base::IsBlank(serial) && deps_.installer) deps_.installer->SelectDevice(serial);
  // Without a chosen watch nothing is ensured or written: the working "dev"
  // pairing would be replaced, then the send would fail.
  result.installer = InstallerStatus();
  if (base::IsBlank(result.installer.selected_serial)) return fail(base::Error::New(bootstrap::kNoTargetDeviceMessage));

  const DeveloperEnvironmentRequest req = RequestFromDevBootstrap(request);
  (void)EnsureDeveloperEnvironment(req);
  auto cfg = DevRuntimeStartConfig(req.base_url);
  if (cfg.err) {
    result.installer = InstallerStatus();
    return fail(cfg.err);
  }
  bootstrap::DevBootstrapRequest payload_request = request;
  payload_request.base_url = cfg.value.public_base_url;
  auto payload = bootstrap::BuildDevBootstrapPayload(payload_request, options_.sources);
  if (payload.err) {
    result.installer = InstallerStatus();
    return fail(payload.err);
  }
  // The stored token is the one inside the deep link, so the copy accepts the watch that receives
  // it.
  const std::string token = bootstrap::ExtractTokenFromBootstrap(payload.value.bootstrap_uri);
  if (auto written = store_.Persist(cfg.value.config_path, config::kSlotDev, token, payload.value.device_name); written.err) {
    result.installer = InstallerStatus();
    return fail(written.err);
  }

  // The copy reads its pairing at start: start it anew and wait until it answers.
  if (deps_.environment) (void)deps_.environment->Stop();
  DeveloperEnvironmentSnapshot snapshot = EnsureDeveloperEnvironment(req);
  snapshot.status = WaitForCopy(req, snapshot.status);

  // Started only when the request wants it and the tunnel is configured; the start result is
  // ignored.
  if (deps_.dev_tunnel && req.managed_tunnel_enabled && deps_.dev_tunnel->Status().configured) {
    (void)deps_.dev_tunnel->Start(ProcessContext(),
                                  config::DefaultPublicBaseURL(LoopbackListenForBaseURL(req.base_url)));
  }
  // Only an unhealthy answer fails; a status with no health recorded lets the delivery go on. The
  // message prefers the status message, then the health message, then a fixed text.
  if (snapshot.status.last_health && !snapshot.status.last_health->ok) {
    result.installer = InstallerStatus();
    return fail(base::Error::New(
        base::FirstNonBlank({snapshot.status.message, snapshot.status.last_health->message, "开发环境尚未就绪"})));
  }
  if (deps_.installer) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.installer_limit);
    result.installer = deps_.installer->StartBootstrap(ctx, payload.value.bootstrap_uri);
    cancel();
  }
  // A troubleshooting phase counts as failure and carries the installer's message.
  if (result.installer.phase == "troubleshooting") return fail(base::Error::New(result.installer.message));
  result.payload = payload.value;
  return result;
}

// Polls the developer service's health against cfg until it answers ok or dev_service_wait_limit
// passes; a timeout returns silently. It uses deps_.dev_service directly, which the caller checks
// first.
void Controller::WaitForDevService(const backend::StartConfig& cfg) {
  const auto deadline = std::chrono::steady_clock::now() + options_.dev_service_wait_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.observe_limit);
    auto health = deps_.dev_service->CheckHealthWithConfig(ctx, cfg);
    cancel();
    if (!health.err && health.value.ok) return;
    std::this_thread::sleep_for(options_.copy_wait_interval);
  }
}

// Clearing the dev slot comes first; if it fails, the current status returns with the error. When
// the environment is not running, a snapshot is all that follows.
base::Result<DeveloperEnvironmentSnapshot> Controller::ClearDeveloperPairing() {
  auto cleared = store_.Clear(config::kSlotDev);
  if (cleared.err) return {SnapshotOf(EnvironmentStatus()), cleared.err};
  const Status status = EnvironmentStatus();
  const DeveloperEnvironmentRequest req = DeveloperRequestFromStatus(status.running, status, deps_.repo_root);
  if (!status.running) return GetDeveloperEnvironmentSnapshot(req);

  // A running environment is stopped, then the developer service is restarted on the default port
  // through the pairing controller's restart rules, with the public URL moved to that port.
  if (deps_.environment) (void)deps_.environment->Stop();
  if (deps_.dev_service && deps_.pairing) {
    backend::StartConfig preferred;
    preferred.config_path = cleared.value.path;
    preferred.listen = "127.0.0.1:" + std::string(kDefaultPort);
    preferred.public_base_url =
        localservice::RewriteURLPort(cleared.value.config.EffectivePublicBaseURL(), kDefaultPort);
    preferred.pairing_slot = config::kSlotDev;
    const backend::StartConfig cfg = deps_.pairing->RestartConfigAfterChange(
        deps_.dev_service, kDefaultPort, cleared.value.path, config::kSlotDev, preferred, false);
    // The ensure below must find it answering, or it would start the
    // script, whose start clears the port the service was just given.
    if (!deps_.dev_service->RestartBackend(ProcessContext(), cfg)) WaitForDevService(cfg);
  }
  // The final ensure starts the copy again and saves the request, whose enabled flag came from
  // running.
  return EnsureDeveloperEnvironment(req);
}

}  // namespace larkspindle::devenv
