#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/text.h"

namespace larkspindle::settings {

inline constexpr const char* kDesktopSettingsFileName = "desktop-settings.json";
// The file holds a few booleans and short texts (the longest a directory
// path, escaped); the cap is far above anything the program writes, and a
// larger file is not ours and is not read.
inline constexpr std::size_t kMaxDesktopSettingsBytes = 1024 * 1024;

// The developer copy of the service: the address a watch emulator reaches
// this machine at, the copy's port and the base URL made of both (the page
// has them too, through the generated shared constants).
inline constexpr char kDeveloperHostAlias[] = "10.0.2.2";
inline constexpr char kDeveloperPort[] = "18787";
inline constexpr std::string_view kDeveloperBaseURL = base::kJoined<"http://", kDeveloperHostAlias, ":", kDeveloperPort>;

// The developer environment's last settings. A value-initialised record has
// every field zero; DefaultDesktopSettings gives the defaults.
struct DeveloperEnvironmentSettings {
  bool enabled = false;               // "enabled", always written
  std::string mode;                   // "mode", omitted when empty; default "workspace"
  std::string repo_path;               // "repoPath", omitted when empty
  std::string base_url;                // "baseUrl", omitted when empty; default kDeveloperBaseURL
  std::string device_name;             // "deviceName", omitted when empty; default "watch"
  std::string host_alias;              // "hostAlias", omitted when empty; default kDeveloperHostAlias
  bool managed_tunnel_enabled = false;  // "managedTunnelEnabled", omitted when false

  bool operator==(const DeveloperEnvironmentSettings&) const = default;
};

// desktop-settings.json in ConfigDir.
struct DesktopSettings {
  bool auto_start_backend = false;       // "autoStartBackend", always written
  bool floating_widget_enabled = false;  // "floatingWidgetEnabled", always written
  DeveloperEnvironmentSettings developer_environment;  // "developerEnvironment", always written
  // Closing the window hides it (the program goes on in the status item);
  // off, closing the window quits. "minimizeToTray", always written.
  bool minimize_to_tray = false;
  // The program checks for a newer release by itself at start and once a day.
  // "allowUpdateChecks", always written.
  bool allow_update_checks = false;
  // adb on PATH is a candidate when no other adb is found. "useSystemAdb",
  // always written.
  bool use_system_adb = false;

  bool operator==(const DesktopSettings&) const = default;
};

constexpr auto JsonFields(const DeveloperEnvironmentSettings*) {
  using R = DeveloperEnvironmentSettings;
  using base::Empty;
  using base::Field;
  return base::Record<R>("settings.DeveloperEnvironmentSettings", Field("enabled", &R::enabled),
                         Field("mode", &R::mode, Empty::kOmit), Field("repoPath", &R::repo_path, Empty::kOmit),
                         Field("baseUrl", &R::base_url, Empty::kOmit),
                         Field("deviceName", &R::device_name, Empty::kOmit),
                         Field("hostAlias", &R::host_alias, Empty::kOmit),
                         Field("managedTunnelEnabled", &R::managed_tunnel_enabled, Empty::kOmit));
}
constexpr auto JsonFields(const DesktopSettings*) {
  using R = DesktopSettings;
  using base::Field;
  return base::Record<R>("settings.DesktopSettings", Field("autoStartBackend", &R::auto_start_backend),
                         Field("floatingWidgetEnabled", &R::floating_widget_enabled),
                         Field("developerEnvironment", &R::developer_environment),
                         Field("minimizeToTray", &R::minimize_to_tray),
                         Field("allowUpdateChecks", &R::allow_update_checks),
                         Field("useSystemAdb", &R::use_system_adb));
}

// Autostart on, widget on, developer environment off with mode "workspace",
// base URL kDeveloperBaseURL, device "watch" and host alias kDeveloperHostAlias;
// closing to the status item, automatic update checks and adb on PATH on.
DesktopSettings DefaultDesktopSettings();

// The file's values over the defaults. The value is always usable: on every
// failure it is the defaults, beside the error. A missing file is no error.
// An existing file without the exact key "floatingWidgetEnabled" turns the
// widget off.
base::Result<DesktopSettings> LoadDesktopSettings();

// Replaces the file atomically (mode 0600, directory created 0755), with the
// empty developer texts replaced by their defaults. Serialised with
// UpdateDesktopSettings.
base::Error SaveDesktopSettings(DesktopSettings s);

// The one way to change a setting: under a process-wide lock, loads the file
// (taking the defaults when the load fails), runs change and saves the result.
// An error from change is returned and nothing is saved.
base::Error UpdateDesktopSettings(const std::function<base::Error(DesktopSettings&)>& change);

namespace internal {

// s with the empty developer Mode, BaseURL, DeviceName and HostAlias replaced
// by their defaults (blank texts are kept).
DesktopSettings NormalizeDesktopSettings(DesktopSettings s);
// ConfigDir joined with "desktop-settings.json".
base::Result<std::string> DesktopSettingsPath();

}  // namespace internal

}  // namespace larkspindle::settings
