/*
 * Drives the regular local service: Plan works out each request once, passing PlanStart the
 * widget's listen address, the supervisor's status and a tunnel status read only on demand. Starts
 * and restarts go to the supervisor under the host's process context, and the widget then follows
 * the new endpoint. CheckAfterStart runs the check of the plan's mode, and Finish folds its record
 * into the returned status. The first stage's early start sits under early_mu_ and is taken at
 * most once. Steps hold the controller weakly and bindings strongly, so a shared_ptr must own it
 * first.
 */
#include "desktop-app/internal/localservice/controller.h"

#include <optional>
#include <string>
#include <utility>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"

namespace larkspindle::localservice {

namespace {

// The newest lines of the service log the page is given.
constexpr long kBackendLogLimit = 120;

// The local record of a service whose tunnel did not start: not OK (the
// tunnel is what the mode checks), with the start's message.
health::HealthStatus TunnelNotStarted(health::HealthStatus local, const base::Error& err) {
  local.ok = false;
  local.message = err.message();
  return local;
}

}  // namespace

// early_start_ is copied from the member deps_, not the moved-from parameter; this works only
// because deps_ is declared, and so initialized, before early_start_.
Controller::Controller(Dependencies deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)), early_start_(deps_.early_start) {}

// Swapping in nullopt under the lock hands the early start to exactly one caller, so the startup
// step and DiscardEarlyStart never both get it.
std::optional<backend::EarlyStart> Controller::TakeEarlyStart() {
  std::lock_guard lock(early_mu_);
  return std::exchange(early_start_, std::nullopt);
}

void Controller::DiscardEarlyStart() {
  if (std::optional<backend::EarlyStart> early = TakeEarlyStart()) backend::EndEarlyStart(*early);
}

void Controller::AddSteps(lifecycle::Steps& steps) {
  std::weak_ptr<Controller> self = weak_from_this();
  // Automatic start: the "lan" configuration, no validation, no tunnel stop
  // and no health check. A failure shows in the supervisor's status. A
  // service the first stage started before this program loaded is taken
  // over instead.
  steps.OnStartup("start local service", [self](const lifecycle::StartupState& state) {
    auto c = self.lock();
    // With automatic start off, the early start is left in place for DiscardEarlyStart.
    if (!c || !state.settings.auto_start_backend) return;
    bool done = false;
    if (std::optional<backend::EarlyStart> early = c->TakeEarlyStart()) {
      // A bound call may have been quicker (the service it started stands),
      // or the child is not ours after all: then the plain start below.
      // A stop of the user's that came first ends it too and starts nothing.
      base::Error err = c->deps_.service->AdoptBackend(state.process_ctx, *early);
      const bool held = base::Is(err, backend::ErrStoppedByUser);
      if (held || base::Is(err, backend::ErrAlreadyRunning)) backend::EndEarlyStart(*early);
      // No error means adopted and done. ErrStoppedByUser ends the early start and counts as done,
      // so nothing starts. ErrAlreadyRunning ends it but leaves done false, so the plain start
      // below meets the running service. Any other error leaves it unended and falls to the plain
      // start.
      done = !err || held;
    }
    // The default request plans the "lan" configuration; the start's own result is ignored.
    if (!done) (void)c->deps_.service->StartBackend(state.process_ctx, c->Plan(BackendStartRequest()).config);
    c->FollowWidget();
  });
  steps.OnShutdown("stop managed tunnel", [self] {
    if (auto c = self.lock()) (void)c->deps_.tunnel->Stop();
  });
  steps.OnShutdown("stop local service", [self] {
    if (auto c = self.lock()) (void)c->deps_.service->StopBackend();
  });
}

// Starts, restarts and the tunnel start run under this context, while health checks build their
// own Background contexts with timeouts.
base::ContextPtr Controller::ProcessContext() const {
  return deps_.host ? deps_.host->ProcessContext() : base::Context::Background();
}

void Controller::Bind(lifecycle::MethodBinder& binder) {
  // shared_from_this throws unless a shared_ptr already owns the controller; every binding then
  // keeps it alive.
  auto self = shared_from_this();
  binder.Bind("CheckHealth", self, &Controller::CheckHealth);
  binder.Bind("GetBackendLogs", self, &Controller::GetBackendLogs);
  binder.Bind("StartBackend", self, &Controller::StartBackend);
  binder.Bind("RestartBackend", self, &Controller::RestartBackend);
  binder.Bind("StopBackend", self, &Controller::StopBackend);
  binder.Bind("StartBackendWithRequest", self, &Controller::StartBackendWithRequest);
  binder.Bind("RestartBackendWithRequest", self, &Controller::RestartBackendWithRequest);
  binder.Bind("CheckHealthWithRequest", self, &Controller::CheckHealthWithRequest);
  binder.Bind("RedeemManagedTunnelCode", self, &Controller::RedeemManagedTunnelCode);
  binder.Bind("ResetBackendConfig", self, &Controller::ResetBackendConfig);
  binder.Bind("RevokeManagedTunnel", self, &Controller::RevokeManagedTunnel);
}

