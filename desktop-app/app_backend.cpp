// Start, restart, stop and health of the regular local service per access
// mode, the managed tunnel's redemption, the runtime resources, and the
// bound operations of this road.

#include <thread>

#include "desktop-app/app.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/road.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

#include <fmt/format.h>

namespace larkspindle::desktop {

namespace {

// Wraps the status in the shared const form that DesktopStatus::last_health holds.
std::shared_ptr<const health::HealthStatus> Share(health::HealthStatus h) {
  return std::make_shared<const health::HealthStatus>(std::move(h));
}

}  // namespace

// ---- Health rules of a mode --------------------------------------------------

std::string deriveHealthEndpointFromConfig(const backend::StartConfig& cfg) {
  // A blank listen address uses kDefaultListen; for example, a listen address of L gives the
  // default base URL of L followed by "/healthz".
  std::string listen = base::TrimSpace(cfg.listen);
  if (listen.empty()) listen = kDefaultListen;
  return config::DefaultPublicBaseURL(listen) + "/healthz";
}

// Public URL and managed beta modes probe their public base, and an empty base gives an empty
// endpoint. Other modes probe the local listen address.
std::string healthEndpointForMode(const backend::StartConfig& cfg, const BackendRequest& req) {
  const network::Mode mode = network::NormalizeMode(req.mode);
  if (mode == network::kModePublicURL || mode == network::kModeManagedBeta) {
    const std::string base = base::TrimSpace(cfg.public_base_url);
    if (base.empty()) return "";
    return base::TrimRight(base, "/") + "/healthz";
  }
  return deriveHealthEndpointFromConfig(cfg);
}

// A response counts as the program's own only when it carries some build field and some config
// field. A proxy that answers with an unrelated body fails this check.
bool looksLikeLarkSpindleHealth(const health::HealthStatus& h) {
  const bool build = !base::IsBlank(h.build.version) || !base::IsBlank(h.build.commit) || !base::IsBlank(h.build.built_at);
  const bool configured = !base::IsBlank(h.config.listen) || !base::IsBlank(h.config.public_base_url);
  return build && configured;
}

// The endpoint is always reset to the mode's endpoint, but only public URL mode has its verdict
// and message rewritten. The checks run in order: unreachable with no message, not the program,
// no-auth, failed, then verified. No-auth forces a failure even when the probe itself succeeded.
health::HealthStatus constrainedHealthStatus(const backend::StartConfig& cfg, const BackendRequest& req,
                                              health::HealthStatus h) {
  h.endpoint = healthEndpointForMode(cfg, req);
  if (network::NormalizeMode(req.mode) != network::kModePublicURL) return h;
  // A failure with no HTTP code and no message is taken to mean the URL could not be reached.
  if (h.http_code == 0 && !h.ok && base::IsBlank(h.message)) {
    h.message = "无法访问自定义公网 URL 的 /healthz";
  } else if (!looksLikeLarkSpindleHealth(h)) {
    h.ok = false;
    h.message = "自定义公网 URL 的 /healthz 不是 LarkSpindle 响应，请检查反向代理目标是否正确";
  } else if (h.config.no_auth) {
    h.ok = false;
    h.message = "自定义公网 URL 对应的 LarkSpindle 后端启用了 no-auth。公开发布路径不允许这样配置";
  } else if (!h.ok) {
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

// Polls until a check succeeds or the deadline passes. Each try has its own tryLimit timeout, and
// the loop sleeps for interval after each failure. At the deadline it returns the last failed
// status. A try started just before the deadline can run past it by up to tryLimit. A zero limit
// makes no try at all.
health::HealthStatus waitForBackendHealthWithManager(const std::shared_ptr<backend::Manager>& manager,
                                                      const backend::StartConfig& cfg, std::chrono::nanoseconds limit,
                                                      std::chrono::milliseconds tryLimit,
                                                      std::chrono::milliseconds interval) {
  health::HealthStatus last;
  // Without a manager it returns at once with a message and makes no probe.
  if (!manager) {
    last.message = "本机服务管理器不可用";
    return last;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), tryLimit);
    last = manager->CheckHealthWithConfig(ctx, cfg).value;
    cancel();
    if (last.ok) return last;
    std::this_thread::sleep_for(interval);
  }
  return last;
}

// ---- Operations --------------------------------------------------------------

health::HealthStatus App::waitForBackendHealth(const backend::StartConfig& cfg, std::chrono::nanoseconds limit) {
  return waitForBackendHealthWithManager(backend_manager_, cfg, limit, road_.healthLimit, road_.backendWaitInterval);
}

// Only a running service can need a restart; a stopped one just gets started. The wanted config is
// normalized first, so its blank fields compare as their defaults.
bool App::backendNeedsRestart(const backend::StartConfig& wanted) {
  const backend::StartConfig cfg = normalizeDesktopStartConfig(wanted);
  const backend::DesktopStatus st = backend_manager_->Status();
  if (!st.running) return false;
  return base::TrimSpace(st.configured_listen) != cfg.listen ||
         config::NormalizePublicBaseURL(st.configured_public_base_url) != cfg.public_base_url ||
         base::TrimSpace(st.configured_pairing_slot) != base::TrimSpace(cfg.pairing_slot) ||
         base::TrimSpace(st.configured_widget_listen) != base::TrimSpace(cfg.widget_listen);
}

// Modes other than managed beta make one check under healthLimit through checkHealthWithRequest,
// which rebuilds and validates the config from the request again. Managed beta waits for the local
// service, starts the tunnel, then probes the public side.
health::HealthStatus App::postStartHealthCheck(const backend::StartConfig& cfg, const BackendRequest& req) {
  const network::Mode mode = network::NormalizeMode(req.mode);
  if (mode != network::kModeManagedBeta) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.healthLimit);
    health::HealthStatus h = checkHealthWithRequest(ctx, req);
    cancel();
    return h;
  }
  health::HealthStatus local = waitForBackendHealth(cfg, road_.backendWaitLimit);
  if (!local.ok) {
    local.message = kLocalNotReadyMessage;
    return local;
  }
  // The tunnel is pointed at the base URL of the local listen address, not at the public base URL.
  if (base::Error err = tunnel_manager_->Start(processContext(), config::DefaultPublicBaseURL(cfg.listen))) {
    local.message = "启动托管隧道失败: " + err.message();
    return local;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.tunnelPublicLimit);
  auto pub = tunnel_manager_->PublicHealth(ctx);
  cancel();
  // If the public probe returns an error, the local status is reported instead.
  return pub.ok() ? pub.value : local;
}

