/*
 * Works out where the desktop program keeps its per-user files, from the XDG variables and HOME.
 * It also finds its project root, its launcher and its resource directories, from the working
 * directory and the executable's path. Each public function reads the environment or process state
 * and passes it to an internal helper that takes those inputs as arguments. The four XDG getters
 * go through XdgBase and Under, so a missing HOME reaches the directories derived from them as the
 * same error. AppRoot walks upward with FindProjectRoot, which accepts a directory only after
 * TrustedProjectRoot's checks. Resource-root lists are built through AddRoot.
 */
#include "desktop-app/internal/settings/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/trusted_dir.h"
#include "internal/config/config.h"

namespace larkspindle::settings {

namespace {

// A failed base passes its error on with an empty path. That is how LogsDir and DiagnosticsDir
// fail exactly when StateDir does, and RuntimeDir when DataDir does.
base::Result<std::string> Under(base::Result<std::string> base_dir, std::initializer_list<std::string_view> rest) {
  if (!base_dir.ok()) return base::Result<std::string>(std::string(), base_dir.err);
  std::vector<std::string> parts{base_dir.value};
  for (std::string_view r : rest) parts.emplace_back(r);
  return base::JoinPath(parts);
}

}  // namespace

base::Result<std::string> ConfigDir() { return Under(internal::XdgBase("XDG_CONFIG_HOME", ".config"), {kAppDirName}); }
base::Result<std::string> StateDir() {
  return Under(internal::XdgBase("XDG_STATE_HOME", ".local/state"), {kAppDirName});
}
base::Result<std::string> DataDir() { return Under(internal::XdgBase("XDG_DATA_HOME", ".local/share"), {kAppDirName}); }
base::Result<std::string> CacheDir() { return Under(internal::XdgBase("XDG_CACHE_HOME", ".cache"), {kAppDirName}); }
base::Result<std::string> RuntimeDir() { return Under(DataDir(), {kRuntimeDirName}); }
base::Result<std::string> LogsDir() { return Under(StateDir(), {kLogsDirName}); }
base::Result<std::string> DiagnosticsDir() { return Under(StateDir(), {kDiagnosticsDirName}); }
// The empty variable name makes XdgBase skip the environment, so this directory is always taken
// under HOME.
base::Result<std::string> LegacyConfigDir() { return Under(internal::XdgBase("", ""), {kLegacyConfigDirName}); }

// Example with HOME=/home/dev: "/home/dev/x" becomes "~/x" and "/home/dev" becomes "~".
// "/home/devx" is unchanged because the character after the prefix must be '/'. A HOME of "/" is
// left alone, since it would turn every absolute path into a "~" path.
std::string HomeLabel(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || path.empty()) return path;
  const std::string h = base::CleanPath(home);
  if (h == "/") return path;
  if (path == h) return "~";
  if (path.size() > h.size() && path.compare(0, h.size(), h) == 0 && path[h.size()] == '/') {
    return "~" + path.substr(h.size());
  }
  return path;
}

std::string AppRoot() { return internal::AppRootFrom(internal::WorkingDir(), internal::ExecutablePath()); }

std::string LaunchedProgramPath() { return internal::LaunchedProgramFrom(internal::ExecutablePath()); }

std::vector<std::string> BundledResourceRoots(const std::string& app_root) {
  return internal::BundledResourceRootsFrom(app_root, internal::ExecutablePath());
}

std::vector<std::string> RuntimeResourceRoots(const std::string& app_root) {
  std::vector<std::string> roots;
  // The runtime directory is listed ahead of the shipped roots. When DataDir fails it is left out
  // rather than failing the list.
  if (auto runtime = RuntimeDir(); runtime.ok()) internal::AddRoot(roots, runtime.value);
  for (const auto& root : BundledResourceRoots(app_root)) internal::AddRoot(roots, root);
  return roots;
}

std::string BackendConfigPath() {
  auto path = config::ResolvePath("");
  if (!path.ok()) return "";
  return path.value;
}

