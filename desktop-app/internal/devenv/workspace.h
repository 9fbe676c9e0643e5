#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/devenv/records.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "internal/base/error.h"

namespace larkspindle::devenv {

inline constexpr const char* kDefaultBaseURL = settings::kDeveloperBaseURL.data();
inline constexpr const char* kDefaultPort = settings::kDeveloperPort;
inline constexpr const char* kWorkspaceMode = "workspace";
inline constexpr const char* kScriptRelPath = "scripts/start-local.sh";
inline constexpr const char* kEnvFileName = ".env.development";
inline constexpr const char* kGoNotFound = "未找到 Go 命令。请先安装 Go，或把 go 加入 PATH 后重新打开 Desktop。";
inline constexpr const char* kGoToolchainUnusable = "未找到可用的 Go 工具链。请确认 Go 已安装，并重新打开 Desktop。";

// The trimmed checkout path made absolute; it must be an existing directory.
base::Result<std::string> ResolveRepoPath(std::string_view repo_path);
// <repo>/scripts/start-local.sh, which must exist and not be a directory.
base::Result<std::string> WorkspaceScriptPath(std::string_view repo_path);
// <repo>/.env.development, or "" for a blank repository.
std::string EnvFilePath(std::string_view repo_path);
// No entry for a blank path, else exactly one for the trimmed path.
std::vector<Repository> DetectRepositories(std::string_view repo_path);

// The developer copy is always probed, started and stopped on loopback at
// the base URL's port (kDefaultPort when it names none, whatever the scheme).
std::string LoopbackHealthEndpoint(std::string_view base_url);
std::string LoopbackListenForBaseURL(std::string_view base_url);
// Whether a service listening at listen (host:port) answers at loopback
// ("127.0.0.1:<port>"): the ports agree and its host is blank, a wildcard
// ("0.0.0.0", "::"), "127.0.0.1" or "localhost".
bool ListenReachesLoopback(std::string_view listen, std::string_view loopback);

// Mode, base URL and host alias normalised, the base URL and the checkout
// validated (enabled or not).
base::Result<Config> NormalizeConfig(Config cfg);
// Whether the running copy must be started anew for next (the device name
// alone changes nothing).
bool ConfigChanged(const Config& previous, const Config& next);

// The message under which an exit of the start script is reported.
std::string ClassifyWorkspaceError(std::string_view err_text, const std::vector<std::string>& log_messages);

// PATH with dir in front, unless dir is blank or already one of its entries.
std::string PrependPathDir(std::string_view path_value, std::string_view dir);
// Not blank, exists, no directory, some execute bit.
bool IsExecutableFile(std::string_view path);
// The script relative to the checkout ("scripts/start-local.sh"); "" when
// either is blank.
std::string StartCommandLabel(std::string_view repo, std::string_view script);

// Where the go command is looked for after the desktop's own PATH.
struct GoLookupOptions {
  // Tried in order; the first executable file wins.
  std::vector<std::string> candidate_files;
  // Login shells asked for "command -v go", in order.
  std::vector<std::string> shells;
  // A shell that has not answered by then is killed and passed over.
  std::chrono::milliseconds shell_limit{5000};
};

// The Homebrew, /usr/local and Go-installer locations, then the asdf shim and
// ~/.local/bin under HOME; $SHELL, then zsh, bash and sh.
GoLookupOptions DefaultGoLookupOptions();
// The go command on PATH, else in a candidate file, else as a login shell
// finds it; kGoNotFound when nowhere.
base::Result<std::string> DiscoverGoBinary(const GoLookupOptions& options);

// Finds the go command a start runs with.
class GoLocator {
 public:
  virtual ~GoLocator() = default;
  virtual base::Result<std::string> FindGo() = 0;
};

// DiscoverGoBinary with the default options as they are at each call (HOME
// and SHELL may have changed in between).
class DefaultGoLocator final : public GoLocator {
 public:
  base::Result<std::string> FindGo() override { return DiscoverGoBinary(DefaultGoLookupOptions()); }
};

}  // namespace larkspindle::devenv
