/*
 * Builds the dashboard's picture. GetSnapshot reads the service status, runs a fresh health check
 * when the service is running and reads the status again, then adds the version label, machine
 * facts, codex status, tunnel status, network context, fixed cards and a local timestamp. A
 * start-up step and EnsureRuntimeDependencies start preparing the runtime resources. Bind exposes
 * both methods to the page through shared_from_this, so the dashboard must be owned by a
 * shared_ptr before AddSteps or Bind is called.
 */
#include "desktop-app/internal/localservice/snapshot.h"

#include <utility>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/platform.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::localservice {

std::string VersionLabel(std::string_view version) {
  const std::string v(version);
  // For example "0.2.0" becomes "v0.2.0", while any text starting with "dev" is returned as given.
  if (base::HasPrefix(v, "v") || base::HasPrefix(v, "dev")) return v;
  return "v" + v;
}

SystemSnapshot CurrentSystemSnapshot() {
  SystemSnapshot s;
  s.platform = std::string(settings::kPlatformOS);
  s.architecture = std::string(settings::kPlatformArch);
#if defined(__clang__)
  s.toolchain_version = std::string("clang ") + __clang_version__;
#else
  s.toolchain_version = std::string("gcc ") + __VERSION__;
#endif
  // A directory that cannot be found leaves its field empty; a found one is shown through
  // HomeLabel.
  if (auto dir = settings::ConfigDir(); dir.ok()) s.desktop_config_dir = settings::HomeLabel(dir.value);
  if (auto dir = settings::DiagnosticsDir(); dir.ok()) s.diagnostics_dir = settings::HomeLabel(dir.value);
  return s;
}

std::vector<ActionCard> DefaultActionCards() {
  return {
      {"install-watch", "开始安装手表 App", "进入安装向导，后续接入无线 ADB 配对、安装与 bootstrap。", true},
      {"start-backend", "启动本机服务", "尝试定位 bundled sidecar 或开发模式二进制，并启动本机服务。", false},
      {"access-mode", "配置访问方式", "支持局域网模式、自定义公网 URL 与 LarkSpindle 托管隧道。", false},
      {"logs", "打开日志", "查看脱敏后的 Desktop 与 sidecar 日志摘要。", false},
  };
}

Dashboard::Dashboard(Dependencies deps, Options options) : deps_(std::move(deps)), options_(std::move(options)) {}

void Dashboard::AddSteps(lifecycle::Steps& steps) {
  // A weak reference, so the start-up step neither keeps the dashboard alive nor runs on one that
  // has gone.
  std::weak_ptr<Dashboard> self = weak_from_this();
  steps.OnStartup("prepare runtime resources", [self](const lifecycle::StartupState&) {
    if (auto d = self.lock()) d->deps_.runtime->StartEnsureAll();
  });
}

void Dashboard::Bind(lifecycle::MethodBinder& binder) {
  binder.Bind("GetSnapshot", shared_from_this(), &Dashboard::GetSnapshot);
  binder.Bind("EnsureRuntimeDependencies", shared_from_this(), &Dashboard::EnsureRuntimeDependencies);
}

Snapshot Dashboard::GetSnapshot() {
  backend::DesktopStatus status = deps_.service->Status();
  if (status.running) {
    // A fresh last health: the supervisor keeps the check's result.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.health_limit);
    (void)deps_.service->CheckHealth(ctx);
    cancel();
    status = deps_.service->Status();
  }
  Snapshot s;
  s.product_version = VersionLabel(deps_.desktop_version);
  s.system = CurrentSystemSnapshot();
  s.codex = codex_detector_.Inspect();
  s.backend = std::move(status);
  s.tunnel = deps_.tunnel->Status();
  // Which mode the service was started in is not tracked here.
  s.access_mode = "unconfigured";
  // A test can supply detect_network; when it is empty, network::DetectContext is used.
  s.network_context = options_.detect_network ? options_.detect_network() : network::DetectContext();
  s.actions = DefaultActionCards();
  s.generated_at = base::FormatRFC3339Local(std::chrono::system_clock::now());
  return s;
}

Snapshot Dashboard::EnsureRuntimeDependencies() {
  // Starts the preparation without waiting for it, so the picture returned may still show the
  // resources as unprepared.
  deps_.runtime->StartEnsureAll();
  return GetSnapshot();
}

}  // namespace larkspindle::localservice
