#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/platform/folder_opener.h"
#include "desktop-app/internal/preferences/state.h"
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
// "读取 Codex hooks 状态失败：" + the cause.
std::string FriendlyHookStatusError(const base::Error& err);

// The settings page's calls: the desktop settings, the folders it opens for
// the user, the developer repository chooser and the Codex hooks.
class Controller : public lifecycle::Component, public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    // Where the service executable is looked for; its parent is the
    // repository root.
    std::string app_root;
    // The shell context; null before start-up has kept one.
    std::function<shell::RuntimePtr()> shell;
    std::shared_ptr<platform::FolderOpener> opener;
  };

  explicit Controller(Dependencies deps) : deps_(std::move(deps)) {}

  std::string_view Name() const override { return "preferences"; }
  void Bind(lifecycle::MethodBinder& binder) override;

  DesktopSettingsState GetDesktopSettings();
  // Takes effect at the next start; the running service is left alone.
  base::Result<DesktopSettingsState> SetAutoStartBackend(bool enabled);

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
  const Dependencies deps_;
};

}  // namespace larkspindle::preferences
