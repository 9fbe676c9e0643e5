/*
 * Serves the page's update calls and runs a single background loop of automatic checks. The loop
 * is started by the start-up step, or by SettingsSaved when checks are switched on.
 * checker_running_ ensures only one loop thread exists at a time. Each round goes through
 * RunAutomaticCheck, which asks the live switches afresh, keeps the result under mu_ for
 * GetLastUpdateCheck and tells the observer. InstallDesktopUpdate forwards progress records to the
 * shell as events. After a successful hand-over it asks the shell to quit from a detached thread.
 */
#include "desktop-app/internal/updates/controller.h"

#include <thread>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "internal/base/record.h"

namespace larkspindle::updates {

void Controller::AddSteps(lifecycle::Steps& steps) {
  // A weak pointer lets the start-up step outlive the controller without keeping it alive; if it
  // is gone, the step does nothing.
  std::weak_ptr<Controller> weak = weak_from_this();
  steps.OnStartup("check for updates", [weak](const lifecycle::StartupState& state) {
    if (auto self = weak.lock()) self->StartAutomaticChecks(state.process_ctx);
  });
}

void Controller::StartAutomaticChecks(const base::ContextPtr& ctx) {
  // exchange(true) sets the flag and returns its old value, so a second caller sees true and
  // returns. A null runtime or ctx returns before the flag is touched.
  if (!deps_.runtime || !ctx || checker_running_.exchange(true)) return;
  // The thread holds the controller only while a check runs; it ends with ctx.
  std::weak_ptr<Controller> weak = weak_from_this();
  // The interval is copied once here; the thread holds only weak and ctx.
  std::thread([weak, ctx, every = options_.automatic_every] {
    while (true) {
      // The strong reference lives only inside this branch, so it is released before the long
      // wait.
      if (auto c = weak.lock()) {
        (void)c->RunAutomaticCheck(ctx);
      } else {
        return;
      }
      // A true answer from WaitFor ends the loop (the tests cancel ctx to get one); otherwise the
      // next round starts after every.
      if (ctx->WaitFor(every)) break;
    }
    // Clearing the flag lets a later StartAutomaticChecks, for example from SettingsSaved, start a
    // new loop.
    if (auto c = weak.lock()) c->checker_running_ = false;
  }).detach();
}

void Controller::SettingsSaved(const settings::DesktopSettings& saved) {
  // Switching checks off does not stop a running loop; its later rounds are refused by
  // RunAutomaticCheck instead.
  if (!saved.allow_update_checks) return;
  StartAutomaticChecks(deps_.host ? deps_.host->ProcessContext() : base::Context::Background());
}

bool Controller::RunAutomaticCheck(const base::ContextPtr& ctx) {
  // The switches are read on every round, so an Apply takes effect from the next round on.
  if (!deps_.runtime || !deps_.switches || !deps_.switches->allow_update_checks()) return false;
  auto [check_ctx, cancel] = base::Context::WithTimeout(ctx, options_.check_limit);
  auto result = deps_.runtime->CheckForUpdates(check_ctx, "");
  cancel();
  // A failed check keeps the last good one; the next try comes with the next round.
  if (result.err) return true;
  {
    std::lock_guard lock(mu_);
    // Stored under mu_ because GetLastUpdateCheck is called from page calls on other threads. The
    // observer is called after the lock is released.
    last_automatic_ = result.value;
  }
  if (deps_.checked) deps_.checked->UpdateChecked(result.value);
  return true;
}

runtime::UpdateCheckResult Controller::GetLastUpdateCheck() {
  std::lock_guard lock(mu_);
  return last_automatic_.value_or(runtime::UpdateCheckResult{});
}

void Controller::Bind(lifecycle::MethodBinder& binder) {
  // The binder receives strong references, so the controller must already be owned by a shared_ptr
  // when Bind is called.
  auto self = shared_from_this();
  binder.Bind("CheckForUpdates", self, &Controller::CheckForUpdates);
  binder.Bind("GetLastUpdateCheck", self, &Controller::GetLastUpdateCheck);
  binder.Bind("GetDesktopUpdateStatus", self, &Controller::GetDesktopUpdateStatus);
  binder.Bind("InstallDesktopUpdate", self, &Controller::InstallDesktopUpdate);
}

base::Result<runtime::UpdateCheckResult> Controller::CheckForUpdates(const std::string& watch_version) {
  // Without a runtime the answer is an empty record with no error, and the observer is not told.
  if (!deps_.runtime) return runtime::UpdateCheckResult{};
  // Page checks use a background context limited only by check_limit, not the process context the
  // automatic loop uses.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.check_limit);
  auto result = deps_.runtime->CheckForUpdates(ctx, watch_version);
  cancel();
  // Only successful checks reach the observer; page checks do not change last_automatic_.
  if (!result.err && deps_.checked) deps_.checked->UpdateChecked(result.value);
  return result;
}

runtime::DesktopUpdateStatus Controller::GetDesktopUpdateStatus() {
  if (!deps_.runtime) return {};
  return deps_.runtime->GetDesktopUpdateStatus();
}

base::Result<runtime::DesktopUpdateInstallResult> Controller::InstallDesktopUpdate() {
  if (!deps_.runtime) return runtime::DesktopUpdateInstallResult{};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.install_limit);
  auto result = deps_.runtime->PrepareDesktopUpdate(ctx, [this](const runtime::DesktopUpdateProgress& progress) {
    // Without a shell the record has nowhere to go.
    if (shell::RuntimePtr shell = Shell()) shell->EmitEvent(kProgressEvent, base::ToJson(progress));
  });
  cancel();
  // On failure the empty record goes back with the error, and no quit is scheduled.
  if (result.err) return {runtime::DesktopUpdateInstallResult{}, result.err};
  if (shell::RuntimePtr shell = Shell()) {
    // On a thread of its own, so that this reply goes out first.
    std::thread([shell, delay = options_.quit_delay] {
      // With the default 600 ms, the reply has that long to reach the page before Quit.
      std::this_thread::sleep_for(delay);
      shell->Quit();
    }).detach();
  }
  return result;
}

}  // namespace larkspindle::updates
