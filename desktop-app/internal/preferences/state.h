#pragma once

#include "desktop-app/internal/settings/desktop_settings.h"
#include "internal/base/record.h"

namespace larkspindle::preferences {

// The desktop settings as the page sees them: the settings file's switches,
// and whether the program starts at login, which is the login entry on disk.
struct DesktopSettingsState {
  bool auto_start_backend = false;
  bool floating_widget_enabled = false;
  settings::DeveloperEnvironmentSettings developer_environment;
  bool launch_at_login = false;
  bool minimize_to_tray = false;
  bool allow_update_checks = false;
  bool use_system_adb = false;

  bool operator==(const DesktopSettingsState&) const = default;
};

constexpr auto JsonFields(const DesktopSettingsState*) {
  using R = DesktopSettingsState;
  using base::Field;
  return base::Record<R>("main.DesktopSettingsState", Field("autoStartBackend", &R::auto_start_backend),
                         Field("floatingWidgetEnabled", &R::floating_widget_enabled),
                         Field("developerEnvironment", &R::developer_environment),
                         Field("launchAtLogin", &R::launch_at_login), Field("minimizeToTray", &R::minimize_to_tray),
                         Field("allowUpdateChecks", &R::allow_update_checks),
                         Field("useSystemAdb", &R::use_system_adb));
}

// The login entry (settings::AutostartEntryPath) is there and on.
bool LaunchAtLogin();

// s as the page sees it, with the login entry as it is on disk now.
DesktopSettingsState StateOf(const settings::DesktopSettings& s);

}  // namespace larkspindle::preferences
