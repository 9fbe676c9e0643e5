#include "desktop-app/internal/settings/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::settings {

base::Result<std::string> ConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Result<std::string>(std::string(), base::Error::New("$HOME is not defined"));
  }
  return base::JoinPath({std::string(home) + "/Library/Application Support", kConfigDirName});
}

base::Result<std::string> RuntimeDir() {
  auto dir = ConfigDir();
  if (!dir.ok()) return base::Result<std::string>(std::string(), dir.err);
  return base::JoinPath({dir.value, kRuntimeDirName});
}

std::string AppRoot() { return internal::AppRootFrom(internal::WorkingDir(), internal::ExecutablePath()); }

std::vector<std::string> BundledResourceRoots(const std::string& app_root) {
  return internal::BundledResourceRootsFrom(app_root, internal::ExecutablePath());
}

std::vector<std::string> RuntimeResourceRoots(const std::string& app_root) {
  std::vector<std::string> roots;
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

std::string WorkingDir() {
  std::string buf(256, '\0');
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutablePath() {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced or removed executable; the path is still the
  // one the program was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (base::HasSuffix(buf, kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

bool TrustedProjectRoot(const std::string& dir) {
  // stat, not lstat: what counts is the directory and the file that the
  // paths lead to (a link of ours may point at another user's file).
  const auto ours = [](const std::string& path, bool want_dir) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  return ours(dir, true) && ours(base::JoinPath({dir, kProjectMarker}), false);
}

std::string FindProjectRoot(const std::string& start, RootOwner owner) {
  const auto root = [owner](const std::string& dir) {
    if (!FileExists(base::JoinPath({dir, kProjectMarker}))) return false;
    return owner == RootOwner::kAnyone || TrustedProjectRoot(dir);
  };
  std::string dir = base::CleanPath(start);
  while (true) {
    if (root(dir)) return dir;
    const std::string desktop = base::JoinPath({dir, kDesktopAppDirName});
    if (root(desktop)) return desktop;
    std::string parent = base::DirName(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

std::string AppRootFrom(const std::string& working_dir, const std::string& exe_path) {
  if (!working_dir.empty()) {
    std::string root = FindProjectRoot(working_dir, RootOwner::kUsOrRoot);
    if (!root.empty()) return root;
  }
  if (exe_path.empty()) return ".";
  const std::string exe_dir = base::DirName(exe_path);
  std::string root = FindProjectRoot(exe_dir);
  if (!root.empty()) return root;
  return exe_dir;
}

std::vector<std::string> BundledResourceRootsFrom(const std::string& app_root, const std::string& exe_path) {
  std::vector<std::string> roots;
  if (!exe_path.empty()) {
    const std::string exe_dir = base::DirName(exe_path);
    AddRoot(roots, base::JoinPath({exe_dir, kBundledDirName}));
    AddRoot(roots, base::JoinPath({exe_dir, "..", "Resources", kBundledDirName}));
  }
  AddRoot(roots, base::JoinPath({app_root, kBundledDirName}));
  return roots;
}

void AddRoot(std::vector<std::string>& roots, std::string_view candidate) {
  const std::string trimmed = base::TrimSpace(candidate);
  if (trimmed.empty()) return;
  std::string cleaned = base::CleanPath(trimmed);
  if (std::find(roots.begin(), roots.end(), cleaned) != roots.end()) return;
  roots.push_back(std::move(cleaned));
}

}  // namespace internal

std::string TrimRepoPath(const std::string& path) {
  const std::string p = base::TrimSpace(path);
  if (p.empty()) return p;
  for (const char* marker : {"/bundled/", "/bin/", "/build/"}) {
    const size_t at = p.find(marker);
    if (at != std::string::npos) return p.substr(at + 1);
  }
  return p;
}

}  // namespace larkspindle::settings
