#include "internal/config/config.h"

#include "internal/base/files.h"
#include "internal/base/hostport.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::config {

namespace {

constexpr std::string_view kConfigTypeName = "config.Config";
constexpr std::string_view kBindingTypeName = "config.PairingBinding";

bool IsDevSlot(std::string_view slot) { return NormalizePairingSlot(slot) == kSlotDev; }

std::optional<PairingBinding> StoredOrAbsent(const PairingBinding& trimmed) {
  if (trimmed.IsEmpty()) return std::nullopt;
  return trimmed;
}

PairingBinding LegacyBinding(const Config& cfg) {
  return PairingBinding{cfg.TokenHash, cfg.DeviceName, cfg.PairedAt}.Trimmed();
}

base::Json BindingToJson(const PairingBinding& b) {
  base::Json out = base::Json::object();
  if (!b.TokenHash.empty()) out["tokenHash"] = b.TokenHash;
  if (!b.DeviceName.empty()) out["deviceName"] = b.DeviceName;
  if (!b.PairedAt.empty()) out["pairedAt"] = b.PairedAt;
  return out;
}

void ReadBinding(base::JsonObjectReader& r, std::string_view key, std::optional<PairingBinding>& out) {
  r.Object(key, kBindingTypeName, [&out](base::JsonObjectReader& br) {
    // Like decoding into a pointer: an object allocates the binding (even an
    // empty one; the defaults drop it later), null leaves it absent.
    if (!out) out.emplace();
    br.String("tokenHash", out->TokenHash);
    br.String("deviceName", out->DeviceName);
    br.String("pairedAt", out->PairedAt);
  });
}

}  // namespace

PairingBinding PairingBinding::Trimmed() const {
  return PairingBinding{base::TrimSpace(TokenHash), base::TrimSpace(DeviceName), base::TrimSpace(PairedAt)};
}

bool PairingBinding::IsEmpty() const {
  return base::IsBlank(TokenHash) && base::IsBlank(DeviceName) && base::IsBlank(PairedAt);
}

PairingSlot NormalizePairingSlot(std::string_view slot) {
  if (base::TrimSpace(base::ToLowerUnicode(slot)) == kSlotDev) return PairingSlot(kSlotDev);
  return PairingSlot(kSlotBeta);
}

void Config::SyncPairingSlots() {
  PairingBinding beta = BetaPairing ? BetaPairing->Trimmed() : PairingBinding{};
  if (beta.IsEmpty()) beta = LegacyBinding(*this);
  BetaPairing = StoredOrAbsent(beta);
  DevPairing = DevPairing ? StoredOrAbsent(DevPairing->Trimmed()) : std::nullopt;
  if (!beta.IsEmpty()) {
    TokenHash = beta.TokenHash;
    DeviceName = beta.DeviceName;
    PairedAt = beta.PairedAt;
  }
}

void Config::ApplyDefaults() {
  SyncPairingSlots();
  if (Listen.empty()) Listen = kDefaultListen;
  PublicBaseURL = NormalizePublicBaseURL(PublicBaseURL);
  if (QuotaRefreshSeconds <= 0) QuotaRefreshSeconds = kDefaultQuotaRefreshSeconds;
  if (ActiveSessionLimit <= 0) ActiveSessionLimit = kDefaultActiveSessionLimit;
  if (ApkDistDir.empty()) ApkDistDir = kDefaultApkDistDir;
  if (DevUpdateAllowlist.empty()) DevUpdateAllowlist = kDefaultDevUpdateAllowlist;
  if (ScreenshotUploadDir.empty()) ScreenshotUploadDir = kDefaultScreenshotUploadDir;
  if (DiagnosticUploadDir.empty()) DiagnosticUploadDir = kDefaultDiagnosticUploadDir;
}

PairingBinding Config::PairingForSlot(std::string_view slot) const {
  if (IsDevSlot(slot)) return DevPairing ? DevPairing->Trimmed() : PairingBinding{};
  PairingBinding beta = BetaPairing ? BetaPairing->Trimmed() : PairingBinding{};
  if (beta.IsEmpty()) return LegacyBinding(*this);
  return beta;
}

std::string Config::TokenHashForSlot(std::string_view slot) const { return PairingForSlot(slot).TokenHash; }

void Config::SetPairingForSlot(std::string_view slot, const PairingBinding& binding) {
  const PairingBinding trimmed = binding.Trimmed();
  if (IsDevSlot(slot)) {
    DevPairing = StoredOrAbsent(trimmed);
    return;
  }
  BetaPairing = StoredOrAbsent(trimmed);
  TokenHash = trimmed.TokenHash;
  DeviceName = trimmed.DeviceName;
  PairedAt = trimmed.PairedAt;
}

void Config::ClearPairingForSlot(std::string_view slot) {
  if (IsDevSlot(slot)) {
    DevPairing.reset();
    return;
  }
  BetaPairing.reset();
  TokenHash.clear();
  DeviceName.clear();
  PairedAt.clear();
}

