/*
 * Checks and derives what is needed to run the developer copy from a source checkout. It resolves
 * the checkout and its start script, works out the loopback listen address and health endpoint
 * from the base URL's port, and normalises, validates and compares configurations. It also maps
 * start failures onto fixed go-related messages and searches for the go binary. That search tries
 * PATH, then fixed candidate files, then each shell's login run of "command -v go", with a time
 * limit per shell.
 */
#include "desktop-app/internal/devenv/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/hostport.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace larkspindle::devenv {

namespace {

// Whitespace and all trailing slashes are removed, and an empty result becomes kDefaultBaseURL, so
// later parsing always gets a non-empty URL.
std::string NormalizeBaseURL(std::string_view base_url) {
  std::string url = base::TrimRight(base::TrimSpace(base_url), "/");
  return url.empty() ? kDefaultBaseURL : url;
}

// An absolute URL with a scheme, or an absolute path: what an HTTP request
// may name as its target (no fragment is split off, so a "#" in the host or
// port makes it invalid).
bool IsRequestTarget(std::string_view text) { return base::ParseRequestUri(text).ok(); }

// The loopback port of the base URL; kDefaultPort when it names none or does not parse.
std::string LoopbackPort(std::string_view base_url) {
  auto u = base::ParseUrl(NormalizeBaseURL(base_url));
  if (!u.ok() || u.value.Port().empty()) return kDefaultPort;
  return u.value.Port();
}

std::string HomeDir() {
  // An unset HOME gives "", which makes DefaultGoLookupOptions skip the home-directory candidates.
  const char* home = std::getenv("HOME");
  return home ? base::TrimSpace(home) : "";
}

}  // namespace

base::Result<std::string> ResolveRepoPath(std::string_view repo_path) {
  // Three distinct errors, checked in order: blank input, a path that cannot be made absolute, and
  // a path that is not an existing directory. The absolute form is what is returned.
  const std::string trimmed = base::TrimSpace(repo_path);
  if (trimmed.empty()) return base::Error::New("请先选择开发仓库");
  const std::string abs = base::AbsPath(trimmed);
  if (abs.empty()) return base::Error::New("开发仓库路径无法解析");
  if (!base::IsDir(abs)) return base::Error::New("开发仓库路径不存在");
  return abs;
}

base::Result<std::string> WorkspaceScriptPath(std::string_view repo_path) {
  const std::string trimmed = base::TrimSpace(repo_path);
  // The trimmed path is joined as given, not made absolute. The script only has to exist and not
  // be a directory; it does not have to be executable.
  if (trimmed.empty()) return base::Error::New("开发仓库路径为空");
  const std::string script = base::JoinPath({trimmed, kScriptRelPath});
  if (!base::FileExistsNotDir(script)) return base::Error::New("所选仓库缺少 scripts/start-local.sh");
  return script;
}

std::string EnvFilePath(std::string_view repo_path) {
  const std::string trimmed = base::TrimSpace(repo_path);
  // A blank checkout gives "" rather than a bare relative file name.
  if (trimmed.empty()) return "";
  return base::JoinPath({trimmed, kEnvFileName});
}

std::vector<Repository> DetectRepositories(std::string_view repo_path) {
  const std::string trimmed = base::TrimSpace(repo_path);
  // Returns at most one entry: the given checkout, labelled by its last path part and marked as
  // detected. It is valid exactly when the start script is found, and the message is then the
  // script's file name, otherwise the lookup's error text.
  if (trimmed.empty()) return {};
  Repository repo;
  repo.path = trimmed;
  repo.label = base::BaseName(trimmed);
  repo.auto_detected = true;
  auto script = WorkspaceScriptPath(trimmed);
  repo.valid = script.ok();
  repo.message = script.ok() ? base::BaseName(script.value) : script.err.message();
  return {repo};
}