// A request that fails validation gives a failed health status carrying the error message, and no
// probe is made. In managed beta, checking health can itself restart an unhealthy local service
// and start the tunnel.
health::HealthStatus App::checkHealthWithRequest(const base::ContextPtr& ctx, const BackendRequest& req) {
  const backend::StartConfig cfg = startConfigFromRequest(req);
  const network::Mode mode = network::NormalizeMode(req.mode);
  if (base::Error err = validateRequest(req)) {
    health::HealthStatus h;
    h.message = err.message();
    h.endpoint = healthEndpointForMode(cfg, req);
    return constrainedHealthStatus(cfg, req, std::move(h));
  }
  if (mode == network::kModeManagedBeta) {
    health::HealthStatus local = backend_manager_->CheckHealthWithConfig(ctx, cfg).value;
    if (!local.ok) {
      (void)backend_manager_->RestartBackend(processContext(), cfg);
      local = waitForBackendHealth(cfg, road_.backendWaitLimit);
      if (!local.ok) {
        local.message = kLocalNotReadyMessage;
        return local;
      }
    }
    if (base::Error err = tunnel_manager_->Start(processContext(), config::DefaultPublicBaseURL(cfg.listen))) {
      local.message = "启动托管隧道失败: " + err.message();
      return local;
    }
    return tunnel_manager_->PublicHealth(ctx).value;
  }
  if (mode == network::kModePublicURL) {
    // A prober set on the road replaces the default public probe.
    const PublicHealthProber& probe =
        road_.probe_public_health ? road_.probe_public_health : PublicHealthProber(health::ProbePublicHealth);
    return constrainedHealthStatus(cfg, req, probe(ctx, cfg.public_base_url, kCustomURLLabel).value);
  }
  return constrainedHealthStatus(cfg, req, backend_manager_->CheckHealthWithConfig(ctx, cfg).value);
}

