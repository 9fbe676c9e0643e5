#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/text.h"

namespace larkspindle::config {

// The configuration of the local service, shared by the desktop program and
// the service itself. Members are written in this order.
//
// A pairing slot: "beta" (the regular service, the default) or "dev" (the
// developer copy). Slot texts are normalised with NormalizePairingSlot.
using PairingSlot = std::string;

inline constexpr std::string_view kSlotBeta = "beta";
inline constexpr std::string_view kSlotDev = "dev";

// The service's default port and listen address (the page has them too,
// through the generated shared constants).
inline constexpr char kDefaultPort[] = "8787";
inline constexpr std::string_view kDefaultListen = base::kJoined<"127.0.0.1:", kDefaultPort>;
inline constexpr std::string_view kDefaultApkDistDir = "dist";
inline constexpr std::string_view kDefaultDevUpdateAllowlist = ".tmp/larkspindle-dev-update-allowlist.txt";
inline constexpr std::string_view kDefaultScreenshotUploadDir = "~/.larkspindle/screenshots";
inline constexpr std::string_view kDefaultDiagnosticUploadDir = "~/.larkspindle/diagnostics";
inline constexpr int64_t kDefaultQuotaRefreshSeconds = 60;
inline constexpr int64_t kDefaultActiveSessionLimit = 5;

// The binding of one pairing slot; every member is omitted from the file when empty.
struct PairingBinding {
  std::string token_hash;
  std::string device_name;
  std::string paired_at;

  // Each member with surrounding white space removed.
  PairingBinding Trimmed() const;
  // True when all three members are blank.
  bool IsEmpty() const;

  bool operator==(const PairingBinding&) const = default;
};

struct Config {
  std::string listen;                 // "listen", always written
  std::string public_base_url;        // "publicBaseUrl"
  std::string codex_home;             // "codexHome"
  std::string apk_dist_dir;           // "apkDistDir"
  std::string dev_update_allowlist;   // "devUpdateAllowlist"
  std::string screenshot_upload_dir;  // "screenshotUploadDir"
  std::string diagnostic_upload_dir;  // "diagnosticUploadDir"
  std::string widget_token_hash;      // "widgetTokenHash"
  std::optional<PairingBinding> beta_pairing;  // "betaPairing"
  std::optional<PairingBinding> dev_pairing;   // "devPairing"
  // Legacy copies of the beta binding, kept for older readers.
  std::string token_hash;   // "tokenHash"
  std::string device_name;  // "deviceName"
  std::string paired_at;    // "pairedAt"
  int64_t quota_refresh_seconds = 0;  // "quotaRefreshSeconds", always written
  int64_t active_session_limit = 0;   // "activeSessionLimit", always written

  // Synchronises the pairing slots, then fills the defaults of empty fields.
  void ApplyDefaults();

  PairingBinding PairingForSlot(std::string_view slot) const;
  std::string TokenHashForSlot(std::string_view slot) const;
  void SetPairingForSlot(std::string_view slot, const PairingBinding& binding);
  void ClearPairingForSlot(std::string_view slot);
  void ClearAllPairings();

  // The normalised PublicBaseURL, or DefaultPublicBaseURL(Listen) when that is empty.
  std::string EffectivePublicBaseURL() const;

  bool operator==(const Config&) const = default;

