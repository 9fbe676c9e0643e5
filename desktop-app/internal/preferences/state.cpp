/*
 * Builds the settings page's view by copying the switches from the settings file and reading the
 * login entry's state from disk.
 */
#include "desktop-app/internal/preferences/state.h"

#include "desktop-app/internal/platform/autostart_entry.h"
#include "desktop-app/internal/settings/autostart.h"

namespace larkspindle::preferences {

bool LaunchAtLogin() {
  auto path = settings::AutostartEntryPath();
  // An unresolved entry path reads as off, and no entry is then opened.
  return path.ok() && platform::AutostartEntry(path.value, "").Enabled();
}

DesktopSettingsState StateOf(const settings::DesktopSettings& s) {
  // Positional: values follow the struct's field order, launch_at_login fourth.
  return {s.auto_start_backend, s.floating_widget_enabled, s.developer_environment, LaunchAtLogin(),
          s.minimize_to_tray,   s.allow_update_checks,     s.use_system_adb};
}

}  // namespace larkspindle::preferences
