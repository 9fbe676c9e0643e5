#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/platform/autostart_entry.h"
#include "desktop-app/internal/platform/folder_opener.h"
#include "desktop-app/internal/preferences/settings_follower.h"
#include "desktop-app/internal/preferences/state.h"
#include "desktop-app/internal/preferences/switches.h"
#include "desktop-app/internal/shell/shell.h"
#include "internal/base/error.h"
#include "internal/codex/hooks.h"

namespace larkspindle::preferences {

// Messages of the open calls; success is the empty text.
inline constexpr const char* kEmptyPathMessage = "目标路径为空";
inline constexpr const char* kOpenFailedMessage = "打开目录失败";
inline constexpr const char* kNoConfigDirMessage = "无法解析 Desktop 配置目录";
inline constexpr const char* kNoBackendConfigMessage = "未找到本机服务配置路径";
inline constexpr const char* kNoCodexHomeMessage = "无法解析 Codex 目录";
inline constexpr const char* kNoHooksPathMessage = "无法解析 Codex hooks.json 路径";
inline constexpr const char* kRepositoryDialogTitle = "选择开发仓库目录";
inline constexpr const char* kNoAutostartMessage = "无法确定开机启动项的位置（HOME 未设置）";
// "读取 Codex hooks 状态失败：" + the cause.
std::string FriendlyHookStatusError(const base::Error& err);

// The program's login entry; null when its place (HOME unset) or the
// program's path cannot be determined.
std::shared_ptr<const platform::AutostartEntry> ProgramAutostartEntry();

// The settings page's calls: the desktop settings, the folders it opens for
// the user, the developer repository chooser and the Codex hooks.
class Controller : public lifecycle::Component, public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    // Where the service executable is looked for; its parent is the
    // repository root.
    std::string app_root;
    // The shell context (null before start-up has kept one); none when null.
    std::shared_ptr<lifecycle::Host> host;
    std::shared_ptr<platform::FolderOpener> opener;
    // The program's login entry; none when its place cannot be determined.
    std::shared_ptr<const platform::AutostartEntry> autostart;
    // Kept in step with every save; may be null.
    std::shared_ptr<LiveSwitches> switches;
    // The parts that act on a setting at once (update checks, the floating
    // widget): told of every change that was saved and of every reset, in
    // this order.
    std::vector<std::shared_ptr<SettingsFollower>> followers;
  };

  explicit Controller(Dependencies deps) : deps_(std::move(deps)) {}

  std::string_view Name() const override { return "preferences"; }
  void Bind(lifecycle::MethodBinder& binder) override;

  DesktopSettingsState GetDesktopSettings();
  // Takes effect at the next start; the running service is left alone.
  base::Result<DesktopSettingsState> SetAutoStartBackend(bool enabled);
  // Writes or removes the login entry; the answer shows the entry as it is.
  base::Result<DesktopSettingsState> SetLaunchAtLogin(bool enabled);
  // Each takes effect at once: the next close of the window, the next
  // automatic update check, the next adb run.
  base::Result<DesktopSettingsState> SetMinimizeToTray(bool enabled);
  base::Result<DesktopSettingsState> SetAllowUpdateChecks(bool enabled);
  base::Result<DesktopSettingsState> SetUseSystemAdb(bool enabled);
  // "重置 Desktop 配置": the settings file holds the defaults and the login
  // entry goes (the default is off). Logs and diagnostics stay.
  base::Result<DesktopSettingsState> ResetDesktopSettings();

  std::string OpenDesktopConfigDir();
  // The folder the diagnostics are exported to (made when missing), so that
  // the user reaches the exported file.
  std::string OpenDiagnosticsDir();
  std::string OpenBackendConfigDir();
  std::string OpenCodexHome();
  std::string OpenCodexHooksFile();
  base::Result<std::string> ChooseDeveloperRepositoryDir(const std::string& current);

  codex::HookStatus GetCodexHookStatus();
  base::Result<codex::HookStatus> InstallCodexHooks();

  // Shows path in the file viewer: "" on success, else the message.
  std::string OpenPath(const std::string& path);
  // The parent of the application root, cleaned.
  std::string RepoRoot() const;

 private:
  // Loads, changes and saves the settings; the switches follow.
  base::Result<DesktopSettingsState> Change(const std::function<void(settings::DesktopSettings&)>& change);

  const Dependencies deps_;
};

}  // namespace larkspindle::preferences
