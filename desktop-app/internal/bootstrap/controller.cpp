/*
 * Drives the watch bootstrap for the regular local service: previewing a payload, delivering it
 * with a newly written pairing, and clearing that pairing again. Each entry point asks the planner
 * for a start plan and gates on its health under a timeout. It then writes the pairing store,
 * restarts a supervisor with a config built by RestartConfigAfterChange, and waits on
 * WaitForService before going on. Delivery failures carry the installer's status. The widget is
 * told to follow only after restarts of the regular service.
 */
#include "desktop-app/internal/bootstrap/controller.h"

#include <utility>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/network/network.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::bootstrap {

namespace {

// Gives the planner's per-mode check at most limit; cancel runs as soon as the check returns,
// releasing the timed context.
health::HealthStatus CheckWithin(const Controller::Dependencies& deps, std::chrono::milliseconds limit,
                                 const localservice::StartPlan& plan) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  health::HealthStatus h = deps.planner->CheckPlanHealth(ctx, plan);
  cancel();
  return h;
}

// The device the delivery goes to is chosen, listed and usable: the serial
// asked for (else the installer's choice) is the installer's choice and is
// listed in state "device".
bool TargetDeviceReady(const installer::Status& st, std::string_view serial) {
  // An explicit serial wins over the installer's selection, and the two must then agree: a blank
  // serial with selection "A" gives "A", but serial "B" with selection "A" fails.
  const std::string chosen = base::FirstNonBlank({serial, st.selected_serial});
  if (chosen.empty() || st.selected_serial != chosen) return false;
  // A listed device in any other state, e.g. "offline", does not count.
  for (const adb::Device& d : st.devices) {
    if (d.serial == chosen && d.state == "device") return true;
  }
  return false;
}

}  // namespace

Controller::Controller(Dependencies deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)), store_(options_.store) {}

base::ContextPtr Controller::ProcessContext() const {
  return deps_.host ? deps_.host->ProcessContext() : base::Context::Background();
}

void Controller::Bind(lifecycle::MethodBinder& binder) {
  // The bound methods hold a shared pointer to the controller, so it must already be owned by a
  // shared_ptr when Bind runs; otherwise shared_from_this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  binder.Bind("PrepareWatchBootstrap", self, &Controller::PrepareWatchBootstrap);
  binder.Bind("BootstrapWatchOnDevice", self, &Controller::BootstrapWatchOnDevice);
  binder.Bind("ClearBackendPairing", self, &Controller::ClearBackendPairing);
}

base::Result<BootstrapPayload> Controller::PrepareWatchBootstrap(const localservice::BackendRequest& request) {
  const localservice::StartPlan plan = deps_.planner->Plan(request);
  // LAN plans skip the gate, so a preview works while the service is down; other modes return the
  // health message as the error, even when it is blank.
  if (plan.mode != network::Mode::kLan) {
    health::HealthStatus h = CheckWithin(deps_, options_.preview_gate_limit, plan);
    if (!h.ok) return base::Error::New(h.message);
  }
  // The tunnel's public URL is passed along; it is empty without a tunnel dependency.
  const auto entries = ResolveBootstrapEndpoints(request, plan.config, TunnelPublicUrl());
  return BuildBootstrapPayload(plan.config, request.device_name, entries, options_.sources);
}

health::HealthStatus Controller::WaitForService(const std::shared_ptr<backend::Manager>& supervisor,
                                                const backend::StartConfig& cfg) {
  // An injected check takes precedence; otherwise each try asks the supervisor with the same
  // config.
  localservice::LocalHealthCheck check = options_.check_local_health;
  if (!check) {
    // The lambda captures the supervisor's shared pointer, keeping it alive for the whole wait.
    check = [supervisor](const base::ContextPtr& ctx, const backend::StartConfig& c) {
      return supervisor->CheckHealthWithConfig(ctx, c).value;
    };
  }
  // The three limits are the overall wait, each try's limit and the pause between tries (12 s, 1.5
  // s and 0.3 s by default).
  return localservice::WaitForHealth(check, cfg, options_.restart_wait_limit, options_.health_try_limit,
                                     options_.health_interval);
}

