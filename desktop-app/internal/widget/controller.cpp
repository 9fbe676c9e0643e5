/*
 * Drives the floating widget. It prepares the credential through the synchroniser and makes the
 * running service listen for the widget. It hands the endpoint the service announces to the widget
 * Manager, and it keeps the on/off switch in the desktop settings. At start-up, the credential is
 * prepared on a detached thread; on success, ListenOnceReady restarts a service that runs without
 * a listener and then calls SyncWidgetHelper. Each hand-over waits for the endpoint on its own
 * thread. A generation counter under state_mu_ turns any superseded or cancelled wait into a
 * no-op. closing_mu_ and closed_ keep shut-down from overlapping the restart that start-up makes.
 */
#include "desktop-app/internal/widget/controller.h"

#include <thread>
#include <utility>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/widgetauth/errors.h"
#include "internal/base/text.h"

namespace larkspindle::widget {

Controller::Controller(Dependencies deps, Options options) : deps_(std::move(deps)), options_(std::move(options)) {}

void Controller::AddSteps(lifecycle::Steps& steps) {
  // The steps hold only a weak pointer, so they do not keep the controller alive and do nothing
  // once it is gone. The controller must be owned by a shared_ptr, as Assemble arranges; otherwise
  // this weak pointer is empty and shared_from_this in Bind throws.
  std::weak_ptr<Controller> self = weak_from_this();
  // Whatever the widget setting says: the service's widget listener depends
  // on it. The service has been started by then, without the listener.
  steps.OnStartup("prepare widget credential", [self](const lifecycle::StartupState&) {
    if (auto c = self.lock()) c->PrepareWidgetCredentialInBackground();
  });
  steps.OnShutdown("stop following widget endpoint", [self] {
    if (auto c = self.lock()) {
      // Close comes first, so a start-up preparation that finishes during shut-down cannot restart
      // the service after the pending wait has been cancelled.
      c->Close();
      c->CancelWidgetSync();
    }
  });
  steps.OnShutdown("stop widget helper", [self] {
    if (auto c = self.lock(); c && c->deps_.manager) (void)c->deps_.manager->Stop();
  });
}

void Controller::Bind(lifecycle::MethodBinder& binder) {
  auto self = shared_from_this();
  binder.Bind("GetFloatingWidgetStatus", self, &Controller::GetFloatingWidgetStatus);
  binder.Bind("SetFloatingWidgetEnabled", self, &Controller::SetFloatingWidgetEnabled);
  binder.Bind("RepairFloatingWidgetCredential", self, &Controller::RepairFloatingWidgetCredential);
}

base::ContextPtr Controller::ProcessContext() const {
  return deps_.host ? deps_.host->ProcessContext() : base::Context::Background();
}

base::Error Controller::PrepareWidgetCredential(widgetauth::ConfigSynchronizer::Asker asker) {
  base::Error err = deps_.sync->Ensure(deps_.store, settings::BackendConfigPath(), asker);
  SetWidgetCredentialResult(err);
  return err;
}

void Controller::PrepareWidgetCredentialInBackground() {
  std::thread([self = shared_from_this()] {
    // PrepareWidgetCredential returns an empty error on success, and only then is the listener set
    // up.
    if (!self->PrepareWidgetCredential(widgetauth::ConfigSynchronizer::Asker::kProgram)) self->ListenOnceReady();
  }).detach();
}

void Controller::ListenOnceReady() {
  auto loaded = settings::LoadDesktopSettings();
  if (loaded.err || !loaded.value.floating_widget_enabled || !deps_.service) return;
  // The lock is held through the restart below, so Close blocks until that restart has finished.
  std::lock_guard lock(closing_mu_);
  if (closed_) return;
  // A service started since the credential became ready has its listener,
  // and whoever started it made the widget follow.
  if (!deps_.service->Status().running || !base::IsBlank(deps_.service->LastStartConfig().widget_listen)) return;
  backend::StartConfig cfg = deps_.service->LastStartConfig();
  cfg.widget_listen = WidgetListenAddress();
  // Not the user's start: a stop of the user's that came meanwhile holds.
  if (cfg.widget_listen.empty() ||
      deps_.service->RestartBackend(ProcessContext(), cfg, backend::Starter::kAutomatic)) {
    return;
  }
  SyncWidgetHelper(false);
}

void Controller::Close() {
  std::lock_guard lock(closing_mu_);
  closed_ = true;
}

void Controller::SetWidgetCredentialResult(const base::Error& err) {
  std::lock_guard lock(state_mu_);
  // Every preparation or repair overwrites both fields, so an earlier failure is cleared by a
  // later success.
  ready_ = !err;
  setup_error_ = err.message();
}

std::string Controller::WidgetListenAddress() {
  std::lock_guard lock(state_mu_);
  return ready_ ? kWidgetListenAddress : "";
}

void Controller::SyncWidgetHelper(bool explicit_enable) {
  if (!deps_.manager || !deps_.service) return;
  auto loaded = settings::LoadDesktopSettings();
  if (loaded.err || !loaded.value.floating_widget_enabled) {
    CancelWidgetSync();
    return;
  }
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_mu_);
    // Without a credential the service offers no endpoint; a pending wait stays.
    if (!ready_) return;
    if (wait_cancel_) wait_cancel_();
    // Bumping the generation makes the previous wait's hand-over a no-op even if its endpoint has
    // already arrived. For example, wait 3 is pending, this call makes the generation 4, and wait
    // 3 then finds 3 ≠ 4 and does nothing.
    generation = ++wait_generation_;
    // The timeout derives from the process context, so the wait ends at endpoint_wait (5000 ms by
    // default) or when that context ends, whichever comes first.
    std::tie(ctx, cancel) = base::Context::WithTimeout(ProcessContext(), options_.endpoint_wait);
    wait_cancel_ = cancel;
  }
  std::thread([self = shared_from_this(), ctx, cancel, generation, explicit_enable] {
    self->AwaitEndpoint(ctx, cancel, generation, explicit_enable);
  }).detach();
}

