#include "desktop-app/internal/devenv/controller.h"

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::devenv {

Controller::Controller(Dependencies deps, Options options) : deps_(std::move(deps)), options_(options) {}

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
}

base::ContextPtr Controller::ProcessContext() const {
  return deps_.process_context ? deps_.process_context() : base::Context::Background();
}

Config Controller::ConfigFor(const DeveloperEnvironmentRequest& request) {
  Config cfg = DeveloperConfigFromRequest(request, deps_.repo_root);
  cfg.managed_tunnel_enabled =
      deps_.dev_tunnel && deps_.dev_tunnel->Status().configured && request.managed_tunnel_enabled;
  return cfg;
}

void Controller::ReconcileTunnel(const Status& status, const Config& cfg, bool stop_unwanted) {
  if (!deps_.dev_tunnel) return;
  if (!cfg.managed_tunnel_enabled || !base::EqualFold(cfg.mode, kWorkspaceMode)) {
    if (stop_unwanted) (void)deps_.dev_tunnel->Stop();
    return;
  }
  if (!ShouldEnsureDeveloperTunnel(cfg, status)) return;
  const std::string origin = config::DefaultPublicBaseURL(DevSidecarLoopbackListen(cfg.base_url));
  if (deps_.dev_tunnel->Start(ProcessContext(), origin)) return;
  // The tunnel keeps the result as its last health, which its status shows.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.tunnel_public_limit);
  (void)deps_.dev_tunnel->PublicHealth(ctx);
  cancel();
}

void Controller::PersistPreference(const DeveloperEnvironmentRequest& request, bool enabled) {
  const auto saved = DeveloperSettingsFromRequest(request, enabled, deps_.repo_root);
  (void)settings::UpdateDesktopSettings([&](settings::DesktopSettings& s) {
    s.developer_environment = saved;
    return base::Error{};
  });
}

std::vector<LogLine> Controller::CombinedLogs(long limit) {
  std::vector<LogLine> lines;
  if (deps_.environment) lines = deps_.environment->GetLogs(limit);
  std::vector<tunnel::LogLine> tunnel_lines;
  if (deps_.dev_tunnel) tunnel_lines = deps_.dev_tunnel->GetLogs(limit);
  return CombineDeveloperLogs(std::move(lines), tunnel_lines, limit);
}

DeveloperEnvironmentSnapshot Controller::SnapshotOf(const Status& status) {
  DeveloperEnvironmentSnapshot s;
  if (deps_.dev_tunnel) s.tunnel = deps_.dev_tunnel->Status();
  s.repositories = ListDeveloperRepositories();
  s.status = status;
  s.logs = CombinedLogs(kSnapshotLogLines);
  return s;
}

Status Controller::EnvironmentStatus() { return deps_.environment ? deps_.environment->GetStatus() : Status{}; }

DeveloperEnvironmentRequest Controller::RequestFromSettings(const settings::DeveloperEnvironmentSettings& saved) const {
  return DeveloperRequestFromSettings(saved, true, deps_.repo_root);
}

std::vector<Repository> Controller::ListDeveloperRepositories() { return DetectRepositories(deps_.repo_root); }

DeveloperEnvironmentSnapshot Controller::GetDeveloperEnvironmentSnapshot(const DeveloperEnvironmentRequest& request) {
  if (!deps_.environment) return SnapshotOf(Status{});
  DeveloperEnvironmentRequest merged = request;
  if (auto saved = settings::LoadDesktopSettings(); !saved.err) {
    merged = SnapshotRequestWithSavedPreferences(merged, saved.value.developer_environment);
  }
  const Config cfg = ConfigFor(merged);
  auto [ctx, cancel] = base::Context::WithTimeout(ProcessContext(), options_.observe_limit);
  const Status status = deps_.environment->Observe(ctx, cfg);
  cancel();
  ReconcileTunnel(status, cfg, false);
  return SnapshotOf(status);
}

DeveloperEnvironmentSnapshot Controller::EnsureDeveloperEnvironment(const DeveloperEnvironmentRequest& request) {
  if (!deps_.environment) return SnapshotOf(Status{});
  const Config cfg = ConfigFor(request);
  const Status status = deps_.environment->Ensure(ProcessContext(), cfg);
  ReconcileTunnel(status, cfg, true);
  PersistPreference(request, cfg.enabled);
  return SnapshotOf(status);
}

DeveloperEnvironmentSnapshot Controller::StopDeveloperEnvironment() {
  if (deps_.environment) (void)deps_.environment->Stop();
  if (deps_.dev_service) (void)deps_.dev_service->StopBackend();
  if (deps_.dev_tunnel) (void)deps_.dev_tunnel->Stop();
  const Status status = EnvironmentStatus();
  PersistPreference(DeveloperRequestFromStatus(false, status, deps_.repo_root), false);
  return SnapshotOf(status);
}

base::Result<DeveloperEnvironmentSnapshot> Controller::RedeemDeveloperTunnelCode(const std::string& code) {
  base::Error err;
  if (deps_.dev_tunnel) {
    auto [ctx, cancel] = base::Context::WithTimeout(ProcessContext(), options_.redeem_limit);
    err = deps_.dev_tunnel->Redeem(ctx, code, deps_.desktop_version).err;
    cancel();
  } else {
    err = base::Error::New("开发环境托管隧道不可用");
  }
  const Status status = EnvironmentStatus();
  return {SnapshotOf(status), err};
}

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

std::string Controller::OpenPath(const std::string& path) {
  if (path.empty()) return "目标路径为空";
  if (!deps_.opener || deps_.opener->Open(path)) return "打开目录失败";
  return "";
}

std::string Controller::OpenDeveloperLogFile() {
  if (!deps_.environment) return "未找到开发环境日志";
  return OpenPath(deps_.environment->LogPath());
}

std::string Controller::OpenDeveloperEnvFile(const std::string& repo_path) {
  const std::string file = EnvFilePath(FirstNonBlank({repo_path, deps_.repo_root}));
  if (base::IsBlank(file)) return "未找到 .env.development";
  return OpenPath(file);
}

}  // namespace larkspindle::devenv