backend::StartConfig Controller::RestartConfigAfterChange(const std::shared_ptr<backend::Manager>& supervisor,
                                                          std::string_view default_port, const std::string& path,
                                                          std::string_view slot, const backend::StartConfig& preferred,
                                                          bool with_widget) {
  // Without a supervisor an empty status is used, so only the not-running branch can run and it
  // takes its values from preferred alone.
  const backend::DesktopStatus status = supervisor ? supervisor->Status() : backend::DesktopStatus{};
  backend::StartConfig cfg;
  // An empty path falls back to the store's default config path.
  cfg.config_path = base::FirstNonBlank({path, store_.ConfigPath("")});
  // A blank slot keeps the slot the service was last configured with.
  cfg.pairing_slot = base::FirstNonBlank({slot, status.configured_pairing_slot});
  if (status.running) {
    // The service goes on where it runs, with the listeners it has; only the
    // file it reads and its slot are this change's.
    const backend::StartConfig running = supervisor->LastStartConfig();
    cfg.listen = running.listen;
    cfg.public_base_url = running.public_base_url;
    cfg.widget_listen = running.widget_listen;
  } else {
    // Preferred values win; blank ones fall back to what the supervisor had configured.
    cfg.listen = base::FirstNonBlank({preferred.listen, status.configured_listen});
    cfg.public_base_url = base::FirstNonBlank({preferred.public_base_url, status.configured_public_base_url});
    // Set only when asked for and when a widget dependency exists; otherwise the widget listen
    // address stays empty.
    if (with_widget && deps_.widget) cfg.widget_listen = deps_.widget->WidgetListenAddress();
  }
  // ResolveRuntimeStartConfig then fills in what is still blank, using the status and
  // default_port.
  return localservice::ResolveRuntimeStartConfig(status, default_port, std::move(cfg));
}

base::Error Controller::OverwritePairing(const std::shared_ptr<backend::Manager>& supervisor,
                                         std::string_view default_port, const backend::StartConfig& preferred,
                                         std::string_view slot, std::string_view token,
                                         std::string_view device_name) {
  // The pairing is persisted before anything else, so every later failure leaves it written, and a
  // failed write restarts nothing.
  auto written = store_.Persist(preferred.config_path, slot, token, device_name);
  if (written.err) return written.err;
  // Checked only after the write, so with no supervisor the pairing stays saved and no restart
  // happens.
  if (!supervisor) return base::Error::New(kNoSupervisorMessage);
  // The widget endpoint belongs to the regular service.
  const backend::StartConfig cfg = RestartConfigAfterChange(supervisor, default_port, written.value, slot, preferred,
                                                            supervisor == deps_.service);
  // The supervisor's own cause stays in its status and log.
  if (supervisor->RestartBackend(ProcessContext(), cfg)) return base::Error::New(kRestartFailedMessage);
  // Shared pointers are compared, so a restart through any other supervisor, e.g. a developer
  // service, never moves the widget.
  if (supervisor == deps_.service) FollowWidget();
  // The restart has already happened, so a failed wait reports an error with the new pairing in
  // place.
  if (!WaitForService(supervisor, cfg).ok) return base::Error::New(kNotReadyAfterRestartMessage);
  return {};
}

std::string Controller::TunnelPublicUrl() const {
  // Empty when there is no tunnel dependency.
  return deps_.tunnel ? deps_.tunnel->Status().public_base_url : std::string();
}

void Controller::FollowWidget() const {
  if (deps_.widget) deps_.widget->FollowEndpoint();
}

installer::Status Controller::InstallerStatus() {
  // The installer is queried under a context bounded by installer_status_limit.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.installer_status_limit);
  installer::Status st = deps_.installer->GetStatus(ctx);
  cancel();
  return st;
}

