#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "desktop-app/internal/installer/install_observer.h"
#include "desktop-app/internal/platform/notifier.h"
#include "desktop-app/internal/updates/check_observer.h"

namespace larkspindle::notices {

// The desktop notifications of the program's own events. Each event, named
// by its key, is shown at most once; none is shown while the program's
// window has the focus (the page shows the same thing there), and such an
// event is not shown later either. Safe from any thread; Post never blocks:
// the notification goes out on a task of its own.
class Notices : public updates::CheckObserver, public installer::InstallObserver {
 public:
  struct Options {
    // Runs the sending task; default: a new detached thread.
    std::function<void(std::function<void()>)> run_task;
  };

  // window_focused: whether the window has the focus now; empty: never.
  Notices(std::shared_ptr<platform::Notifier> notifier, std::function<bool()> window_focused, Options options = {});

  // Shows n unless key was posted before or the window has the focus; true
  // when it was handed to the notifier.
  bool Post(const std::string& key, const platform::Notification& n);

  // The events, each with its own key and text.
  // The regular local service ended without being asked to (run: the
  // supervisor's run number; reason: why, as the status shows it).
  bool ServiceStoppedUnexpectedly(uint64_t run, const std::string& reason);
  // An update check offered a new version of the desktop ("Desktop") or of
  // the watch app ("手表 App").
  bool UpdateReady(const std::string& component, const std::string& version);
  // One install of the watch app ended (ok or not); attempt numbers the installs.
  bool WatchInstallEnded(uint64_t attempt, bool ok, const std::string& message);
  // The managed tunnel's cloudflared ended without being asked to.
  bool TunnelDropped(const std::string& run, const std::string& reason);
  // Closing the window hid it to the tray: said once per run, whatever the
  // focus (the window has just gone).
  bool ClosedToTray();

  // An update check that offered a new desktop or watch app: UpdateReady for each.
  void UpdateChecked(const runtime::UpdateCheckResult& result) override;
  // WatchInstallEnded, numbered in the order the installs ended.
  void InstallEnded(const installer::Status& status) override;

 private:
  bool Send(const std::string& key, const platform::Notification& n, bool unless_focused);

  const std::shared_ptr<platform::Notifier> notifier_;
  const std::function<bool()> window_focused_;
  const Options options_;
  std::mutex mu_;
  std::set<std::string> posted_;
  std::atomic<uint64_t> installs_{0};
};

}  // namespace larkspindle::notices