void Controller::FollowWidget() const {
  if (deps_.widget) deps_.widget->FollowEndpoint();
}

StartPlan Controller::Plan(const BackendRequest& request) {
  // The tunnel status is passed as a callback on a weak pointer: it is read only when PlanStart
  // asks, and it gives a default Status once the tunnel manager is gone.
  std::weak_ptr<tunnel::Manager> tunnel = deps_.tunnel;
  return PlanStart(request, PlanInputs{
                                .widget_listen = deps_.widget ? deps_.widget->WidgetListenAddress() : "",
                                .running = deps_.service->Status(),
                                .tunnel = [tunnel] {
                                  auto t = tunnel.lock();
                                  return t ? t->Status() : tunnel::Status{};
                                },
                                .detect_network = options_.detect_network,
                            });
}

// Another program on the port may answer /healthz as well: only the service
// this controller started counts (the supervisor's own check).
health::HealthStatus Controller::CheckLocal(const base::ContextPtr& ctx, const backend::StartConfig& cfg) {
  if (options_.check_local_health) return options_.check_local_health(ctx, cfg);
  return deps_.service->CheckOwnHealthWithConfig(ctx, cfg).value;
}

health::HealthStatus Controller::WaitForLocal(const backend::StartConfig& cfg) {
  // Retries CheckLocal within the Options limits, by default 12000 ms in all, 1500 ms per try and
  // 300 ms between tries.
  return WaitForHealth([this](const base::ContextPtr& ctx, const backend::StartConfig& c) { return CheckLocal(ctx, c); },
                       cfg, options_.backend_wait_limit, options_.health_limit, options_.backend_wait_interval);
}

base::Error Controller::StartTunnelToward(const backend::StartConfig& cfg) {
  // The tunnel points at the default public base URL of cfg.listen; on failure, the tunnel-start
  // failure text is prefixed to the error so the health record shows why.
  if (base::Error err = deps_.tunnel->Start(ProcessContext(), config::DefaultPublicBaseURL(cfg.listen))) {
    return base::Error::New("启动托管隧道失败: " + err.message());
  }
  return {};
}

backend::StartConfig Controller::AtRunningAddress(backend::StartConfig cfg) {
  const backend::DesktopStatus running = deps_.service->Status();
  const std::string listen = base::TrimSpace(running.configured_listen);
  if (!running.running || listen.empty() || listen == cfg.listen) return cfg;
  cfg.listen = listen;
  cfg.public_base_url = RewriteConfiguredPublicBaseURL(cfg.public_base_url, listen);
  return cfg;
}

health::HealthStatus Controller::CheckPlan(const base::ContextPtr& ctx, const StartPlan& plan) {
  switch (plan.mode) {
    case network::Mode::kManagedBeta: {
      const backend::StartConfig cfg = AtRunningAddress(plan.config);
      health::HealthStatus local = CheckLocal(ctx, cfg);
      if (!local.ok) {
        // The restart carries the plan's starter, so an automatic request runs into the user's
        // stop and returns that message instead of restarting.
        if (base::Is(deps_.service->RestartBackend(ProcessContext(), cfg, plan.starter),
                     backend::ErrStoppedByUser)) {
          local.message = backend::kMsgStoppedByUser;
          return local;
        }
        // The restarted service announces a new widget endpoint.
        FollowWidget();
        local = WaitForLocal(cfg);
        if (!local.ok) {
          local.message = kLocalNotReadyMessage;
          return local;
        }
      }
      // The tunnel starts only after the local service has answered; its public check under ctx,
      // OK or not, is the verdict.
      if (base::Error err = StartTunnelToward(cfg)) return TunnelNotStarted(std::move(local), err);
      return deps_.tunnel->PublicHealth(ctx).value;
    }
    case network::Mode::kPublicURL: {
      const health::PublicHealthProber& probe = options_.probe_public_health
                                                    ? options_.probe_public_health
                                                    : health::PublicHealthProber(health::ProbePublicHealth);
      return ConstrainHealth(plan, probe(ctx, plan.config.public_base_url, kCustomURLLabel).value);
    }
    // "lan", like any mode not listed, leaves the switch for the local check below.
    case network::Mode::kLan:
      break;
  }
  return ConstrainHealth(plan, CheckLocal(ctx, plan.config));
}