namespace internal {

base::Result<std::string> XdgBase(const char* env_name, std::string_view home_default) {
  if (env_name != nullptr && *env_name != '\0') {
    // The XDG rules: a relative or empty value is invalid and ignored.
    const char* value = std::getenv(env_name);
    // Only a value starting with '/' is used, and HOME is not consulted first. An absolute
    // variable therefore works even when HOME is unset.
    if (value != nullptr && value[0] == '/') return base::CleanPath(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Result<std::string>(std::string(), base::Error::New("$HOME is not defined"));
  }
  return base::JoinPath({home, home_default});
}

std::string WorkingDir() {
  // Starts at 256 bytes and doubles while getcwd reports ERANGE. Once the buffer is past 1 << 20
  // bytes, the next failure gives "", so the largest try is 2^21 bytes. Any other errno gives ""
  // at once.
  std::string buf(256, '\0');
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd leaves a NUL-terminated string in the larger buffer, so the string is cut back to
      // that length.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutablePath() { return base::ExecutablePath(); }

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts and a dangling link does not.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

std::string LaunchedProgramFrom(const std::string& exe) {
  constexpr std::string_view kDesktopProgram = "/larkspindle-desktop-main";
  if (!base::HasSuffix(exe, kDesktopProgram)) return exe;
  // Removes the 5-character "-main" suffix: ".../larkspindle-desktop-main" becomes
  // ".../larkspindle-desktop". That path is used only when it names a regular file.
  std::string first_stage = exe.substr(0, exe.size() - std::string_view("-main").size());
  return FileExists(first_stage) ? first_stage : exe;
}

std::string TrustedProjectRoot(const std::string& dir) {
  auto opened = base::TrustedDir::Open(dir);
  if (!opened.ok()) return "";
  const base::TrustedDir& root = *opened.value;
  struct stat st {};
  // The marker is looked up through the opened directory's descriptor without following a link.
  // The check therefore concerns the entry inside the directory that Open accepted.
  if (::fstatat(root.fd(), kProjectMarker, &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    // A link of ours (or root's) counts when its target passes the rule.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "";
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(root.fd(), kProjectMarker, target.data(), target.size());
    // A result that fills the whole 4096-byte buffer may be truncated, so it is rejected along
    // with errors and empty targets.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return "";
    target.resize(static_cast<size_t>(n));
    // A relative target is resolved against the root's path, the directory the link lives in.
    const std::string abs = base::IsAbsPath(target) ? base::CleanPath(target) : base::JoinPath({root.path(), target});
    auto target_dir = base::TrustedDir::Open(base::DirName(abs));
    if (!target_dir.ok() || !target_dir.value->HasFile(base::BaseName(abs))) return "";
    // The root's own path is returned, not the link target's directory.
    return root.path();
  }
  return root.HasFile(kProjectMarker) ? root.path() : "";
}

std::string FindProjectRoot(const std::string& start) {
  std::string dir = base::CleanPath(start);
  while (true) {
    if (std::string root = TrustedProjectRoot(dir); !root.empty()) return root;
    // Each level probes the directory and then its desktop-app child. A walk from
    // checkout/build/bin therefore returns checkout/desktop-app once it reaches checkout.
    if (std::string root = TrustedProjectRoot(base::JoinPath({dir, kDesktopAppDirName})); !root.empty()) return root;
    std::string parent = base::DirName(dir);
    // DirName returning its own input marks the top of the walk.
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

std::string AppRootFrom(const std::string& working_dir, const std::string& exe_path) {
  if (!working_dir.empty()) {
    std::string root = FindProjectRoot(working_dir);
    if (!root.empty()) return root;
  }
  if (exe_path.empty()) return ".";
  const std::string exe_dir = base::DirName(exe_path);
  // The walk from the executable obeys the same rule: a copy of the program
  // in someone else's tree finds no root there.
  std::string root = FindProjectRoot(exe_dir);
  if (!root.empty()) return root;
  return exe_dir;
}

std::vector<std::string> BundledResourceRootsFrom(const std::string& app_root, const std::string& exe_path) {
  std::vector<std::string> roots;
  if (!exe_path.empty()) {
    const std::string exe_dir = base::DirName(exe_path);
    // The executable's directory comes first. If app_root names the same directory, AddRoot drops
    // the second entry.
    AddRoot(roots, base::JoinPath({exe_dir, kBundledDirName}));
  }
  AddRoot(roots, base::JoinPath({app_root, kBundledDirName}));
  return roots;
}

void AddRoot(std::vector<std::string>& roots, std::string_view candidate) {
  const std::string trimmed = base::TrimSpace(candidate);
  if (trimmed.empty()) return;
  std::string cleaned = base::CleanPath(trimmed);
  // Cleaned text is compared exactly. "/a//b" and "/a/b/." match "/a/b", but "/A/b" does not.
  if (std::find(roots.begin(), roots.end(), cleaned) != roots.end()) return;
  roots.push_back(std::move(cleaned));
}

}  // namespace internal

std::string TrimRepoPath(const std::string& path) {
  const std::string p = base::TrimSpace(path);
  if (p.empty()) return p;
  // Markers are tried in this order over the whole string, not by position: "/a/bin/x/bundled/y"
  // gives "bundled/y". The + 1 drops the marker's leading slash.
  for (const char* marker : {"/bundled/", "/bin/", "/build/"}) {
    const size_t at = p.find(marker);
    if (at != std::string::npos) return p.substr(at + 1);
  }
  return p;
}

}  // namespace larkspindle::settings