void Controller::AwaitEndpoint(base::ContextPtr ctx, base::CancelFunc cancel, uint64_t generation,
                               bool explicit_enable) {
  auto endpoint = deps_.service->WaitForWidgetEndpoint(ctx);
  if (endpoint.ok()) {
    // Held across the hand-over: a wait superseded at this moment does nothing.
    std::lock_guard lock(state_mu_);
    // Both checks are needed: the generation catches a newer wait or a cancellation, and Done
    // catches a wait that has timed out.
    if (generation == wait_generation_ && !ctx->Done()) {
      if (explicit_enable) {
        (void)deps_.manager->Enable(endpoint.value);
      } else if (!deps_.manager->GetStatus().enabled) {
        (void)deps_.manager->Resume(endpoint.value);
      } else {
        (void)deps_.manager->UpdateEndpoint(endpoint.value);
      }
    }
  }
  // The timer is released whatever the outcome.
  cancel();
  std::lock_guard lock(state_mu_);
  // wait_cancel_ is cleared only while this is still the latest wait, so a newer wait's cancel
  // function is kept.
  if (generation == wait_generation_) wait_cancel_ = nullptr;
}

void Controller::CancelWidgetSync() {
  std::lock_guard lock(state_mu_);
  // The generation is bumped even when no wait is pending. A wait that is between its endpoint and
  // the lock then still gives up.
  ++wait_generation_;
  if (wait_cancel_) {
    wait_cancel_();
    wait_cancel_ = nullptr;
  }
}

void Controller::StopFollowing() {
  CancelWidgetSync();
  if (deps_.manager) (void)deps_.manager->Stop();
}

