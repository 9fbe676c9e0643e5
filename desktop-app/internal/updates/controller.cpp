#include "desktop-app/internal/updates/controller.h"

#include <thread>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "internal/base/record.h"

namespace larkspindle::updates {

void Controller::Bind(lifecycle::MethodBinder& binder) {
  auto self = shared_from_this();
  binder.Bind("CheckForUpdates", self, &Controller::CheckForUpdates);
  binder.Bind("GetDesktopUpdateStatus", self, &Controller::GetDesktopUpdateStatus);
  binder.Bind("InstallDesktopUpdate", self, &Controller::InstallDesktopUpdate);
}

base::Result<runtime::UpdateCheckResult> Controller::CheckForUpdates(const std::string& watch_version) {
  if (!deps_.runtime) return runtime::UpdateCheckResult{};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.check_limit);
  auto result = deps_.runtime->CheckForUpdates(ctx, watch_version);
  cancel();
  if (!result.err && deps_.checked) deps_.checked(result.value);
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
  if (result.err) return {runtime::DesktopUpdateInstallResult{}, result.err};
  if (shell::RuntimePtr shell = Shell()) {
    // On a thread of its own, so that this reply goes out first.
    std::thread([shell, delay = options_.quit_delay] {
      std::this_thread::sleep_for(delay);
      shell->Quit();
    }).detach();
  }
  return result;
}

}  // namespace larkspindle::updates
