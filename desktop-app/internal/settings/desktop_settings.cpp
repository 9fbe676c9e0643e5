/*
 * Keeps the desktop settings file: defaults, a tolerant load that lays the file's values over
 * them, and saves that normalise and replace the file atomically. Save and Update share one
 * process-wide mutex, so a read-change-write by UpdateDesktopSettings cannot interleave with
 * another save in this process. LoadDesktopSettings takes no lock itself.
 */
#include "desktop-app/internal/settings/desktop_settings.h"

#include <mutex>
#include <utility>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace larkspindle::settings {

namespace {

constexpr const char* kDefaultMode = "workspace";
constexpr const char* kDefaultDeviceName = "watch";

// Every load–modify–save of the file in this process runs under this lock.
std::mutex& FileMutex() {
  // A function-local static is constructed once, thread-safely, on first use.
  static std::mutex mu;
  return mu;
}

// Called only with FileMutex held. The directory is made here with 0755, which is why the atomic
// write itself creates none.
base::Error SaveLocked(DesktopSettings s) {
  auto path = internal::DesktopSettingsPath();
  if (!path.ok()) return path.err;
  if (auto err = base::MkdirAll(base::DirName(path.value), 0755)) return err;
  s = internal::NormalizeDesktopSettings(std::move(s));
  base::JsonEncodeOptions encode;
  encode.indent = 2;
  encode.escape_html = true;
  encode.trailing_newline = true;
  const std::string data = base::EncodeJson(base::ToJson(s), encode);
  base::AtomicWriteOptions write;
  write.mode = 0600;
  write.create_dir = false;
  return base::WriteFileAtomic(path.value, data, write);
}

}  // namespace

DesktopSettings DefaultDesktopSettings() {
  DesktopSettings s;
  s.auto_start_backend = true;
  s.floating_widget_enabled = true;
  s.developer_environment.enabled = false;
  s.developer_environment.mode = kDefaultMode;
  s.developer_environment.base_url = kDeveloperBaseURL;
  s.developer_environment.device_name = kDefaultDeviceName;
  s.developer_environment.host_alias = kDeveloperHostAlias;
  s.developer_environment.managed_tunnel_enabled = false;
  s.minimize_to_tray = true;
  s.allow_update_checks = true;
  s.use_system_adb = true;
  return s;
}

base::Result<DesktopSettings> LoadDesktopSettings() {
  const DesktopSettings defaults = DefaultDesktopSettings();
  auto path = internal::DesktopSettingsPath();
  if (!path.ok()) return {defaults, path.err};
  // Temporary files of writes killed in an earlier run go first.
  (void)base::RemoveStaleTempFiles(base::DirName(path.value), {base::BaseName(path.value)});
  auto data = base::ReadRegularFile(path.value, kMaxDesktopSettingsBytes);
  if (!data.ok()) {
    if (base::Is(data.err, base::ErrNotExist)) return {defaults, base::Error()};
    return {defaults, data.err};
  }
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return {defaults, parsed.err};

  // Decoding over the defaults leaves each absent key at its default.
  DesktopSettings s = defaults;
  base::JsonObjectReader reader(parsed.value, base::RecordTypeName<DesktopSettings>());
  base::ReadRecord(reader, s);
  // A decode error discards the partly filled s and returns plain defaults.
  if (reader.err()) return {defaults, reader.err()};

  // A file written before the widget existed keeps it off; only the exact
  // key counts.
  if (!reader.HasExactKey("floatingWidgetEnabled")) s.floating_widget_enabled = false;
  return s;
}

base::Error SaveDesktopSettings(DesktopSettings s) {
  std::lock_guard<std::mutex> lock(FileMutex());
  return SaveLocked(std::move(s));
}

base::Error UpdateDesktopSettings(const std::function<base::Error(DesktopSettings&)>& change) {
  std::lock_guard<std::mutex> lock(FileMutex());
  auto loaded = LoadDesktopSettings();
  // A failed load, such as a broken file, yields the defaults, so the save below replaces that
  // file with the defaults plus the change.
  DesktopSettings s = loaded.ok() ? std::move(loaded.value) : DefaultDesktopSettings();
  if (auto err = change(s)) return err;
  // SaveLocked, not SaveDesktopSettings: the std::mutex is already held and is not recursive, so
  // locking it again would deadlock.
  return SaveLocked(std::move(s));
}

namespace internal {

DesktopSettings NormalizeDesktopSettings(DesktopSettings s) {
  auto& d = s.developer_environment;
  if (d.mode.empty()) d.mode = kDefaultMode;
  if (d.base_url.empty()) d.base_url = kDeveloperBaseURL;
  if (d.device_name.empty()) d.device_name = kDefaultDeviceName;
  if (d.host_alias.empty()) d.host_alias = kDeveloperHostAlias;
  return s;
}

base::Result<std::string> DesktopSettingsPath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return base::Result<std::string>(std::string(), dir.err);
  return base::JoinPath({dir.value, kDesktopSettingsFileName});
}

}  // namespace internal

}  // namespace larkspindle::settings