health::HealthStatus Controller::CheckAfterStart(const StartPlan& plan) {
  if (plan.mode != network::Mode::kManagedBeta) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.health_limit);
    health::HealthStatus h;
    base::Error gone;
    // In "lan" the local check is the supervisor's own; the public address
    // is only worth probing while the service we started holds its port.
    if (plan.mode == network::Mode::kPublicURL) gone = deps_.service->WaitForServing(ctx, plan.config.listen);
    // When the service lost its port, the record is built from the plan's endpoint and the wait's
    // message alone, and no probe is sent.
    if (gone) {
      h.endpoint = plan.health_endpoint;
      h.message = gone.message();
    } else {
      h = CheckPlan(ctx, plan);
    }
    cancel();
    return h;
  }
  // In "managed-beta" the caller has just started or restarted the service, so this only waits for
  // it and never restarts.
  health::HealthStatus local = WaitForLocal(plan.config);
  if (!local.ok) {
    local.message = kLocalNotReadyMessage;
    return local;
  }
  if (base::Error err = StartTunnelToward(plan.config)) return TunnelNotStarted(std::move(local), err);
  // The tunnel counts only once its public address has answered OK; a check
  // that failed carries its own message.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.tunnel_public_limit);
  auto pub = deps_.tunnel->PublicHealth(ctx);
  cancel();
  return pub.value;
}

backend::DesktopStatus Controller::Finish(const StartPlan& plan, const health::HealthStatus& health) {
  // Status is a local copy, so the error fields set below change only this reply; the supervisor's
  // own state is untouched.
  backend::DesktopStatus st = deps_.service->Status();
  st.last_health = std::make_shared<const health::HealthStatus>(health);
  // In "managed-beta" the supervisor's state stands; the health record tells the rest.
  if (!health.ok && plan.mode != network::Mode::kManagedBeta) {
    st.state = "error";
    st.message = health.message;
    st.friendly_error = health.message;
  }
  return st;
}

backend::DesktopStatus Controller::StartBackendWithRequest(const BackendRequest& request) {
  const StartPlan plan = Plan(request);
  // A refused plan answers before anything is touched: no tunnel stop and no start.
  if (plan.refused) return RefusedStatus(plan, plan.refused.message());
  // The user's stop holds against the page's own starts: nothing is touched.
  if (plan.starter == backend::Starter::kAutomatic && deps_.service->StoppedByUser()) return deps_.service->Status();
  // A running managed tunnel stops before a non-tunnel start, so it cannot stay beside a "lan" or
  // "public-url" service.
  if (plan.mode != network::Mode::kManagedBeta) (void)deps_.tunnel->Stop();
  // Restart or plain start is chosen from the current status and the planned configuration; errors
  // other than the user's stop surface through the health check.
  base::Error started = NeedsRestart(deps_.service->Status(), plan.config)
                            ? deps_.service->RestartBackend(ProcessContext(), plan.config, plan.starter)
                            : deps_.service->StartBackend(ProcessContext(), plan.config, plan.starter);
  // Held by the user's stop: the supervisor's status is the reply, and the widget is not told to
  // follow.
  if (base::Is(started, backend::ErrStoppedByUser)) return deps_.service->Status();
  FollowWidget();
  return Finish(plan, CheckAfterStart(plan));
}

backend::DesktopStatus Controller::RestartBackendWithRequest(const BackendRequest& request) {
  const StartPlan plan = Plan(request);
  if (plan.refused) return RefusedStatus(plan, plan.refused.message());
  if (plan.starter == backend::Starter::kAutomatic && deps_.service->StoppedByUser()) return deps_.service->Status();
  (void)deps_.tunnel->Stop();
  if (base::Is(deps_.service->RestartBackend(ProcessContext(), plan.config, plan.starter),
               backend::ErrStoppedByUser)) {
    return deps_.service->Status();
  }
  FollowWidget();
  return Finish(plan, CheckAfterStart(plan));
}

health::HealthStatus Controller::CheckPlanHealth(const base::ContextPtr& ctx, const StartPlan& plan) {
  if (plan.refused) {
    // The request's own fault, in the words a start would use; nothing is probed.
    health::HealthStatus h;
    h.endpoint = plan.health_endpoint;
    h.message = plan.refused.message();
    return h;
  }
  return CheckPlan(ctx, plan);
}