health::HealthStatus App::CheckHealthWithRequest(const BackendRequest& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.healthLimit);
  health::HealthStatus h = checkHealthWithRequest(ctx, req);
  cancel();
  return h;
}

namespace {

// Steps 6 to 10 of a start or restart with a request.
backend::DesktopStatus FinishWithHealth(backend::DesktopStatus st, const health::HealthStatus& health,
                                        const network::Mode& mode) {
  // Managed beta keeps the manager's state even when health failed. Other modes mark the status as
  // "error" and use the health message.
  st.last_health = Share(health);
  if (!health.ok && mode != network::kModeManagedBeta) {
    st.state = "error";
    st.message = health.message;
    st.friendly_error = health.message;
  }
  return st;
}

}  // namespace

backend::DesktopStatus App::StartBackendWithRequest(const BackendRequest& req) {
  const backend::StartConfig cfg = startConfigFromRequest(req);
  if (base::Error err = validateRequest(req)) return invalidBackendStatus(cfg, req, err.message());
  const network::Mode mode = network::NormalizeMode(req.mode);
  // Leaving managed beta stops the tunnel before the service changes. Managed beta keeps its
  // tunnel, which postStartHealthCheck starts again.
  if (mode != network::kModeManagedBeta) (void)tunnel_manager_->Stop();
  // The service is restarted only when it runs with a different config; otherwise StartBackend is
  // used. Errors from both calls are ignored, and the outcome shows through Status and the health
  // check.
  if (backendNeedsRestart(cfg)) {
    (void)backend_manager_->RestartBackend(processContext(), cfg);
  } else {
    (void)backend_manager_->StartBackend(processContext(), cfg);
  }
  // To come: the widget helper follows the service (widget manager).
  const health::HealthStatus health = postStartHealthCheck(cfg, req);
  return FinishWithHealth(backend_manager_->Status(), health, mode);
}

// A restart always stops the tunnel, even in managed beta; for that mode, postStartHealthCheck
// starts it again.
backend::DesktopStatus App::RestartBackendWithRequest(const BackendRequest& req) {
  const backend::StartConfig cfg = startConfigFromRequest(req);
  if (base::Error err = validateRequest(req)) return invalidBackendStatus(cfg, req, err.message());
  const network::Mode mode = network::NormalizeMode(req.mode);
  (void)tunnel_manager_->Stop();
  (void)backend_manager_->RestartBackend(processContext(), cfg);
  // To come: the widget helper follows the service (widget manager).
  const health::HealthStatus health = postStartHealthCheck(cfg, req);
  return FinishWithHealth(backend_manager_->Status(), health, mode);
}

// Uses the default LAN config. The health check's result is discarded, and the status is read
// after it.
backend::DesktopStatus App::StartBackend() {
  (void)backend_manager_->StartBackend(processContext(), backendStartConfig());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.healthLimit);
  (void)backend_manager_->CheckHealth(ctx);
  cancel();
  // To come: the widget helper follows the service (widget manager).
  return backend_manager_->Status();
}

backend::DesktopStatus App::RestartBackend() {
  (void)backend_manager_->RestartBackend(processContext(), backendStartConfig());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.healthLimit);
  (void)backend_manager_->CheckHealth(ctx);
  cancel();
  // To come: the widget helper follows the service (widget manager).
  return backend_manager_->Status();
}

// The tunnel is stopped first, then the service. Errors from both are ignored, and the returned
// status reports the outcome.
backend::DesktopStatus App::StopBackend() {
  // To come: stop following the widget endpoint and stop the widget helper
  // (widget manager).
  (void)tunnel_manager_->Stop();
  (void)backend_manager_->StopBackend();
  return backend_manager_->Status();
}

// Redeems the code under redeemLimit, passing the program's version. On error it returns an empty
// snapshot with that error; on success it returns a fresh snapshot.
base::Result<Snapshot> App::RedeemManagedTunnelCode(const std::string& code) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), road_.redeemLimit);
  auto redeemed = tunnel_manager_->Redeem(ctx, code, desktopVersion());
  cancel();
  if (redeemed.err) return {Snapshot{}, redeemed.err};
  return GetSnapshot();
}