void Config::ClearAllPairings() {
  BetaPairing.reset();
  DevPairing.reset();
  TokenHash.clear();
  DeviceName.clear();
  PairedAt.clear();
}

std::string Config::EffectivePublicBaseURL() const {
  std::string url = NormalizePublicBaseURL(PublicBaseURL);
  if (!url.empty()) return url;
  return DefaultPublicBaseURL(Listen);
}

std::string NormalizePublicBaseURL(std::string_view url) {
  return base::TrimRight(base::TrimSpace(url), "/");
}

std::string DefaultPublicBaseURL(std::string_view listen) {
  auto split = base::SplitHostPort(base::TrimSpace(listen));
  if (!split.ok()) return "http://127.0.0.1:8787";
  std::string host = split.value.host;
  const std::string& port = split.value.port;
  const std::string bare = base::Trim(host, "[]");
  if (bare.empty() || bare == "::" || bare == "0.0.0.0") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

base::Json ToJson(const Config& cfg) {
  base::Json out = base::Json::object();
  out["listen"] = cfg.Listen;
  if (!cfg.PublicBaseURL.empty()) out["publicBaseUrl"] = cfg.PublicBaseURL;
  if (!cfg.CodexHome.empty()) out["codexHome"] = cfg.CodexHome;
  if (!cfg.ApkDistDir.empty()) out["apkDistDir"] = cfg.ApkDistDir;
  if (!cfg.DevUpdateAllowlist.empty()) out["devUpdateAllowlist"] = cfg.DevUpdateAllowlist;
  if (!cfg.ScreenshotUploadDir.empty()) out["screenshotUploadDir"] = cfg.ScreenshotUploadDir;
  if (!cfg.DiagnosticUploadDir.empty()) out["diagnosticUploadDir"] = cfg.DiagnosticUploadDir;
  if (!cfg.WidgetTokenHash.empty()) out["widgetTokenHash"] = cfg.WidgetTokenHash;
  if (cfg.BetaPairing) out["betaPairing"] = BindingToJson(*cfg.BetaPairing);
  if (cfg.DevPairing) out["devPairing"] = BindingToJson(*cfg.DevPairing);
  if (!cfg.TokenHash.empty()) out["tokenHash"] = cfg.TokenHash;
  if (!cfg.DeviceName.empty()) out["deviceName"] = cfg.DeviceName;
  if (!cfg.PairedAt.empty()) out["pairedAt"] = cfg.PairedAt;
  out["quotaRefreshSeconds"] = cfg.QuotaRefreshSeconds;
  out["activeSessionLimit"] = cfg.ActiveSessionLimit;
  return out;
}

base::Result<Config> ParseConfig(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed.ok()) return parsed.err;
  Config cfg;
  base::JsonObjectReader r(parsed.value, std::string(kConfigTypeName));
  r.String("listen", cfg.Listen);
  r.String("publicBaseUrl", cfg.PublicBaseURL);
  r.String("codexHome", cfg.CodexHome);
  r.String("apkDistDir", cfg.ApkDistDir);
  r.String("devUpdateAllowlist", cfg.DevUpdateAllowlist);
  r.String("screenshotUploadDir", cfg.ScreenshotUploadDir);
  r.String("diagnosticUploadDir", cfg.DiagnosticUploadDir);
  r.String("widgetTokenHash", cfg.WidgetTokenHash);
  ReadBinding(r, "betaPairing", cfg.BetaPairing);
  ReadBinding(r, "devPairing", cfg.DevPairing);
  r.String("tokenHash", cfg.TokenHash);
  r.String("deviceName", cfg.DeviceName);
  r.String("pairedAt", cfg.PairedAt);
  r.Int64("quotaRefreshSeconds", cfg.QuotaRefreshSeconds);
  r.Int64("activeSessionLimit", cfg.ActiveSessionLimit);
  if (r.err()) return r.err();
  return cfg;
}

std::string EncodeConfig(const Config& cfg) {
  base::JsonEncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  opts.trailing_newline = true;
  return base::EncodeJson(ToJson(cfg), opts);
}

LoadResult Load(const std::string& explicitPath) {
  auto resolved = ResolvePath(explicitPath);
  if (!resolved.ok()) return LoadResult{Config{}, "", resolved.err};
  auto data = base::ReadFile(resolved.value);
  if (!data.ok()) {
    if (base::Is(data.err, base::ErrNotExist)) {
      Config cfg;
      cfg.ApplyDefaults();
      return LoadResult{std::move(cfg), resolved.value, {}};
    }
    return LoadResult{Config{}, "", data.err};
  }
  auto parsed = ParseConfig(data.value);
  if (!parsed.ok()) return LoadResult{Config{}, "", parsed.err};
  parsed.value.ApplyDefaults();
  return LoadResult{std::move(parsed.value), resolved.value, {}};
}

base::Error Save(const std::string& path, Config cfg) {
  cfg.ApplyDefaults();
  if (auto err = base::MkdirAll(base::DirName(path), 0700)) return err;
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  return base::WriteFileAtomic(path, EncodeConfig(cfg), opts);
}

}  // namespace larkspindle::config