 private:
  void SyncPairingSlots();
};

// Lower-cases, trims; "dev" gives "dev", anything else "beta".
PairingSlot NormalizePairingSlot(std::string_view slot);

// Trims surrounding white space, then removes every trailing "/".
std::string NormalizePublicBaseURL(std::string_view url);

// "http://host:port" for a listen address; wildcard and empty hosts become
// 127.0.0.1, IPv6 hosts are bracketed; "http://127.0.0.1:8787" when the
// address has no port or cannot be split.
std::string DefaultPublicBaseURL(std::string_view listen);

// The file's form: declaration order; every member but listen and the two
// numbers left out when empty (a binding's members too).
constexpr auto JsonFields(const PairingBinding*) {
  using R = PairingBinding;
  using base::Empty;
  return base::Record<R>("config.PairingBinding", base::Field("tokenHash", &R::token_hash, Empty::kOmit),
                         base::Field("deviceName", &R::device_name, Empty::kOmit),
                         base::Field("pairedAt", &R::paired_at, Empty::kOmit));
}
constexpr auto JsonFields(const Config*) {
  using R = Config;
  using base::Empty;
  using base::Field;
  return base::Record<R>(
      "config.Config", Field("listen", &R::listen), Field("publicBaseUrl", &R::public_base_url, Empty::kOmit),
      Field("codexHome", &R::codex_home, Empty::kOmit), Field("apkDistDir", &R::apk_dist_dir, Empty::kOmit),
      Field("devUpdateAllowlist", &R::dev_update_allowlist, Empty::kOmit),
      Field("screenshotUploadDir", &R::screenshot_upload_dir, Empty::kOmit),
      Field("diagnosticUploadDir", &R::diagnostic_upload_dir, Empty::kOmit),
      Field("widgetTokenHash", &R::widget_token_hash, Empty::kOmit),
      Field("betaPairing", &R::beta_pairing, Empty::kOmit), Field("devPairing", &R::dev_pairing, Empty::kOmit),
      Field("tokenHash", &R::token_hash, Empty::kOmit), Field("deviceName", &R::device_name, Empty::kOmit),
      Field("pairedAt", &R::paired_at, Empty::kOmit), Field("quotaRefreshSeconds", &R::quota_refresh_seconds),
      Field("activeSessionLimit", &R::active_session_limit));
}

// The record as the file holds it, without defaults applied.
using base::ToJson;
// Decodes file bytes like Go's json.Unmarshal into the record: unknown keys
// are ignored, a wrong type or text that is not JSON is the decoder's error.
// No defaults are applied.
base::Result<Config> ParseConfig(std::string_view data);
// Two-space indented JSON with one trailing line feed.
std::string EncodeConfig(const Config& cfg);

// The user's home directory ($HOME); "$HOME is not defined" when unset or empty.
base::Result<std::string> ResolveUserHome();

// explicit_path when not empty (unchanged), else $LARKSPINDLE_CONFIG when not
// empty, else <home>/.larkspindle/config.json.
base::Result<std::string> ResolvePath(const std::string& explicit_path);
// ResolvePath, or "" when it fails.
std::string ResolvePathOrEmpty(const std::string& explicit_path);

// explicit_dir when not empty, else $CODEX_HOME when not empty, else <home>/.codex.
base::Result<std::string> ResolveCodexHome(const std::string& explicit_dir);

// Shortens a path for display: trimmed; the home directory itself becomes
// "~", a path below it "~/<rest>"; anything else (including a path that only
// shares the home directory's text as a prefix, like /Users/dev2 for
// /Users/dev) is returned trimmed and unchanged. Without a usable home
// directory the trimmed path is returned.
std::string TrimHomePath(std::string path);

// config.json is small; anything larger is not one.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

struct LoadResult {
  Config config;
  std::string path;  // the resolved path; empty on failure
  base::Error err;
};

// Loads the file at the resolved path. A missing file is not an error: the
// defaults are returned and nothing is written. Every other failure returns
// an empty record, an empty path and the error unchanged.
LoadResult Load(const std::string& explicit_path);

// Applies the defaults to a copy of cfg and replaces the file atomically
// (mode 0600; missing directories are created with mode 0700). A failed save
// leaves the previous file untouched and no temporary file behind.
base::Error Save(const std::string& path, Config cfg);

// Load, change and save one configuration file under the process-wide lock
// of that file, so concurrent updates in this process never lose each other.
// A failed load is returned and nothing is saved; when change returns an
// error nothing is saved and that error is returned. The result's value is
// the resolved path (empty when the path could not be resolved). change must
// not call Update or LockFile for the same file (the lock is not recursive).
base::Result<std::string> Update(const std::string& explicit_path,
                                 const std::function<base::Error(Config&)>& change);

// The process-wide lock that Update holds for the file at resolved_path (the
// path is cleaned lexically first), for callers that must read and write the
// file in a step of their own.
std::unique_lock<std::mutex> LockFile(const std::string& resolved_path);

}  // namespace larkspindle::config