base::Result<BootstrapApplyResult> Controller::BootstrapWatchOnDevice(const localservice::BackendRequest& request,
                                                                      const std::string& serial) {
  using Outcome = base::Result<BootstrapApplyResult>;
  // Every failure pairs the error with the installer's status and an empty payload, so no
  // bootstrap URI leaves on failure.
  auto failed = [](installer::Status st, base::Error err) {
    return Outcome(BootstrapApplyResult{.installer = std::move(st), .payload = {}}, std::move(err));
  };
  // Selecting first means the status reads and TargetDeviceReady see the requested serial as the
  // installer's choice; a blank serial keeps the earlier choice.
  if (!base::IsBlank(serial)) deps_.installer->SelectDevice(serial);
  const localservice::StartPlan plan = deps_.planner->Plan(request);
  // Unlike the preview, every mode is gated here, LAN included, under gate_limit.
  const health::HealthStatus gate = CheckWithin(deps_, options_.gate_limit, plan);
  if (!gate.ok) {
    // A blank health message is replaced by kServiceNotReadyMessage so the failure still says what
    // is missing.
    return failed(InstallerStatus(),
                  base::Error::New(base::IsBlank(gate.message) ? kServiceNotReadyMessage : gate.message));
  }
  // The pairing is replaced only for a watch that can be told: otherwise the
  // paired watch would be locked out and the new one never reached.
  installer::Status device = InstallerStatus();
  // Fails before any payload or write, so the config file and the running service stay untouched.
  if (!TargetDeviceReady(device, serial)) return failed(std::move(device), base::Error::New(kNoTargetDeviceMessage));

  const auto entries = ResolveBootstrapEndpoints(request, plan.config, TunnelPublicUrl());
  auto payload = BuildBootstrapPayload(plan.config, request.device_name, entries, options_.sources);
  if (payload.err) return failed(std::move(device), payload.err);
  // The token is taken back out of the URI, so the paired token is the one the watch will receive.
  const std::string token = ExtractTokenFromBootstrap(payload.value.bootstrap_uri);
  // Always the regular service, its default port and the beta slot; the plan's config supplies the
  // file path and preferred listeners.
  if (base::Error err = OverwritePairing(deps_.service, network::kDefaultPort, plan.config, config::kSlotBeta, token,
                                         payload.value.device_name)) {
    return failed(InstallerStatus(), err);
  }

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.deep_link_limit);
  installer::Status sent = deps_.installer->StartBootstrap(ctx, payload.value.bootstrap_uri);
  cancel();
  // A troubleshooting phase is the installer's failure; its message becomes the error and the
  // pairing written above stays.
  if (sent.phase == installer::PhaseText(installer::Phase::kTroubleshooting)) {
    base::Error err = base::Error::New(sent.message);
    return failed(std::move(sent), std::move(err));
  }
  // Only success returns the payload, bootstrap URI included.
  return BootstrapApplyResult{.installer = std::move(sent), .payload = std::move(payload.value)};
}

base::Result<backend::DesktopStatus> Controller::ClearBackendPairing() {
  // The slot is cleared before the service is looked at, so a stopped service just gets the file
  // change and no start.
  auto cleared = store_.Clear(config::kSlotBeta);
  // A failed clear still carries the service's current status.
  if (cleared.err) return base::Result<backend::DesktopStatus>(deps_.service->Status(), cleared.err);
  // A stopped service stays stopped; its status comes back as success.
  if (!deps_.service->Status().running) return deps_.service->Status();

  const config::Config& saved = cleared.value.config;
  // These preferred listeners count only if the service is no longer running when the restart
  // config is built; a running one keeps its own listeners.
  const backend::StartConfig preferred{.config_path = cleared.value.path,
                                       .listen = saved.listen,
                                       .public_base_url = saved.public_base_url,
                                       .pairing_slot = std::string(config::kSlotBeta)};
  const backend::StartConfig cfg = RestartConfigAfterChange(deps_.service, network::kDefaultPort, cleared.value.path,
                                                            config::kSlotBeta, preferred, false);
  // A non-empty error means the restart failed; the slot is already cleared and stays so.
  if (deps_.service->RestartBackend(ProcessContext(), cfg)) {
    return base::Result<backend::DesktopStatus>(deps_.service->Status(), base::Error::New(kRestartFailedMessage));
  }
  // Called before the health wait, so the widget follows even when the wait fails.
  FollowWidget();
  const health::HealthStatus health = WaitForService(deps_.service, cfg);
  backend::DesktopStatus status = deps_.service->Status();
  // The status is read after the wait, and the health result is attached whether or not it passed.
  status.last_health = std::make_shared<const health::HealthStatus>(health);
  if (!health.ok) {
    return base::Result<backend::DesktopStatus>(std::move(status), base::Error::New(kNotReadyAfterClearMessage));
  }
  return status;
}

}  // namespace larkspindle::bootstrap
