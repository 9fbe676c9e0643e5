#include "desktop-app/internal/settings/desktop_settings.h"

#include <mutex>
#include <utility>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace larkspindle::settings {

namespace {

constexpr const char* kDefaultMode = "workspace";
constexpr const char* kDefaultBaseURL = "http://10.0.2.2:18787";
constexpr const char* kDefaultDeviceName = "watch";
constexpr const char* kDefaultHostAlias = "10.0.2.2";

// Every load–modify–save of the file in this process runs under this lock.
std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}

base::Error SaveLocked(DesktopSettings s) {
  auto path = internal::DesktopSettingsPath();
  if (!path.ok()) return path.err;
  if (auto err = base::MkdirAll(base::DirName(path.value), 0755)) return err;
  s = internal::NormalizeDesktopSettings(std::move(s));
  base::JsonEncodeOptions encode;
  encode.indent = 2;
  encode.escape_html = true;
  encode.trailing_newline = true;
  const std::string data = base::EncodeJson(DesktopSettingsToJson(s), encode);
  base::AtomicWriteOptions write;
  write.mode = 0600;
  write.create_dir = false;
  return base::WriteFileAtomic(path.value, data, write);
}

}  // namespace

DesktopSettings DefaultDesktopSettings() {
  DesktopSettings s;
  s.AutoStartBackend = true;
  s.FloatingWidgetEnabled = true;
  s.DeveloperEnvironment.Enabled = false;
  s.DeveloperEnvironment.Mode = kDefaultMode;
  s.DeveloperEnvironment.BaseURL = kDefaultBaseURL;
  s.DeveloperEnvironment.DeviceName = kDefaultDeviceName;
  s.DeveloperEnvironment.HostAlias = kDefaultHostAlias;
  s.DeveloperEnvironment.ManagedTunnelEnabled = false;
  return s;
}

base::Result<DesktopSettings> LoadDesktopSettings() {
  const DesktopSettings defaults = DefaultDesktopSettings();
  auto path = internal::DesktopSettingsPath();
  if (!path.ok()) return {defaults, path.err};
  auto data = base::ReadFile(path.value);
  if (!data.ok()) {
    if (base::Is(data.err, base::ErrNotExist)) return {defaults, base::Error()};
    return {defaults, data.err};
  }
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return {defaults, parsed.err};

  DesktopSettings s = defaults;
  base::JsonObjectReader reader(parsed.value, "settings.DesktopSettings");
  reader.Bool("autoStartBackend", s.AutoStartBackend);
  reader.Bool("floatingWidgetEnabled", s.FloatingWidgetEnabled);
  reader.Object("developerEnvironment", "settings.DeveloperEnvironmentSettings",
                [&s](base::JsonObjectReader& dev) {
                  auto& d = s.DeveloperEnvironment;
                  dev.Bool("enabled", d.Enabled);
                  dev.String("mode", d.Mode);
                  dev.String("repoPath", d.RepoPath);
                  dev.String("baseUrl", d.BaseURL);
                  dev.String("deviceName", d.DeviceName);
                  dev.String("hostAlias", d.HostAlias);
                  dev.Bool("managedTunnelEnabled", d.ManagedTunnelEnabled);
                });
  if (reader.err()) return {defaults, reader.err()};

  // A file written before the widget existed keeps it off; only the exact
  // key counts.
  if (!reader.HasExactKey("floatingWidgetEnabled")) s.FloatingWidgetEnabled = false;
  return s;
}

base::Error SaveDesktopSettings(DesktopSettings s) {
  std::lock_guard<std::mutex> lock(FileMutex());
  return SaveLocked(std::move(s));
}

base::Error UpdateDesktopSettings(const std::function<base::Error(DesktopSettings&)>& change) {
  std::lock_guard<std::mutex> lock(FileMutex());
  auto loaded = LoadDesktopSettings();
  DesktopSettings s = loaded.ok() ? std::move(loaded.value) : DefaultDesktopSettings();
  if (auto err = change(s)) return err;
  return SaveLocked(std::move(s));
}

base::Json DesktopSettingsToJson(const DesktopSettings& s) {
  const auto& d = s.DeveloperEnvironment;
  base::Json dev = base::Json::object();
  dev["enabled"] = d.Enabled;
  if (!d.Mode.empty()) dev["mode"] = d.Mode;
  if (!d.RepoPath.empty()) dev["repoPath"] = d.RepoPath;
  if (!d.BaseURL.empty()) dev["baseUrl"] = d.BaseURL;
  if (!d.DeviceName.empty()) dev["deviceName"] = d.DeviceName;
  if (!d.HostAlias.empty()) dev["hostAlias"] = d.HostAlias;
  if (d.ManagedTunnelEnabled) dev["managedTunnelEnabled"] = true;

  base::Json out = base::Json::object();
  out["autoStartBackend"] = s.AutoStartBackend;
  out["floatingWidgetEnabled"] = s.FloatingWidgetEnabled;
  out["developerEnvironment"] = std::move(dev);
  return out;
}

namespace internal {

DesktopSettings NormalizeDesktopSettings(DesktopSettings s) {
  auto& d = s.DeveloperEnvironment;
  if (d.Mode.empty()) d.Mode = kDefaultMode;
  if (d.BaseURL.empty()) d.BaseURL = kDefaultBaseURL;
  if (d.DeviceName.empty()) d.DeviceName = kDefaultDeviceName;
  if (d.HostAlias.empty()) d.HostAlias = kDefaultHostAlias;
  return s;
}

base::Result<std::string> DesktopSettingsPath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return base::Result<std::string>(std::string(), dir.err);
  return base::JoinPath({dir.value, kDesktopSettingsFileName});
}

}  // namespace internal

}  // namespace larkspindle::settings
