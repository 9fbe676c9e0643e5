// The dashboard's combined picture and the two small service calls beside it.

#include "desktop-app/app.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/road.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::desktop {

namespace {
// The newest lines of the service log the page is given.
constexpr long kBackendLogLimit = 120;
}  // namespace

std::string desktopVersionLabelOf(std::string_view version) {
  const std::string v(version);
  if (base::HasPrefix(v, "v") || base::HasPrefix(v, "dev")) return v;
  return "v" + v;
}

std::string desktopVersionLabel() { return desktopVersionLabelOf(desktopVersion()); }

Snapshot App::GetSnapshot() {
  backend::DesktopStatus status = backend_manager_->Status();
  if (status.running) {
    // A fresh last health: the supervisor keeps the check's result.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.healthLimit);
    (void)backend_manager_->CheckHealth(ctx);
    cancel();
    status = backend_manager_->Status();
  }
  Snapshot s;
  s.product_version = desktopVersionLabel();
  s.system = CurrentSystemSnapshot();
  s.codex = codex_detector_.Inspect();
  s.backend = std::move(status);
  s.tunnel = tunnel_manager_->Status();
  // Which mode the service was started in is not tracked here.
  s.access_mode = "unconfigured";
  s.network_context = network::DetectContext();
  s.actions = DefaultActionCards();
  s.generated_at = base::FormatRFC3339Local(std::chrono::system_clock::now());
  return s;
}

health::HealthStatus App::CheckHealth() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.healthLimit);
  auto checked = backend_manager_->CheckHealth(ctx);
  cancel();
  return checked.value;
}

std::vector<backend::LogLine> App::GetBackendLogs() { return backend_manager_->GetBackendLogs(kBackendLogLimit); }

}  // namespace larkspindle::desktop
