#pragma once

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/preferences/settings_follower.h"
#include "desktop-app/internal/preferences/switches.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/self_update.h"
#include "desktop-app/internal/runtime/update_check.h"
#include "desktop-app/internal/updates/check_observer.h"
#include "desktop-app/internal/shell/shell.h"
#include "internal/base/error.h"

namespace larkspindle::updates {

// The event each self-update progress record is sent to the page as.
inline constexpr const char* kProgressEvent = "desktop-update-progress";

// The update calls of the page: the update check, the self-update's status
// file, and installing a desktop update, after which the program quits so
// that the updater can replace it.
class Controller : public lifecycle::Component,
                   public preferences::SettingsFollower,
                   public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    // May be null: the calls then answer with empty records.
    std::shared_ptr<runtime::Manager> runtime;
    // The shell context (null before start-up has kept one); none when null.
    std::shared_ptr<lifecycle::Host> host;
    // Told of every update check that answered; null: nobody is.
    std::shared_ptr<CheckObserver> checked;
    // Whether the program may check for updates by itself, asked before each
    // automatic check ("允许检查更新"); never when null.
    std::shared_ptr<const preferences::LiveSwitches> switches;
  };
  struct Options {
    std::chrono::milliseconds check_limit = std::chrono::seconds(10);
    std::chrono::milliseconds install_limit = std::chrono::minutes(10);
    // From a successful hand-over to the request to quit; the reply reaches
    // the page first.
    std::chrono::milliseconds quit_delay = std::chrono::milliseconds(600);
    // From one automatic check to the next.
    std::chrono::milliseconds automatic_every = std::chrono::hours(24);
  };

  Controller(Dependencies deps, Options options) : deps_(std::move(deps)), options_(options) {}

  std::string_view Name() const override { return "updates"; }
  // Start-up: "check for updates" (StartAutomaticChecks under the process
  // context; the start-up order runs it only while allowed).
  void AddSteps(lifecycle::Steps& steps) override;
  void Bind(lifecycle::MethodBinder& binder) override;

  base::Result<runtime::UpdateCheckResult> CheckForUpdates(const std::string& watch_version);
  // The last automatic check's result; an empty record before the first
  // that succeeded.
  runtime::UpdateCheckResult GetLastUpdateCheck();
  // One automatic check, when allowed now: its result is kept, and a newer
  // desktop program is announced. False when it was not allowed.
  bool RunAutomaticCheck(const base::ContextPtr& ctx);
  // Checks at once, then every automatic_every while allowed, until ctx ends;
  // nothing when these checks already run.
  void StartAutomaticChecks(const base::ContextPtr& ctx);
  // Update checks switched on while the program runs begin at once, under
  // the host's process context.
  void SettingsSaved(const settings::DesktopSettings& saved) override;
  // The thread of the automatic checks still runs.
  bool AutomaticChecksRunning() const { return checker_running_.load(); }
  runtime::DesktopUpdateStatus GetDesktopUpdateStatus();
  base::Result<runtime::DesktopUpdateInstallResult> InstallDesktopUpdate();

 private:
  shell::RuntimePtr Shell() const { return deps_.host ? deps_.host->ShellContext() : nullptr; }

  const Dependencies deps_;
  const Options options_;

  std::mutex mu_;
  std::optional<runtime::UpdateCheckResult> last_automatic_;
  std::atomic<bool> checker_running_{false};
};

}  // namespace larkspindle::updates
