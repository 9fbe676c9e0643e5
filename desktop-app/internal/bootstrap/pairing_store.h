#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"

namespace larkspindle::bootstrap {

inline constexpr const char* kInvalidTokenMessage = "生成的设备 token 无效";
inline constexpr const char* kNoConfigPathMessage = "未找到本机服务配置路径";
inline constexpr const char* kConfigUnreadableMessage = "读取本机服务配置失败";
inline constexpr const char* kHistoryFailedMessage = "记录配对历史失败";
inline constexpr const char* kAllowlistFailedMessage = "更新 dev 白名单失败";
inline constexpr const char* kSavePairingFailedMessage = "保存配对信息失败";
inline constexpr const char* kSaveConfigFailedMessage = "保存本机服务配置失败";

// The directory "dist" beside the application root, cleaned.
std::string ManagedAPKDistDir(std::string_view app_root);
// Stores the token's hash, the trimmed device name and the time in the slot
// ("beta" is mirrored into the legacy fields).
void SetPairingConfig(config::Config& cfg, std::string_view slot, std::string_view token,
                      std::string_view device_name, base::SystemTime at);
// A blank, "dist" or relative apkDistDir becomes managed_dir; an absolute one stays.
void EnsureManagedAPKDistDir(config::Config& cfg, std::string_view managed_dir);

// The pairing slots of config.json with the pairing history and the
// developer update allowlist beside it. Every load, change and save of the
// file holds the file's process-wide lock, with the history and the
// allowlist written inside it before the save, so that two pairings, or a
// pairing and the widget credential's hash, never lose each other.
class PairingStore {
 public:
  struct Options {
    // The path of config.json when the caller names none; settings::BackendConfigPath when empty.
    std::function<std::string()> default_config_path;
    // settings::AppRoot() when empty.
    std::string app_root;
    // The system clock when empty.
    std::function<base::SystemTime()> now;
    // config::Save when empty.
    std::function<base::Error(const std::string& path, const config::Config& cfg)> save;
  };
  struct Saved {
    config::Config config;
    std::string path;  // where it was read and written
  };

  explicit PairingStore(Options options = {});

  // The first non-blank of preferred and the default path, trimmed; "" when both are blank.
  std::string ConfigPath(std::string_view preferred) const;
  // Loads config.json for a change ("" for the default path).
  base::Result<Saved> Load(std::string_view preferred_path) const;
  // Writes the pairing of token into slot: history record (source
  // "desktop-bootstrap"), for "dev" the allowlist, then config.json. Returns
  // the path written. The token itself is written nowhere.
  base::Result<std::string> Persist(std::string_view preferred_path, std::string_view slot, std::string_view token,
                                    std::string_view device_name) const;
  // Empties slot in the default config.json and saves it.
  base::Result<Saved> Clear(std::string_view slot) const;

 private:
  base::Error Save(const std::string& path, const config::Config& cfg) const;

  Options options_;
};

}  // namespace larkspindle::bootstrap
