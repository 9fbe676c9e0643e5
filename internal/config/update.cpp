/*
 * Serialises load-change-save cycles on one config file among threads of this process. LockFile
 * hands out one mutex per cleaned path, and Update resolves the path, takes that lock, then loads,
 * applies the caller's change and saves while still holding it.
 */
#include <map>
#include <memory>

#include "internal/base/paths.h"
#include "internal/config/config.h"

namespace larkspindle::config {

std::unique_lock<std::mutex> LockFile(const std::string& resolved_path) {
  static std::mutex registry_mu;
  static auto* registry = new std::map<std::string, std::shared_ptr<std::mutex>>();
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard<std::mutex> guard(registry_mu);
    // Keying by the cleaned path makes a/./b/../config.json and a//config.json share the mutex of
    // a/config.json.
    auto& slot = (*registry)[base::CleanPath(resolved_path)];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  // Entries are never removed, so the mutex outlives every lock on it.
  return std::unique_lock<std::mutex>(*mu);
}

base::Result<std::string> Update(const std::string& explicit_path,
                                 const std::function<base::Error(Config&)>& change) {
  auto resolved = ResolvePath(explicit_path);
  if (!resolved.ok()) return resolved.err;
  const std::string& path = resolved.value;
  auto lock = LockFile(path);
  LoadResult loaded = Load(path);
  // Past resolution, a failure still returns the resolved path along with the error, and a failed
  // load or change returns before Save, so nothing is written.
  if (loaded.err) return base::Result<std::string>(path, loaded.err);
  if (auto err = change(loaded.config)) return base::Result<std::string>(path, err);
  if (auto err = Save(path, std::move(loaded.config))) return base::Result<std::string>(path, err);
  return path;
}

}  // namespace larkspindle::config
