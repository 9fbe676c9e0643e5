#pragma once

#include <atomic>

#include "desktop-app/internal/settings/desktop_settings.h"

namespace larkspindle::preferences {

// The settings other parts of the running program act on (closing the
// window, where adb is looked for, the automatic update check), kept in step
// with the settings file by the controller that saves it. Thread-safe.
class LiveSwitches {
 public:
  explicit LiveSwitches(const settings::DesktopSettings& s) { Apply(s); }

  void Apply(const settings::DesktopSettings& s) {
    minimize_to_tray_ = s.minimize_to_tray;
    allow_update_checks_ = s.allow_update_checks;
    use_system_adb_ = s.use_system_adb;
  }
  bool minimize_to_tray() const { return minimize_to_tray_; }
  bool allow_update_checks() const { return allow_update_checks_; }
  bool use_system_adb() const { return use_system_adb_; }

 private:
  std::atomic<bool> minimize_to_tray_{true};
  std::atomic<bool> allow_update_checks_{true};
  std::atomic<bool> use_system_adb_{true};
};

}  // namespace larkspindle::preferences
