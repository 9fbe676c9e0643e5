/*
 * Serves the settings page's bound calls. Every Set* call except SetLaunchAtLogin goes through
 * Change, which does a read-modify-write of the settings file via settings::UpdateDesktopSettings
 * and, only when that save succeeds, hands the saved record first to the live switches and then to
 * each follower. Launch at login is kept only in the autostart entry on disk, so SetLaunchAtLogin
 * and the reset act on that entry and then re-read the state. The open calls resolve a path and
 * return "" on success or a message, and the Codex hook calls first look for the service
 * executable under app_root.
 */
#include "desktop-app/internal/preferences/controller.h"

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/settings/autostart.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/settings.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::preferences {

// Null in two cases: the autostart entry's path cannot be resolved, or the launched program's path
// is empty.
std::shared_ptr<const platform::AutostartEntry> ProgramAutostartEntry() {
  auto entry = settings::AutostartEntryPath();
  if (!entry.ok()) return nullptr;
  const std::string program = settings::LaunchedProgramPath();
  if (program.empty()) return nullptr;
  return std::make_shared<platform::AutostartEntry>(entry.value, program);
}

// The cause's message is appended after the fixed prefix.
std::string FriendlyHookStatusError(const base::Error& err) { return "读取 Codex hooks 状态失败：" + err.message(); }

// shared_from_this requires that this controller is already owned by a shared_ptr; each bound
// method then holds the controller alive for as long as the binder keeps it.
void Controller::Bind(lifecycle::MethodBinder& binder) {
  auto self = shared_from_this();
  binder.Bind("GetDesktopSettings", self, &Controller::GetDesktopSettings);
  binder.Bind("SetAutoStartBackend", self, &Controller::SetAutoStartBackend);
  binder.Bind("SetLaunchAtLogin", self, &Controller::SetLaunchAtLogin);
  binder.Bind("SetMinimizeToTray", self, &Controller::SetMinimizeToTray);
  binder.Bind("SetAllowUpdateChecks", self, &Controller::SetAllowUpdateChecks);
  binder.Bind("SetUseSystemAdb", self, &Controller::SetUseSystemAdb);
  binder.Bind("ResetDesktopSettings", self, &Controller::ResetDesktopSettings);
  binder.Bind("OpenDesktopConfigDir", self, &Controller::OpenDesktopConfigDir);
  binder.Bind("OpenDiagnosticsDir", self, &Controller::OpenDiagnosticsDir);
  binder.Bind("OpenBackendConfigDir", self, &Controller::OpenBackendConfigDir);
  binder.Bind("OpenCodexHome", self, &Controller::OpenCodexHome);
  binder.Bind("OpenCodexHooksFile", self, &Controller::OpenCodexHooksFile);
  binder.Bind("ChooseDeveloperRepositoryDir", self, &Controller::ChooseDeveloperRepositoryDir);
  binder.Bind("GetCodexHookStatus", self, &Controller::GetCodexHookStatus);
  binder.Bind("InstallCodexHooks", self, &Controller::InstallCodexHooks);
}

DesktopSettingsState Controller::GetDesktopSettings() {
  // On error the record holds the defaults.
  return StateOf(settings::LoadDesktopSettings().value);
}

// The caller's change runs inside UpdateDesktopSettings. Copying s into saved after the change
// leaves saved holding exactly the record handed back for saving. If the save fails, the switches
// and followers are left alone and the answer is an empty state with the error.
base::Result<DesktopSettingsState> Controller::Change(const std::function<void(settings::DesktopSettings&)>& change) {
  settings::DesktopSettings saved;
  base::Error err = settings::UpdateDesktopSettings([&](settings::DesktopSettings& s) {
    change(s);
    saved = s;
    return base::Error();
  });
  if (err) return {DesktopSettingsState{}, err};
  // The switches are updated before the followers; both see the same saved record.
  if (deps_.switches) deps_.switches->Apply(saved);
  for (const auto& follower : deps_.followers) follower->SettingsSaved(saved);
  return StateOf(saved);
}

base::Result<DesktopSettingsState> Controller::SetAutoStartBackend(bool enabled) {
  // Capturing enabled by reference holds only because Change runs the callback before returning.
  return Change([&](settings::DesktopSettings& s) { s.auto_start_backend = enabled; });
}

base::Result<DesktopSettingsState> Controller::SetMinimizeToTray(bool enabled) {
  return Change([&](settings::DesktopSettings& s) { s.minimize_to_tray = enabled; });
}

base::Result<DesktopSettingsState> Controller::SetAllowUpdateChecks(bool enabled) {
  return Change([&](settings::DesktopSettings& s) { s.allow_update_checks = enabled; });
}

base::Result<DesktopSettingsState> Controller::SetUseSystemAdb(bool enabled) {
  return Change([&](settings::DesktopSettings& s) { s.use_system_adb = enabled; });
}

// This call leaves the settings file untouched. Without an entry it fails with
// kNoAutostartMessage. After Enable or Disable it re-reads the state, so the answer shows the
// entry as it now is on disk.
base::Result<DesktopSettingsState> Controller::SetLaunchAtLogin(bool enabled) {
  if (!deps_.autostart) return {DesktopSettingsState{}, base::Error::New(kNoAutostartMessage)};
  if (base::Error err = enabled ? deps_.autostart->Enable() : deps_.autostart->Disable()) {
    return {DesktopSettingsState{}, err};
  }
  return GetDesktopSettings();
}

// The login entry is removed first; if that fails, the settings file is left as it was. After
// that, followers see SettingsSaved from Change and then SettingsReset, in that order.
base::Result<DesktopSettingsState> Controller::ResetDesktopSettings() {
  settings::DesktopSettings defaults = settings::DefaultDesktopSettings();
  if (deps_.autostart) {
    if (base::Error err = deps_.autostart->Disable()) return {DesktopSettingsState{}, err};
  }
  auto reset = Change([&](settings::DesktopSettings& s) { s = defaults; });
  // A failed save returns before any follower is told of a reset.
  if (reset.err) return reset;
  for (const auto& follower : deps_.followers) follower->SettingsReset(defaults);
  return GetDesktopSettings();
}

std::string Controller::OpenPath(const std::string& path) {
  if (path.empty()) return kEmptyPathMessage;
  // A truthy result from Open counts as failure, as in the test where xdg-open exits 1; a missing
  // opener fails the same way.
  if (!deps_.opener || deps_.opener->Open(path)) return kOpenFailedMessage;
  return "";
}

std::string Controller::OpenDesktopConfigDir() {
  auto dir = settings::ConfigDir();
  if (!dir.ok()) return kNoConfigDirMessage;
  return OpenPath(dir.value);
}

std::string Controller::OpenDiagnosticsDir() {
  // The folder the export writes to.
  auto dir = settings::DiagnosticsDir();
  if (!dir.ok()) return kNoConfigDirMessage;
  const std::string& path = dir.value;
  // The folder is created first, so it can be opened even before any export has made it; a truthy
  // MkdirAll result counts as failure.
  if (base::MkdirAll(path, 0755)) return kOpenFailedMessage;
  return OpenPath(path);
}

std::string Controller::OpenBackendConfigDir() {
  const std::string path = settings::BackendConfigPath();
  if (path.empty()) return kNoBackendConfigMessage;
  // The resolved path names the config file, so its directory is opened instead.
  return OpenPath(base::DirName(path));
}

std::string Controller::OpenCodexHome() {
  auto home = config::ResolveCodexHome("");
  if (!home.ok()) return kNoCodexHomeMessage;
  return OpenPath(home.value);
}

std::string Controller::OpenCodexHooksFile() {
  auto path = codex::HooksPath();
  if (!path.ok()) return kNoHooksPathMessage;
  return OpenPath(path.value);
}

// For example, an app_root of "/tmp/t/repo/desktop-app" gives "/tmp/t/repo".
std::string Controller::RepoRoot() const { return base::CleanPath(base::DirName(deps_.app_root)); }

// Fails while there is no host or the host has no shell context yet. The current value is trimmed,
// and a blank one falls back to RepoRoot, so "  /home/me/old  " starts the dialog at
// "/home/me/old".
base::Result<std::string> Controller::ChooseDeveloperRepositoryDir(const std::string& current) {
  shell::RuntimePtr shell = deps_.host ? deps_.host->ShellContext() : nullptr;
  if (!shell) return base::Error::New("目录选择窗口尚不可用：程序仍在启动");
  platform::DirectoryDialogOptions options;
  options.title = kRepositoryDialogTitle;
  options.can_create_directories = true;
  options.default_directory = base::TrimSpace(current);
  if (options.default_directory.empty()) options.default_directory = RepoRoot();
  return shell->OpenDirectoryDialog(options);
}

// The inspection runs even with an empty binary path, so hooks installed earlier are still
// reported. An inspection error replaces the message, and a blank path with no installed hooks
// puts the locator's message over both: no service plus an unreadable hooks file yields the
// locator's message.
codex::HookStatus Controller::GetCodexHookStatus() {
  auto binary = backend::NewBinaryLocator(deps_.app_root).Resolve();
  const std::string path = binary.ok() ? binary.value.path : "";
  base::Result<codex::HookStatus> inspected = codex::InspectLarkSpindleHooks(path);
  codex::HookStatus status = inspected.value;
  if (inspected.err) status.message = FriendlyHookStatusError(inspected.err);
  if (base::IsBlank(path) && !status.installed) status.message = backend::BinaryLocator::FriendlyError();
  return status;
}

// When the service cannot be resolved, its error comes back and nothing is written.
base::Result<codex::HookStatus> Controller::InstallCodexHooks() {
  auto binary = backend::NewBinaryLocator(deps_.app_root).Resolve();
  if (!binary.ok()) return binary.err;
  return codex::InstallLarkSpindleHooks(binary.value.path);
}

}  // namespace larkspindle::preferences
