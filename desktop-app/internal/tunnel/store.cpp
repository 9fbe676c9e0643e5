/*
 * Keeps one managed tunnel's files under config_dir/root_name: an install identity, binding.json,
 * and either a token or a credentials file, plus a cloudflared runner configuration. Secret files
 * are written atomically with mode 0600 inside a 0700 directory. Each root directory string maps
 * to one process-wide Locks object: the files mutex serialises reads and writes, and the updates
 * mutex is taken before it when clearing. SaveBinding writes binding.json first, carrying the
 * SHA-256 of the secret, and then the secret. LoadBinding recomputes that digest to recognise an
 * interrupted save, and WriteRunnerConfig later fills the runner configuration that SaveBinding
 * only creates as a placeholder.
 */
#include "desktop-app/internal/tunnel/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>

#include "desktop-app/internal/settings/platform.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace larkspindle::tunnel {

const base::Error ErrBindingNotFound = base::Error::New("managed tunnel binding not found");
const base::Error ErrBinaryNotFound = base::Error::New("cloudflared binary not found");
const base::Error ErrBindingTorn = base::Error::Wrap(
    "managed tunnel binding does not match its saved token or credentials (a save was interrupted); redeem a "
    "configuration code again",
    ErrBindingNotFound);

namespace {

constexpr const char* kIdentityFile = "identity.json";
constexpr const char* kBindingFile = "binding.json";
constexpr const char* kTokenFile = "tunnel-token.txt";
constexpr const char* kCredentialsFile = "tunnel-credentials.json";
constexpr const char* kRunnerConfigFile = "cloudflared-config.yml";
// First line of every runner configuration, and the whole content of the placeholder that
// SaveBinding creates.
constexpr const char* kRunnerConfigHeader = "# LarkSpindle 托管隧道运行时配置\n";

constexpr const char* kIdentityIncomplete = "managed tunnel identity is incomplete";
constexpr const char* kBindingIncomplete = "managed tunnel binding is incomplete";

// binding.json on disk: the binding and the SHA-256 of the secret saved with
// it. Readers that predate the digest ignore the extra key.
struct BindingFile {
  std::string public_base_url;
  std::string tunnel_id;
  int64_t token_version = 0;
  std::string redeemed_at;
  // Hex SHA-256 of the credentials file's exact bytes, or of the trimmed token; it is left out of
  // the JSON when empty.
  std::string secret_sha256;
};

constexpr auto JsonFields(const BindingFile*) {
  using R = BindingFile;
  return base::Record<R>("tunnel.bindingFile", base::Field("publicBaseUrl", &R::public_base_url),
                         base::Field("tunnelId", &R::tunnel_id), base::Field("tokenVersion", &R::token_version),
                         base::Field("redeemedAt", &R::redeemed_at),
                         base::Field("secretSha256", &R::secret_sha256, base::Empty::kOmit));
}

// Two-space indent and a trailing newline; the credentials file is encoded the same way, so the
// bytes hashed in SaveBinding are the bytes written.
std::string EncodeFile(const base::Json& value) {
  base::JsonEncodeOptions opts;
  opts.indent = 2;
  opts.trailing_newline = true;
  return base::EncodeJson(value, opts);
}

std::string TrimTrailingSlashes(std::string_view s) { return base::TrimRight(s, "/"); }

// An answer carries credentials only when all three fields cloudflared needs
// to run from a credentials file are there; anything less would replace a
// working token with a file that cannot start the tunnel.
bool CarriesCredentials(const RedeemResponse& answer) {
  if (!answer.tunnel_credentials) return false;
  const auto& c = *answer.tunnel_credentials;
  return !base::IsBlank(c.account_tag) && !base::IsBlank(c.tunnel_id) && !base::IsBlank(c.tunnel_secret);
}

std::string MachineHostname() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so a NUL always ends
  // the name even if it is cut short; on failure the empty name still yields a fingerprint seed.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return base::TrimSpace(buf);
}

// The host name of a public base URL, or an error for a URL that does not
// parse.
base::Result<std::string> PublicHostname(std::string_view public_base_url) {
  // A URL without a host gives an empty name, not an error; WriteRunnerConfig checks for that, and
  // IsPlainDNSName rejects it in SaveBinding.
  auto parsed = base::ParseUrl(base::TrimSpace(public_base_url));
  if (!parsed.ok()) return parsed.err;
  return base::TrimSpace(parsed.value.Hostname());
}

}  // namespace