// Without a runtime manager, only the snapshot is returned.
Snapshot App::EnsureRuntimeDependencies() {
  if (runtime_manager_) runtime_manager_->StartEnsureAll();
  return GetSnapshot();
}

// ---- Bound operations ----------------------------------------------------------

namespace {

using shell::CallArgs;

// Argument 0 must be an object of the named type; a read error is returned in place of a request.
base::Result<BackendRequest> RequestArg(const base::Json& args) {
  CallArgs in(args);
  BackendRequest req;
  in.Object(0, "main.BackendRequest", [&](base::JsonObjectReader& r) { ReadBackendRequest(r, req); });
  if (in.err()) return in.err();
  return req;
}

base::Json LogsToJson(const std::vector<backend::LogLine>& lines) { return base::ToJson(lines, base::Empty::kNull); }

}  // namespace

// Each name is wrapped so that a call locks a weak pointer, and the registry never keeps App
// alive. Once App is gone, a call returns an error instead of reaching a destroyed object.
void App::RegisterRoad(shell::MethodRegistry& registry) {
  // The object lives as long as the program; calls hold it by shared_ptr.
  std::weak_ptr<App> weak = weak_from_this();
  auto bind = [&registry, weak](std::string name, std::function<base::Result<base::Json>(App&, const base::Json&)> fn) {
    registry.Register(std::move(name), [weak, fn = std::move(fn)](const base::Json& args) -> base::Result<base::Json> {
      std::shared_ptr<App> app = weak.lock();
      if (!app) return base::Error::New("application is shutting down");
      return fn(*app, args);
    });
  };
  bind("GetSnapshot", [](App& a, const base::Json&) -> base::Result<base::Json> { return ToJson(a.GetSnapshot()); });
  bind("CheckHealth",
       [](App& a, const base::Json&) -> base::Result<base::Json> { return health::ToJson(a.CheckHealth()); });
  bind("GetBackendLogs",
       [](App& a, const base::Json&) -> base::Result<base::Json> { return LogsToJson(a.GetBackendLogs()); });
  bind("StartBackend",
       [](App& a, const base::Json&) -> base::Result<base::Json> { return backend::ToJson(a.StartBackend()); });
  bind("RestartBackend",
       [](App& a, const base::Json&) -> base::Result<base::Json> { return backend::ToJson(a.RestartBackend()); });
  bind("StopBackend",
       [](App& a, const base::Json&) -> base::Result<base::Json> { return backend::ToJson(a.StopBackend()); });
  // The request methods return the argument error before doing anything when argument 0 cannot be
  // read.
  bind("StartBackendWithRequest", [](App& a, const base::Json& args) -> base::Result<base::Json> {
    auto req = RequestArg(args);
    if (req.err) return req.err;
    return backend::ToJson(a.StartBackendWithRequest(req.value));
  });
  bind("RestartBackendWithRequest", [](App& a, const base::Json& args) -> base::Result<base::Json> {
    auto req = RequestArg(args);
    if (req.err) return req.err;
    return backend::ToJson(a.RestartBackendWithRequest(req.value));
  });
  bind("CheckHealthWithRequest", [](App& a, const base::Json& args) -> base::Result<base::Json> {
    auto req = RequestArg(args);
    if (req.err) return req.err;
    return health::ToJson(a.CheckHealthWithRequest(req.value));
  });
  // The code is read as a string from argument 0; a read error stops the call before any
  // redemption.
  bind("RedeemManagedTunnelCode", [](App& a, const base::Json& args) -> base::Result<base::Json> {
    CallArgs in(args);
    const std::string code = in.String(0);
    if (in.err()) return in.err();
    auto snap = a.RedeemManagedTunnelCode(code);
    if (snap.err) return snap.err;
    return ToJson(snap.value);
  });
  bind("EnsureRuntimeDependencies", [](App& a, const base::Json&) -> base::Result<base::Json> {
    return ToJson(a.EnsureRuntimeDependencies());
  });
}

}  // namespace larkspindle::desktop