std::string LoopbackHealthEndpoint(std::string_view base_url) {
  return "http://127.0.0.1:" + LoopbackPort(base_url) + "/healthz";
}

std::string LoopbackListenForBaseURL(std::string_view base_url) { return "127.0.0.1:" + LoopbackPort(base_url); }

bool ListenReachesLoopback(std::string_view listen, std::string_view loopback) {
  // Either address failing to split into host and port makes the answer false.
  auto service = base::SplitHostPort(base::TrimSpace(listen));
  auto probed = base::SplitHostPort(base::TrimSpace(loopback));
  if (!service.ok() || !probed.ok()) return false;
  auto service_port = base::ParsePort(service.value.port);
  auto probed_port = base::ParsePort(probed.value.port);
  // Ports are parsed and compared as numbers, and any mismatch or parse failure means the service
  // cannot be reached at the probed address.
  if (!service_port.ok() || !probed_port.ok() || service_port.value != probed_port.value) return false;
  const std::string host = base::ToLowerAscii(service.value.host);
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "127.0.0.1" || host == "localhost";
}

// Steps run in order and return the first error: the mode is defaulted, then the URL is normalised
// and checked as a request target, then the alias is trimmed, then the mode must equal the
// workspace mode, then the checkout must resolve. The returned cfg keeps repo_path as given, not
// its resolved absolute form.
base::Result<Config> NormalizeConfig(Config cfg) {
  cfg.mode = base::TrimSpace(cfg.mode);
  if (cfg.mode.empty()) cfg.mode = kWorkspaceMode;
  cfg.base_url = NormalizeBaseURL(cfg.base_url);
  if (!IsRequestTarget(cfg.base_url)) return base::Error::New("开发环境地址不合法");
  cfg.host_alias = base::TrimSpace(cfg.host_alias);
  if (cfg.mode != kWorkspaceMode) return base::Error::New("未知开发环境模式：" + cfg.mode);
  auto repo = ResolveRepoPath(cfg.repo_path);
  if (!repo.ok()) return repo.err;
  return cfg;
}

bool ConfigChanged(const Config& previous, const Config& next) {
  auto clean = [](std::string_view p) { return base::CleanPath(base::TrimSpace(p)); };
  // Repo paths are compared after trimming and CleanPath, so "/src/app/" and "/src/app" count as
  // the same. The URL and alias are compared trimmed. device_name is not compared, so a change to
  // it alone reports no change.
  return previous.enabled != next.enabled || previous.mode != next.mode ||
         clean(previous.repo_path) != clean(next.repo_path) ||
         base::TrimSpace(previous.base_url) != base::TrimSpace(next.base_url) ||
         previous.managed_tunnel_enabled != next.managed_tunnel_enabled ||
         base::TrimSpace(previous.host_alias) != base::TrimSpace(next.host_alias);
}

std::string ClassifyWorkspaceError(std::string_view err_text, const std::vector<std::string>& log_messages) {
  // The error text is checked first, then each log message, and the first text that matches
  // decides the result.
  std::vector<std::string> texts{base::TrimSpace(err_text)};
  for (const auto& m : log_messages) texts.push_back(base::TrimSpace(m));
  for (const auto& text : texts) {
    const std::string lower = base::ToLowerUnicode(text);
    if (base::Contains(lower, "go: command not found")) return kGoNotFound;
    // Either marker must appear together with "go" anywhere in the same lowercased text. A "no
    // such file or directory" line that contains "go" anywhere maps to kGoToolchainUnusable.
    if ((base::Contains(lower, "larkspindle_go_bin") || base::Contains(lower, "no such file or directory")) &&
        base::Contains(lower, "go")) {
      return kGoToolchainUnusable;
    }
  }
  // When nothing matches, the caller gets the trimmed error text unchanged.
  return base::TrimSpace(err_text);
}