// Accepts only ASCII letters, digits and hyphens; for example, "T1" passes, while "a_b" and "-x"
// fail.
bool IsSafeTunnelID(std::string_view id) {
  // A leading hyphen is refused because the id also appears on cloudflared's command line, where
  // it would read as an option.
  if (id.empty() || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsPlainDNSName(std::string_view host) {
  // At most 253 characters in all, and each dot-separated label has 1 to 63 letters, digits or
  // hyphens, without a hyphen at either end; an empty label rejects a doubled or trailing dot.
  if (host.empty() || host.size() > 253) return false;
  for (const auto& label : base::Split(host, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

// Builds a double-quoted YAML scalar by walking the text one code point at a time and escaping
// what YAML cannot carry literally; all other characters are copied byte for byte.
std::string YamlDoubleQuote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t n = base::DecodeRune(text, i, &r);
    // A replacement character that consumed a single byte marks invalid UTF-8; a real U+FFFD takes
    // three bytes and is copied as it stands. For example, a lone 0xFF byte becomes \xFF.
    if (r == U'\uFFFD' && n == 1) {
      // Not UTF-8: YAML has no way to carry the raw byte inside a string, so
      // it is written as its code point and the text stays readable.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += buf;
    } else if (r == U'"') {
      out += "\\\"";
    } else if (r == U'\\') {
      out += "\\\\";
    } else if (r == U'\n') {
      out += "\\n";
    } else if (r == U'\t') {
      out += "\\t";
    } else if (r == U'\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(r));
      out += buf;
    } else if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(text.substr(i, n));
    }
    // n is the number of bytes DecodeRune consumed, so i always stays on a code point boundary.
    i += n;
  }
  out += '"';
  return out;
}

// The tunnel id and host name are written bare, so callers must validate them first; the path and
// the origin are quoted. The last ingress rule answers every other host with HTTP 404.
std::string RunnerConfigText(std::string_view tunnel_id, std::string_view credentials_path,
                             std::string_view hostname, std::string_view origin_url) {
  std::string out = kRunnerConfigHeader;
  out += "tunnel: " + std::string(tunnel_id) + "\n";
  out += "credentials-file: " + YamlDoubleQuote(credentials_path) + "\n";
  out += "ingress:\n";
  out += "  - hostname: " + std::string(hostname) + "\n";
  out += "    service: " + YamlDoubleQuote(origin_url) + "\n";
  out += "  - service: http_status:404\n";
  return out;
}

// A blank root name falls back to the default name. A blank config_dir leaves root_ empty, so
// Available reports the error that was passed in, or a generic one when none was given.
Store::Store(std::string_view config_dir, std::string_view root_name, base::Error unavailable)
    : root_name_(base::TrimSpace(root_name)), unavailable_(std::move(unavailable)) {
  if (root_name_.empty()) root_name_ = kDefaultStoreRootName;
  if (!base::IsBlank(config_dir)) {
    config_dir_ = base::CleanPath(config_dir);
    root_ = base::JoinPath({config_dir_, root_name_});
  } else if (!unavailable_) {
    unavailable_ = base::Error::New("managed tunnel store directory is unavailable");
  }
  // Locks are obtained even without a root; every unavailable store then shares the entry kept
  // under the empty string.
  locks_ = LocksFor(root_);
}

// Store objects built on the same root string share one Locks object, so two objects on the same
// directory serialise against each other. The registry map is never deleted, which keeps it valid
// for the life of the process.
std::shared_ptr<Store::Locks> Store::LocksFor(const std::string& root) {
  static std::mutex registry_mu;
  // Entries are never removed: a store directory keeps its locks for the life
  // of the process, whichever Store objects come and go.
  static auto* registry = new std::map<std::string, std::shared_ptr<Locks>>();
  std::lock_guard<std::mutex> guard(registry_mu);
  auto& slot = (*registry)[root];
  if (!slot) slot = std::make_shared<Locks>();
  return slot;
}

// ClearBinding and ClearAll lock updates before files; a caller holding this lock must not call
// either of them, because std::mutex is not recursive.
std::unique_lock<std::mutex> Store::LockUpdates() const { return std::unique_lock<std::mutex>(locks_->updates); }

// The result is ignored and only temporary files older than the library's default age are removed,
// since writes of other stores may still be under way.
void Store::SweepStaleTempFiles() const {
  (void)base::RemoveStaleTempFiles(root_, {kIdentityFile, kBindingFile, kTokenFile, kCredentialsFile,
                                           kRunnerConfigFile});
}

// No unavailable error is passed, so a blank config_dir gets the generic message.
Store NewNamedStore(std::string_view config_dir, std::string_view root_name) { return Store(config_dir, root_name); }

// An empty error means the store has a root directory.
base::Error Store::Available() const {
  if (root_.empty()) return unavailable_;
  return {};
}

// Each path is empty when the store has no root.
std::string Store::IdentityPath() const { return root_.empty() ? "" : base::JoinPath({root_, kIdentityFile}); }
std::string Store::BindingPath() const { return root_.empty() ? "" : base::JoinPath({root_, kBindingFile}); }
std::string Store::TokenPath() const { return root_.empty() ? "" : base::JoinPath({root_, kTokenFile}); }
std::string Store::CredentialsPath() const {
  return root_.empty() ? "" : base::JoinPath({root_, kCredentialsFile});
}
std::string Store::RunnerConfigPath() const {
  return root_.empty() ? "" : base::JoinPath({root_, kRunnerConfigFile});
}

// Every caller shown holds the files lock. The directory and the file are chmodded after being
// created or written, so an existing directory or file gets modes 0700 and 0600 whatever umask or
// earlier mode applied.
base::Error Store::WriteSecretFile(const std::string& path, std::string_view content) const {
  if (base::Error err = Available()) return err;
  if (base::Error err = base::MkdirAll(root_, 0700)) return err;
  if (::chmod(root_.c_str(), 0700) != 0) return base::Error::FromErrno(errno, "chmod", root_);
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  if (base::Error err = base::WriteFileAtomic(path, content, opts)) return err;
  if (::chmod(path.c_str(), 0600) != 0) return base::Error::FromErrno(errno, "chmod", path);
  return {};
}

base::Result<Identity> Store::LoadIdentity() const {
  std::lock_guard<std::mutex> lock(locks_->files);
  return LoadIdentityLocked();
}

// Expects the files lock to be held already; EnsureIdentity calls this variant because it holds
// that lock itself.
base::Result<Identity> Store::LoadIdentityLocked() const {
  if (base::Error err = Available()) return err;
  SweepStaleTempFiles();
  auto data = base::ReadRegularFile(IdentityPath(), kMaxStoreFileBytes);
  if (!data.ok()) return data.err;
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return parsed.err;
  Identity id;
  if (base::Error err = base::FromJson(parsed.value, id)) return err;
  // A file with blank members is an error other than not-exist, so EnsureIdentity returns it
  // instead of overwriting the file.
  if (base::IsBlank(id.install_id) || base::IsBlank(id.machine_fingerprint_hash)) {
    return base::Error::New(kIdentityIncomplete);
  }
  return id;
}

base::Result<Identity> Store::EnsureIdentity() const {
  std::lock_guard<std::mutex> lock(locks_->files);
  auto loaded = LoadIdentityLocked();
  if (loaded.ok()) return loaded;
  if (!base::Is(loaded.err, base::ErrNotExist)) return loaded.err;

  // The first 10 of the 24 random bytes give install_id, "ins_" plus 20 hex digits. All 24 bytes,
  // the host name, OS and architecture seed the fingerprint, which is cut to 32 hex digits after
  // "mf_".
  auto random = base::RandomBytes(24);
  if (!random.ok()) return random.err;
  Identity id;
  id.install_id = "ins_" + base::HexEncode(std::string_view(random.value).substr(0, 10));
  std::string seed = MachineHostname() + "|" + std::string(settings::kPlatformOS) + "|" + std::string(settings::kPlatformArch) + "|" + random.value;
  id.machine_fingerprint_hash = "mf_" + base::Sha256Hex(seed).substr(0, 32);
  // If this write fails nothing is returned, so the next call generates a new identity.
  if (base::Error err = WriteSecretFile(IdentityPath(), EncodeFile(base::ToJson(id)))) return err;
  return id;
}

base::Error Store::SaveBinding(const Binding& in, const RedeemResponse& answer) const {
  if (base::Error err = Available()) return err;
  Binding binding = in;
  binding.public_base_url = TrimTrailingSlashes(base::TrimSpace(binding.public_base_url));
  binding.tunnel_id = base::TrimSpace(binding.tunnel_id);
  if (binding.public_base_url.empty() || binding.tunnel_id.empty()) return base::Error::New(kBindingIncomplete);
  // Both values come from a remote service and end up bare in the runner
  // configuration and on cloudflared's command line.
  if (!IsSafeTunnelID(binding.tunnel_id)) return base::Error::New(kBindingIncomplete);
  auto host = PublicHostname(binding.public_base_url);
  if (!host.ok() || !IsPlainDNSName(host.value)) return base::Error::New(kBindingIncomplete);

  // Credentials win when an answer carries both them and a token.
  const bool credentials = CarriesCredentials(answer);
  const std::string token = base::TrimSpace(answer.tunnel_token);
  if (token.empty() && !credentials) return base::Error::New(kBindingIncomplete);

  // For a token "abc" the file holds "abc\n" and the digest covers "abc", matching LoadBinding,
  // which trims the token file before hashing. For credentials, the digest covers the exact file
  // bytes.
  const std::string secret =
      credentials ? EncodeFile(base::ToJson(*answer.tunnel_credentials)) : token + "\n";
  BindingFile file{binding.public_base_url, binding.tunnel_id, binding.token_version, binding.redeemed_at,
                   base::Sha256Hex(credentials ? secret : token)};

  // Validation and encoding run before the lock is taken, since they touch no files.
  std::lock_guard<std::mutex> lock(locks_->files);
  // binding.json goes first and names the secret that belongs to it: a save
  // cut off after it leaves a pair that LoadBinding recognises as torn,
  // never a new binding that passes with the old secret.
  if (base::Error err = WriteSecretFile(BindingPath(), EncodeFile(base::ToJson(file)))) return err;

  if (credentials) {
    if (base::Error err = WriteSecretFile(CredentialsPath(), secret)) return err;
    (void)base::RemoveIfExists(TokenPath());
  } else {
    // The old credentials go before the token is written: they would
    // otherwise decide the form of the new binding.
    (void)base::RemoveIfExists(CredentialsPath());
    if (base::Error err = WriteSecretFile(TokenPath(), secret)) return err;
  }

  const std::string config = RunnerConfigPath();
  // An existing runner configuration is kept and only has its mode reset. Otherwise a header-only
  // placeholder is written until WriteRunnerConfig fills it.
  if (base::PathExists(config)) {
    if (::chmod(config.c_str(), 0600) != 0) return base::Error::FromErrno(errno, "chmod", config);
    return {};
  }
  return WriteSecretFile(config, kRunnerConfigHeader);
}

// Takes no lock, and returns false when the store has no root.
bool Store::HasCredentialsFile() const {
  if (root_.empty()) return false;
  return base::FileExistsNotDir(CredentialsPath());
}

base::Result<LoadedBinding> Store::LoadBinding() const {
  std::lock_guard<std::mutex> lock(locks_->files);
  return LoadBindingLocked();
}

base::Result<LoadedBinding> Store::LoadBindingLocked() const {
  if (base::Error err = Available()) return err;
  SweepStaleTempFiles();
  auto data = base::ReadRegularFile(BindingPath(), kMaxStoreFileBytes);
  if (!data.ok()) {
    // A missing binding.json maps to ErrBindingNotFound, while a missing token file is not an
    // error in itself.
    if (base::Is(data.err, base::ErrNotExist)) return ErrBindingNotFound;
    return data.err;
  }
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return parsed.err;
  BindingFile file;
  if (base::Error err = base::FromJson(parsed.value, file)) return err;
  LoadedBinding out;
  out.binding = Binding{file.public_base_url, file.tunnel_id, file.token_version, file.redeemed_at};

  auto token = base::ReadRegularFile(TokenPath(), kMaxStoreFileBytes);
  if (token.ok()) {
    out.token = base::TrimSpace(token.value);
  } else if (!base::Is(token.err, base::ErrNotExist)) {
    return token.err;
  }

  bool credentials = false;
  struct stat st;
  const std::string cred_path = CredentialsPath();
  if (::stat(cred_path.c_str(), &st) == 0) {
    // A directory at the credentials path counts as no credentials; stat errors other than ENOENT
    // are returned.
    credentials = !S_ISDIR(st.st_mode);
  } else if (errno != ENOENT) {
    return base::Error::FromErrno(errno, "stat", cred_path);
  }

  // Blank members read as not found rather than incomplete.
  if (base::IsBlank(out.binding.public_base_url) || base::IsBlank(out.binding.tunnel_id)) return ErrBindingNotFound;
  // A binding.json from before the digest was kept is taken as it stands.
  if (!file.secret_sha256.empty()) {
    std::string secret = out.token;
    if (credentials) {
      auto content = base::ReadRegularFile(cred_path, kMaxStoreFileBytes);
      if (!content.ok()) return content.err;
      secret = content.value;
    }
    // If a save stopped after the new binding.json was written, the old secret's hash differs from
    // the stored digest and the pair is reported as torn.
    if (secret.empty() || base::Sha256Hex(secret) != file.secret_sha256) return ErrBindingTorn;
  }
  // Without a digest, a binding with neither a token nor credentials still reads as not found.
  if (out.token.empty() && !credentials) return ErrBindingNotFound;
  // When credentials exist the token is cleared, so callers run from the credentials file.
  if (credentials) out.token.clear();
  return out;
}

base::Error Store::ClearBinding() const {
  if (base::Error err = Available()) return err;
  std::unique_lock<std::mutex> updates = LockUpdates();
  std::lock_guard<std::mutex> lock(locks_->files);
  // The first removal that fails stops the clear and leaves the remaining files in place.
  for (const std::string& path : {BindingPath(), TokenPath(), CredentialsPath(), RunnerConfigPath()}) {
    if (base::Error err = base::RemoveIfExists(path)) return err;
  }
  // Temporary files of the binding may hold old secrets: all of them go, of
  // whatever age (no write of this store runs while the locks are held).
  if (base::Error err =
          base::RemoveStaleTempFiles(root_, {kBindingFile, kTokenFile, kCredentialsFile, kRunnerConfigFile},
                                     std::chrono::system_clock::time_point::max())) {
    return err;
  }
  SweepStaleTempFiles();
  return {};
}

base::Error Store::ClearAll() const {
  // ClearBinding releases both locks before they are taken again here, so the identity goes in a
  // second, separate step.
  if (base::Error err = ClearBinding()) return err;
  std::unique_lock<std::mutex> updates = LockUpdates();
  std::lock_guard<std::mutex> lock(locks_->files);
  if (base::Error err = base::RemoveIfExists(IdentityPath())) return err;
  return base::RemoveStaleTempFiles(root_, {kIdentityFile}, std::chrono::system_clock::time_point::max());
}

base::Error Store::WriteRunnerConfig(const Binding& binding, std::string_view origin_url) const {
  if (base::Error err = Available()) return err;
  // The host and id are checked again here because binding.json may have been written without
  // going through SaveBinding.
  auto host = PublicHostname(binding.public_base_url);
  if (!host.ok()) return host.err;
  if (host.value.empty()) return base::Error::New("managed tunnel public hostname is empty");
  const std::string tunnel_id = base::TrimSpace(binding.tunnel_id);
  // The tunnel id and host name stand bare in the file; a binding.json that
  // did not come through SaveBinding is held to the same rule.
  if (!IsPlainDNSName(host.value) || !IsSafeTunnelID(tunnel_id)) return base::Error::New(kBindingIncomplete);

  const std::string origin = TrimTrailingSlashes(base::TrimSpace(origin_url));
  if (origin.empty()) return base::Error::New("managed tunnel origin url is empty");
  const std::string cred_path = base::TrimSpace(CredentialsPath());
  if (cred_path.empty()) return base::Error::New("managed tunnel credentials path is empty");

  std::lock_guard<std::mutex> lock(locks_->files);
  // Replaces the placeholder that SaveBinding leaves with the full configuration.
  return WriteSecretFile(RunnerConfigPath(), RunnerConfigText(tunnel_id, cred_path, host.value, origin));
}

}  // namespace larkspindle::tunnel
