#include "desktop-app/internal/preferences/controller.h"

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/settings/settings.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::preferences {

std::string FriendlyHookStatusError(const base::Error& err) { return "读取 Codex hooks 状态失败：" + err.message(); }

void Controller::Bind(lifecycle::MethodBinder& binder) {
  auto self = shared_from_this();
  binder.Bind("GetDesktopSettings", self, &Controller::GetDesktopSettings);
  binder.Bind("SetAutoStartBackend", self, &Controller::SetAutoStartBackend);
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

base::Result<DesktopSettingsState> Controller::SetAutoStartBackend(bool enabled) {
  DesktopSettingsState saved;
  base::Error err = settings::UpdateDesktopSettings([&](settings::DesktopSettings& s) {
    s.auto_start_backend = enabled;
    saved = StateOf(s);
    return base::Error();
  });
  if (err) return {DesktopSettingsState{}, err};
  return saved;
}

std::string Controller::OpenPath(const std::string& path) {
  if (path.empty()) return kEmptyPathMessage;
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
  if (base::MkdirAll(path, 0755)) return kOpenFailedMessage;
  return OpenPath(path);
}

std::string Controller::OpenBackendConfigDir() {
  const std::string path = settings::BackendConfigPath();
  if (path.empty()) return kNoBackendConfigMessage;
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

std::string Controller::RepoRoot() const { return base::CleanPath(base::DirName(deps_.app_root)); }

base::Result<std::string> Controller::ChooseDeveloperRepositoryDir(const std::string& current) {
  shell::RuntimePtr shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return base::Error::New("目录选择窗口尚不可用：程序仍在启动");
  platform::DirectoryDialogOptions options;
  options.title = kRepositoryDialogTitle;
  options.can_create_directories = true;
  options.default_directory = base::TrimSpace(current);
  if (options.default_directory.empty()) options.default_directory = RepoRoot();
  return shell->OpenDirectoryDialog(options);
}

codex::HookStatus Controller::GetCodexHookStatus() {
  auto binary = backend::NewBinaryLocator(deps_.app_root).Resolve();
  const std::string path = binary.ok() ? binary.value.path : "";
  base::Result<codex::HookStatus> inspected = codex::InspectLarkSpindleHooks(path);
  codex::HookStatus status = inspected.value;
  if (inspected.err) status.message = FriendlyHookStatusError(inspected.err);
  if (base::IsBlank(path) && !status.installed) status.message = backend::BinaryLocator::FriendlyError();
  return status;
}

base::Result<codex::HookStatus> Controller::InstallCodexHooks() {
  auto binary = backend::NewBinaryLocator(deps_.app_root).Resolve();
  if (!binary.ok()) return binary.err;
  return codex::InstallLarkSpindleHooks(binary.value.path);
}

}  // namespace larkspindle::preferences
