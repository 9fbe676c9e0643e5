/*
 * Implements the configuration record's pairing slots, its defaults, the public base URL derived
 * from the listen address, and loading and saving the file. There are two slots: dev, and beta,
 * which is mirrored into the legacy top-level tokenHash, deviceName and pairedAt.
 * SyncPairingSlots, run first by ApplyDefaults, fills a blank beta from those legacy fields and
 * copies a non-blank beta back into them. Load reads at most kMaxConfigBytes and applies defaults
 * to the parsed record, or to an empty one when the file is missing. Save applies defaults and
 * replaces the file atomically with mode 0600.
 */
#include "internal/config/config.h"

#include "internal/base/files.h"
#include "internal/base/hostport.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::config {

namespace {

// Any slot text that does not normalise to dev, including unknown ones, is treated as beta.
bool IsDevSlot(std::string_view slot) { return NormalizePairingSlot(slot) == kSlotDev; }

// A blank binding becomes absent, so the key is omitted from the file rather than written as an
// empty object.
std::optional<PairingBinding> StoredOrAbsent(const PairingBinding& trimmed) {
  if (trimmed.IsEmpty()) return std::nullopt;
  return trimmed;
}

PairingBinding LegacyBinding(const Config& cfg) {
  return PairingBinding{cfg.token_hash, cfg.device_name, cfg.paired_at}.Trimmed();
}

}  // namespace

PairingBinding PairingBinding::Trimmed() const {
  return PairingBinding{base::TrimSpace(token_hash), base::TrimSpace(device_name), base::TrimSpace(paired_at)};
}

bool PairingBinding::IsEmpty() const {
  return base::IsBlank(token_hash) && base::IsBlank(device_name) && base::IsBlank(paired_at);
}

PairingSlot NormalizePairingSlot(std::string_view slot) {
  // Example: " DEV " gives dev; "Beta", "" and "prod" all give beta.
  if (base::TrimSpace(base::ToLowerUnicode(slot)) == kSlotDev) return PairingSlot(kSlotDev);
  return PairingSlot(kSlotBeta);
}

void Config::SyncPairingSlots() {
  PairingBinding beta = beta_pairing ? beta_pairing->Trimmed() : PairingBinding{};
  // Example: a file holding only tokenHash "h" gets betaPairing {h, "", ""}.
  if (beta.IsEmpty()) beta = LegacyBinding(*this);
  beta_pairing = StoredOrAbsent(beta);
  dev_pairing = dev_pairing ? StoredOrAbsent(dev_pairing->Trimmed()) : std::nullopt;
  // A blank beta leaves the legacy fields untouched; a non-blank one overwrites them with its
  // trimmed values.
  if (!beta.IsEmpty()) {
    token_hash = beta.token_hash;
    device_name = beta.device_name;
    paired_at = beta.paired_at;
  }
}

void Config::ApplyDefaults() {
  SyncPairingSlots();
  // Only empty or non-positive fields get defaults. public_base_url is only normalised;
  // EffectivePublicBaseURL derives it from listen when it is empty.
  if (listen.empty()) listen = kDefaultListen;
  public_base_url = NormalizePublicBaseURL(public_base_url);
  if (quota_refresh_seconds <= 0) quota_refresh_seconds = kDefaultQuotaRefreshSeconds;
  if (active_session_limit <= 0) active_session_limit = kDefaultActiveSessionLimit;
  if (apk_dist_dir.empty()) apk_dist_dir = kDefaultApkDistDir;
  if (dev_update_allowlist.empty()) dev_update_allowlist = kDefaultDevUpdateAllowlist;
  if (screenshot_upload_dir.empty()) screenshot_upload_dir = kDefaultScreenshotUploadDir;
  if (diagnostic_upload_dir.empty()) diagnostic_upload_dir = kDefaultDiagnosticUploadDir;
}

PairingBinding Config::PairingForSlot(std::string_view slot) const {
  // Dev has no legacy fallback.
  if (IsDevSlot(slot)) return dev_pairing ? dev_pairing->Trimmed() : PairingBinding{};
  PairingBinding beta = beta_pairing ? beta_pairing->Trimmed() : PairingBinding{};
  // Same fallback as SyncPairingSlots, so a record that has not had its defaults applied answers
  // the same way.
  if (beta.IsEmpty()) return LegacyBinding(*this);
  return beta;
}