health::HealthStatus Controller::CheckHealthWithRequest(const BackendRequest& request) {
  const StartPlan plan = Plan(request);
  // One health_limit deadline covers the whole check, though the managed-mode wait inside
  // CheckPlan runs on its own limits.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.health_limit);
  health::HealthStatus h = CheckPlanHealth(ctx, plan);
  cancel();
  return h;
}

backend::DesktopStatus Controller::StartBackend() {
  (void)deps_.service->StartBackend(ProcessContext(), Plan(BackendStartRequest()).config);
  return CheckStarted();
}

backend::DesktopStatus Controller::RestartBackend() {
  (void)deps_.service->RestartBackend(ProcessContext(), Plan(BackendStartRequest()).config);
  return CheckStarted();
}

backend::DesktopStatus Controller::CheckStarted() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.health_limit);
  (void)CheckLocal(ctx, deps_.service->LastStartConfig());
  cancel();
  FollowWidget();
  return deps_.service->Status();
}

void Controller::SetObserver(std::weak_ptr<ServiceObserver> observer) { observer_ = std::move(observer); }

bool Controller::ServiceRunning() { return deps_.service->Status().running; }

bool Controller::ServiceFailed() { return deps_.service->Status().state == "error"; }

backend::DesktopStatus Controller::StopBackend() {
  // The widget lets go before anything stops, then the tunnel and the service stop;
  // StopBackendByUser sets the hold that automatic requests check.
  if (deps_.widget) deps_.widget->StopFollowing();
  (void)deps_.tunnel->Stop();
  (void)deps_.service->StopBackendByUser();
  if (auto observer = observer_.lock()) observer->ServiceChanged();
  return deps_.service->Status();
}

health::HealthStatus Controller::CheckHealth() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.health_limit);
  auto checked = deps_.service->CheckHealth(ctx);
  cancel();
  return checked.value;
}

std::vector<backend::LogLine> Controller::GetBackendLogs() { return deps_.service->GetBackendLogs(kBackendLogLimit); }

base::Result<Snapshot> Controller::RedeemManagedTunnelCode(const std::string& code) {
  // The redemption has its own redeem_limit deadline (20000 ms by default) and sends the desktop
  // version along.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.redeem_limit);
  auto redeemed = deps_.tunnel->Redeem(ctx, code, deps_.desktop_version);
  cancel();
  // A failed redemption returns only the error with no snapshot; nothing is started in either
  // case.
  if (redeemed.err) return redeemed.err;
  return deps_.dashboard->GetSnapshot();
}

base::Result<std::string> Controller::ResetBackendConfig() {
  const std::string path = settings::BackendConfigPath();
  if (path.empty()) return base::Error::New(kNoBackendConfigMessage);
  std::string backup;
  {
    // The file lock covers the copy and the save and is released before the widget is told and the
    // service restarts.
    auto lock = config::LockFile(path);
    if (base::PathExists(path)) {
      // The copy is named path plus kConfigBackupInfix plus a current-time stamp, and is bounded
      // by kMaxConfigBytes; a failed copy returns before Save.
      auto copied = base::CopyToNewFile(path, path + kConfigBackupInfix + base::FileStamp(std::chrono::system_clock::now()),
                                        config::kMaxConfigBytes);
      if (!copied.ok()) return copied.err;
      backup = copied.value;
    }
    if (base::Error err = config::Save(path, config::Config{})) return err;
  }
  // The widget is told before the restart, so what it writes is in place when the restarted
  // service reads the file.
  if (deps_.widget) deps_.widget->ConfigReset();
  // Only a running service restarts, on its last start configuration; a stopped one stays stopped.
  if (deps_.service->Status().running) {
    (void)deps_.service->RestartBackend(ProcessContext(), deps_.service->LastStartConfig());
    FollowWidget();
  }
  return backup;
}

base::Result<Snapshot> Controller::RevokeManagedTunnel() {
  // The developer tunnel is revoked even when the regular one fails; the regular tunnel's error
  // wins, and a snapshot comes back only when neither revocation failed.
  base::Error err = deps_.tunnel->Revoke();
  if (deps_.dev_tunnel) {
    if (base::Error dev = deps_.dev_tunnel->Revoke(); dev && !err) err = dev;
  }
  if (err) return err;
  return deps_.dashboard->GetSnapshot();
}

}  // namespace larkspindle::localservice
