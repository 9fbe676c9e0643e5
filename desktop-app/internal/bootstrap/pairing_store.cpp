/*
 * Records a device pairing in the backend's config.json and updates the files kept beside it.
 * Persist checks the token, resolves the path and takes the file lock. It then loads the file,
 * writes the token hash into the slot, repairs apkDistDir, appends a history record, adds the hash
 * to the allowlist for the dev slot, and saves last. Clear runs the same lock, load, change and
 * save on the default file.
 */
#include "desktop-app/internal/bootstrap/pairing_store.h"

#include <chrono>
#include <utility>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"

namespace larkspindle::bootstrap {

// Goes up from app_root into dist: "/Apps/LarkSpindle/desktop-app" gives "/Apps/LarkSpindle/dist".
std::string ManagedAPKDistDir(std::string_view app_root) {
  return base::CleanPath(base::JoinPath({app_root, "..", "dist"}));
}

void SetPairingConfig(config::Config& cfg, std::string_view slot, std::string_view token,
                      std::string_view device_name, base::SystemTime at) {
  // Only the token's hash reaches cfg; paired_at is the local RFC 3339 form of at, taken from
  // Options::now.
  cfg.SetPairingForSlot(slot, config::PairingBinding{.token_hash = pairing::HashToken(token),
                                                     .device_name = base::TrimSpace(device_name),
                                                     .paired_at = base::FormatRFC3339Local(at)});
}

void EnsureManagedAPKDistDir(config::Config& cfg, std::string_view managed_dir) {
  const std::string dir = base::TrimSpace(cfg.apk_dist_dir);
  // The checks use the trimmed copy, but a kept absolute value is left as written: " /opt/apk "
  // keeps its spaces, while " dist " or "./x/../apk" is replaced.
  if (dir.empty() || dir == config::kDefaultApkDistDir || !base::IsAbsPath(dir)) {
    cfg.apk_dist_dir = std::string(managed_dir);
  }
}

PairingStore::PairingStore(Options options) : options_(std::move(options)) {
  // Every blank option gets its default here, so the methods call them without testing for an
  // empty std::function.
  if (!options_.default_config_path) options_.default_config_path = settings::BackendConfigPath;
  if (options_.app_root.empty()) options_.app_root = settings::AppRoot();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.save) options_.save = [](const std::string& path, const config::Config& cfg) {
    return config::Save(path, cfg);
  };
}

std::string PairingStore::ConfigPath(std::string_view preferred) const {
  std::string path = base::TrimSpace(preferred);
  // default_config_path is called on every lookup, not cached at construction.
  if (path.empty()) path = base::TrimSpace(options_.default_config_path());
  return path;
}

base::Error PairingStore::Save(const std::string& path, const config::Config& cfg) const {
  return options_.save(path, cfg);
}

base::Result<PairingStore::Saved> PairingStore::Load(std::string_view preferred_path) const {
  const std::string path = ConfigPath(preferred_path);
  if (path.empty()) return base::Error::New(kNoConfigPathMessage);
  // Unreadable files are reported without their cause: the page shows one sentence.
  config::LoadResult loaded = config::Load(path);
  if (loaded.err) return base::Error::New(kConfigUnreadableMessage);
  // loaded.path is the path config::Load reports; Persist and Clear write back to it.
  return Saved{std::move(loaded.config), std::move(loaded.path)};
}

// The page shows one fixed sentence per failed step; the cause stays in the
// error's chain.
base::Result<std::string> PairingStore::Persist(std::string_view preferred_path, std::string_view slot,
                                                std::string_view token, std::string_view device_name) const {
  // The token is checked before any path lookup or lock, so a bad token touches no file.
  if (!pairing::IsUsableToken(token)) return base::Error::New(kInvalidTokenMessage);
  const std::string path = ConfigPath(preferred_path);
  if (path.empty()) return base::Error::New(kNoConfigPathMessage);
  // lock lives until the function returns, so the load, the history and allowlist writes and the
  // save all happen while it is held.
  auto lock = config::LockFile(path);
  auto loaded = Load(path);
  if (loaded.err) return loaded.err;
  config::Config& cfg = loaded.value.config;
  const std::string& resolved = loaded.value.path;

  SetPairingConfig(cfg, slot, token, device_name, options_.now());
  EnsureManagedAPKDistDir(cfg, ManagedAPKDistDir(options_.app_root));
  const config::PairingBinding binding = cfg.PairingForSlot(slot);
  // The history record comes first: if it fails, config.json is left unchanged; if a later step
  // fails, the record stays written.
  if (base::Error err = pairing::RecordBinding(pairing::HistoryPath(resolved),
                                               pairing::BindingRecord{.token_hash = binding.token_hash,
                                                                      .device_name = binding.device_name,
                                                                      .paired_at = binding.paired_at,
                                                                      .source = std::string(pairing::kSourceDesktopBootstrap)})) {
    return base::Error::Wrap(kHistoryFailedMessage, err);
  }
  // The slot is normalized before the comparison, so " DEV " also takes this branch.
  if (config::NormalizePairingSlot(slot) == config::kSlotDev) {
    const std::string allowlist = pairing::ResolveRelativeToConfig(resolved, cfg.dev_update_allowlist);
    if (base::Error err = pairing::AddAllowlistTokenHash(allowlist, binding.token_hash)) {
      return base::Error::Wrap(kAllowlistFailedMessage, err);
    }
  }
  if (base::Error err = Save(resolved, cfg)) return base::Error::Wrap(kSavePairingFailedMessage, err);
  return resolved;
}

base::Result<PairingStore::Saved> PairingStore::Clear(std::string_view slot) const {
  const std::string path = ConfigPath("");
  if (path.empty()) return base::Error::New(kNoConfigPathMessage);
  auto lock = config::LockFile(path);
  auto loaded = Load(path);
  if (loaded.err) return loaded.err;
  loaded.value.config.ClearPairingForSlot(slot);
  EnsureManagedAPKDistDir(loaded.value.config, ManagedAPKDistDir(options_.app_root));
  if (base::Error err = Save(loaded.value.path, loaded.value.config)) {
    return base::Error::Wrap(kSaveConfigFailedMessage, err);
  }
  return std::move(loaded.value);
}

}  // namespace larkspindle::bootstrap