std::string Config::TokenHashForSlot(std::string_view slot) const { return PairingForSlot(slot).token_hash; }

void Config::SetPairingForSlot(std::string_view slot, const PairingBinding& binding) {
  const PairingBinding trimmed = binding.Trimmed();
  if (IsDevSlot(slot)) {
    dev_pairing = StoredOrAbsent(trimmed);
    return;
  }
  beta_pairing = StoredOrAbsent(trimmed);
  // Setting beta always overwrites the legacy copy, and a blank binding clears it.
  token_hash = trimmed.token_hash;
  device_name = trimmed.device_name;
  paired_at = trimmed.paired_at;
}

void Config::ClearPairingForSlot(std::string_view slot) {
  if (IsDevSlot(slot)) {
    dev_pairing.reset();
    return;
  }
  // The legacy fields must be cleared too; otherwise the next ApplyDefaults would rebuild beta
  // from them.
  beta_pairing.reset();
  token_hash.clear();
  device_name.clear();
  paired_at.clear();
}

void Config::ClearAllPairings() {
  beta_pairing.reset();
  dev_pairing.reset();
  token_hash.clear();
  device_name.clear();
  paired_at.clear();
}

std::string Config::EffectivePublicBaseURL() const {
  std::string url = NormalizePublicBaseURL(public_base_url);
  if (!url.empty()) return url;
  return DefaultPublicBaseURL(listen);
}

std::string NormalizePublicBaseURL(std::string_view url) {
  return base::TrimRight(base::TrimSpace(url), "/");
}

std::string DefaultPublicBaseURL(std::string_view listen) {
  auto split = base::SplitHostPort(base::TrimSpace(listen));
  // An address that cannot be split gives the default listen URL.
  if (!split.ok()) return "http://" + std::string(kDefaultListen);
  std::string host = split.value.host;
  const std::string& port = split.value.port;
  const std::string bare = base::Trim(host, "[]");
  if (bare.empty() || bare == "::" || bare == "0.0.0.0") host = "127.0.0.1";
  // A host containing a colon is an IPv6 literal and gets brackets, so its colons are not read as
  // the port separator.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

base::Result<Config> ParseConfig(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed.ok()) return parsed.err;
  // A binding object is kept even when empty (the defaults drop it later);
  // null leaves it absent.
  Config cfg;
  if (base::Error err = base::FromJson(parsed.value, cfg)) return err;
  return cfg;
}

std::string EncodeConfig(const Config& cfg) {
  base::JsonEncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  opts.trailing_newline = true;
  return base::EncodeJson(ToJson(cfg), opts);
}

LoadResult Load(const std::string& explicit_path) {
  auto resolved = ResolvePath(explicit_path);
  if (!resolved.ok()) return LoadResult{Config{}, "", resolved.err};
  auto data = base::ReadRegularFile(resolved.value, kMaxConfigBytes);
  if (data.ok() || base::Is(data.err, base::ErrNotExist)) {
    // Temporary files of writes killed in an earlier run; only beside a
    // configuration that is a regular file or none yet.
    (void)base::RemoveStaleTempFiles(base::DirName(resolved.value), {base::BaseName(resolved.value)});
  }
  // A missing file yields the defaults and the resolved path, and nothing is written.
  if (!data.ok()) {
    if (base::Is(data.err, base::ErrNotExist)) {
      Config cfg;
      cfg.ApplyDefaults();
      return LoadResult{std::move(cfg), resolved.value, {}};
    }
    // Any other read failure returns an empty path, which is how callers tell failure apart.
    return LoadResult{Config{}, "", data.err};
  }
  auto parsed = ParseConfig(data.value);
  if (!parsed.ok()) return LoadResult{Config{}, "", parsed.err};
  // Defaults are applied to the loaded record only, never written back here.
  parsed.value.ApplyDefaults();
  return LoadResult{std::move(parsed.value), resolved.value, {}};
}

base::Error Save(const std::string& path, Config cfg) {
  // cfg arrives by value, so applying defaults never changes the caller's record.
  cfg.ApplyDefaults();
  if (auto err = base::MkdirAll(base::DirName(path), 0700)) return err;
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  return base::WriteFileAtomic(path, EncodeConfig(cfg), opts);
}

}  // namespace larkspindle::config
