// The rules of rules.h that judge health answers; the listen and address
// rules are in rules.cpp, which the first stage links without these.

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "desktop-app/internal/localservice/rules.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::localservice {

// An answer counts as the service's own only with at least one build field and at least one of
// listen or public base URL. For example, a reply with a version but no listen or base URL fails.
bool LooksLikeServiceHealth(const health::HealthStatus& h) {
  const bool build = !base::IsBlank(h.build.version) || !base::IsBlank(h.build.commit) || !base::IsBlank(h.build.built_at);
  const bool configured = !base::IsBlank(h.config.listen) || !base::IsBlank(h.config.public_base_url);
  return build && configured;
}

// Other modes only get the plan's endpoint. In public-URL mode the branches are tried in order: no
// reply at all (code 0, not ok, blank message) comes before the shape check, and no-auth turns
// even an ok answer into a failure.
health::HealthStatus ConstrainHealth(const StartPlan& plan, health::HealthStatus h) {
  h.endpoint = plan.health_endpoint;
  if (plan.mode != network::Mode::kPublicURL) return h;
  if (h.http_code == 0 && !h.ok && base::IsBlank(h.message)) {
    h.message = "无法访问自定义公网 URL 的 /healthz";
  } else if (!LooksLikeServiceHealth(h)) {
    h.ok = false;
    h.message = "自定义公网 URL 的 /healthz 不是 LarkSpindle 响应，请检查反向代理目标是否正确";
  } else if (h.config.no_auth) {
    h.ok = false;
    h.message = "自定义公网 URL 对应的 LarkSpindle 后端启用了 no-auth。公开发布路径不允许这样配置";
  } else if (!h.ok) {
    // A nonzero HTTP code replaces any message; without one, the check's own message is kept
    // unless it is blank.
    if (h.http_code > 0) {
      h.message = fmt::format("自定义公网 URL 的 /healthz 返回 HTTP {}", h.http_code);
    } else if (base::IsBlank(h.message)) {
      h.message = "自定义公网 URL 的 /healthz 校验失败";
    }
  } else {
    h.message = "已验证自定义公网 URL 的 /healthz，并确认目标为 LarkSpindle";
  }
  return h;
}

backend::DesktopStatus RefusedStatus(const StartPlan& plan, const std::string& message) {
  health::HealthStatus h;
  h.message = message;
  // Passing the message through ConstrainHealth gives the last-health record the plan's endpoint.
  // In public-URL mode its message may be rewritten, while the status fields keep the caller's
  // text.
  h = ConstrainHealth(plan, std::move(h));

  backend::DesktopStatus s;
  s.state = "error";
  s.message = message;
  s.friendly_error = message;
  s.health_probe_path = h.endpoint;
  // "~" stands for the home directory only at a path boundary.
  s.config_path_label = config::TrimHomePath(plan.config.config_path);
  s.configured_listen = plan.config.listen;
  s.configured_public_base_url = plan.config.public_base_url;
  s.last_health = std::make_shared<const health::HealthStatus>(std::move(h));
  return s;
}

// Polls until an ok answer or the deadline, giving each try its own try_limit timeout. A limit of
// zero or less returns a default-constructed status without any try.
health::HealthStatus WaitForHealth(const LocalHealthCheck& check, const backend::StartConfig& cfg,
                                   std::chrono::nanoseconds limit, std::chrono::milliseconds try_limit,
                                   std::chrono::milliseconds interval) {
  health::HealthStatus last;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), try_limit);
    last = check(ctx, cfg);
    cancel();
    if (last.ok) return last;
    // The sleep follows every failed try, even the last, so the return can come after the
    // deadline.
    std::this_thread::sleep_for(interval);
  }
  return last;
}

}  // namespace larkspindle::localservice