// Entries are separated by ":". A blank dir leaves the value unchanged, an empty value becomes dir
// alone, and a dir already present (compared trimmed) is not added again. Otherwise dir goes
// first: "/usr/bin" with "/opt/go/bin" gives "/opt/go/bin:/usr/bin".
std::string PrependPathDir(std::string_view path_value, std::string_view dir) {
  const std::string d = base::TrimSpace(dir);
  if (d.empty()) return std::string(path_value);
  if (path_value.empty()) return d;
  for (const auto& entry : base::Split(path_value, ":")) {
    if (base::TrimSpace(entry) == d) return std::string(path_value);
  }
  return d + ":" + std::string(path_value);
}

bool IsExecutableFile(std::string_view path) {
  const std::string p = base::TrimSpace(path);
  if (p.empty()) return false;
  struct stat st {};
  // stat follows symbolic links. A missing path or a directory is rejected.
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Any of the owner, group or other execute bits counts. It does not test whether the current
  // user may run the file.
  return (st.st_mode & 0111) != 0;
}

std::string StartCommandLabel(std::string_view repo, std::string_view script) {
  const std::string r = base::TrimSpace(repo);
  const std::string s = base::TrimSpace(script);
  if (r.empty() || s.empty()) return "";
  std::string rel;
  // The script's path relative to the checkout, such as "scripts/start-local.sh". When RelPath
  // fails, gives a blank result, or climbs out with "..", the full script path is shown instead.
  if (!base::RelPath(r, s, &rel) || base::IsBlank(rel) || base::HasPrefix(rel, "..")) return s;
  return rel;
}

GoLookupOptions DefaultGoLookupOptions() {
  GoLookupOptions o;
  // Fixed locations are tried in this order. The two home-directory ones are added only when HOME
  // is set.
  o.candidate_files = {"/opt/homebrew/bin/go", "/usr/local/bin/go", "/usr/local/go/bin/go"};
  const std::string home = HomeDir();
  if (!home.empty()) {
    o.candidate_files.push_back(base::JoinPath({home, ".asdf", "shims", "go"}));
    o.candidate_files.push_back(base::JoinPath({home, ".local", "bin", "go"}));
  }
  const char* shell = std::getenv("SHELL");
  // The user's $SHELL is tried first, then zsh, bash and sh, each added only if not already
  // listed.
  if (shell && !base::IsBlank(shell)) o.shells.push_back(base::TrimSpace(shell));
  for (const char* s : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (std::find(o.shells.begin(), o.shells.end(), s) == o.shells.end()) o.shells.push_back(s);
  }
  return o;
}

base::Result<std::string> DiscoverGoBinary(const GoLookupOptions& options) {
  // PATH wins whenever it yields a non-blank path. Candidate files come next, then login shells.
  auto on_path = base::LookPath("go");
  if (on_path.ok() && !base::IsBlank(on_path.value)) return on_path.value;
  for (const auto& file : options.candidate_files) {
    if (IsExecutableFile(file)) return base::TrimSpace(file);
  }
  for (const auto& shell : options.shells) {
    if (!IsExecutableFile(shell)) continue;
    base::ProcessOptions opts;
    // A login shell ("-l") reads the user's profile, so it can find a go that only the profile
    // adds to PATH.
    opts.argv = {base::TrimSpace(shell), "-lc", "command -v go"};
    // A profile that waits for input or never ends must not hold the start.
    opts.new_process_group = true;
    opts.kill_group_on_exit = true;
    base::RunResult run = base::Run(std::move(opts), options.shell_limit);
    // An error or a run past options.shell_limit moves on to the next shell.
    if (run.err || run.timed_out) continue;
    const std::string found = base::TrimSpace(run.stdout_text);
    // The printed path must itself be an executable file, so an alias or function name printed by
    // the shell is not accepted.
    if (IsExecutableFile(found)) return found;
  }
  // Fails with kGoNotFound only after every source has been tried.
  return base::Error::New(kGoNotFound);
}

}  // namespace larkspindle::devenv
