/*
 * Finds where configuration lives by one order of precedence: a non-empty explicit argument is
 * used verbatim, then a non-empty environment variable, then a fixed location under $HOME.
 * ResolvePath and ResolveCodexHome share that order and ResolveUserHome's check that HOME is set
 * and non-empty. TrimHomePath works the other way, shortening a path under $HOME to a ~ form.
 */
#include <cstdlib>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::config {

base::Result<std::string> ResolveUserHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error::New("$HOME is not defined");
  return std::string(home);
}

base::Result<std::string> ResolvePath(const std::string& explicit_path) {
  // Used verbatim, not trimmed or cleaned, so "  " or a//b/../c.json comes back unchanged.
  if (!explicit_path.empty()) return explicit_path;
  if (const char* env = std::getenv("LARKSPINDLE_CONFIG"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  auto home = ResolveUserHome();
  if (!home.ok()) return home.err;
  return base::JoinPath({home.value, ".larkspindle", "config.json"});
}

std::string ResolvePathOrEmpty(const std::string& explicit_path) {
  auto path = ResolvePath(explicit_path);
  return path.ok() ? path.value : std::string();
}

base::Result<std::string> ResolveCodexHome(const std::string& explicit_dir) {
  if (!explicit_dir.empty()) return explicit_dir;
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0') return std::string(env);
  auto home = ResolveUserHome();
  if (!home.ok()) return home.err;
  return base::JoinPath({home.value, ".codex"});
}

std::string TrimHomePath(std::string path) {
  path = base::TrimSpace(path);
  if (path.empty()) return path;
  auto home = ResolveUserHome();
  if (!home.ok()) return path;
  // A trailing separator on HOME does not change which directory it names.
  const std::string root = base::TrimRight(base::TrimSpace(home.value), "/");
  // HOME=/ trims to an empty root; returning here leaves /etc/hosts unchanged instead of rewriting
  // it.
  if (root.empty()) return path;
  if (path == root) return "~";
  // The character after the prefix must be '/': with HOME=/Users/dev, /Users/devx stays as is
  // while /Users/dev/a/b becomes ~/a/b.
  if (path.size() > root.size() && base::HasPrefix(path, root) && path[root.size()] == '/') {
    return "~" + path.substr(root.size());
  }
  return path;
}

}  // namespace larkspindle::config