base::Error Controller::EnsureBackendWidgetListener() {
  // When the service is not running, there is nothing to restart and nothing fails.
  if (!deps_.service || !deps_.service->Status().running) return {};
  backend::StartConfig cfg = deps_.service->LastStartConfig();
  if (!base::IsBlank(cfg.widget_listen)) return {};
  cfg.widget_listen = WidgetListenAddress();
  // A credential that is not ready yields ErrInvalidToken instead of a restart without a listener.
  if (cfg.widget_listen.empty()) return widgetauth::ErrInvalidToken;
  return deps_.service->RestartBackend(ProcessContext(), cfg);
}

Status Controller::GetFloatingWidgetStatus() {
  Status st = deps_.manager ? deps_.manager->GetStatus() : Status{};
  auto loaded = settings::LoadDesktopSettings();
  // The saved setting overrides the enabled flag that the supervisor reports.
  if (!loaded.err) st.enabled = loaded.value.floating_widget_enabled;
  {
    std::lock_guard lock(state_mu_);
    // A credential error outranks every other message.
    if (!setup_error_.empty()) {
      st.message = setup_error_;
      return st;
    }
  }
  if (!st.enabled) return st;
  if (!deps_.service || !deps_.service->Status().running) {
    st.message = kServiceNotRunningMessage;
  } else if (!st.running && st.message.empty()) {
    st.message = kWaitingForServiceMessage;
  }
  return st;
}

base::Result<preferences::DesktopSettingsState> Controller::SetFloatingWidgetEnabled(bool enabled) {
  auto loaded = settings::LoadDesktopSettings();
  const settings::DesktopSettings before = loaded.err ? settings::DefaultDesktopSettings() : loaded.value;
  if (enabled) {
    // Enabling prepares the credential first, asked by the user. On failure, the switch is not
    // saved and the state before the call is returned.
    if (base::Error err = PrepareWidgetCredential()) return {preferences::StateOf(before), err};
  }
  // Under the settings lock, so that a concurrent change of another setting is kept.
  settings::DesktopSettings saved;
  base::Error err = settings::UpdateDesktopSettings([&](settings::DesktopSettings& s) {
    s.floating_widget_enabled = enabled;
    saved = s;
    return base::Error{};
  });
  // When the save fails, an empty state is returned with the error.
  if (err) return {preferences::DesktopSettingsState{}, err};
  if (enabled) {
    // The switch is already saved as on here, so the saved state is returned together with the
    // listener's error.
    if (base::Error listener = EnsureBackendWidgetListener()) return {preferences::StateOf(saved), listener};
    SyncWidgetHelper(true);
  } else {
    StopFollowing();
  }
  return preferences::StateOf(saved);
}

base::Result<Status> Controller::RepairFloatingWidgetCredential() {
  // The helper is stopped before the reset.
  StopFollowing();
  base::Error err = deps_.sync->Reset(deps_.store, settings::BackendConfigPath());
  SetWidgetCredentialResult(err);
  // When the reset fails, the returned status carries that error as its message.
  if (err) return {GetFloatingWidgetStatus(), err};
  if (deps_.service && deps_.service->Status().running) {
    backend::StartConfig cfg = deps_.service->LastStartConfig();
    cfg.widget_listen = WidgetListenAddress();
    // The service reads the new credential's hash when it starts.
    if (base::Error restart = deps_.service->RestartBackend(ProcessContext(), cfg)) {
      return {GetFloatingWidgetStatus(), restart};
    }
  }
  // true gives the helper a fresh retry budget after the repair.
  SyncWidgetHelper(true);
  return GetFloatingWidgetStatus();
}

void Controller::FollowEndpoint() { SyncWidgetHelper(false); }

// Its error is not returned but is kept for the status.
void Controller::ConfigReset() { (void)PrepareWidgetCredential(); }

// The reset goes through the full switch path: credential, listener, hand-over or stop.
void Controller::SettingsReset(const settings::DesktopSettings& defaults) {
  (void)SetFloatingWidgetEnabled(defaults.floating_widget_enabled);
}

}  // namespace larkspindle::widget
