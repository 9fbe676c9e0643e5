#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop-app/internal/tunnel/types.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace larkspindle::tunnel {

// Identity of the failures callers tell apart.
extern const base::Error ErrBindingNotFound;  // "managed tunnel binding not found"
extern const base::Error ErrBinaryNotFound;   // "cloudflared binary not found"
// binding.json and the token or credentials file beside it come from
// different saves (a save was cut off). Wraps ErrBindingNotFound: a torn pair
// is never used, the tunnel counts as not configured.
extern const base::Error ErrBindingTorn;

inline constexpr const char* kDefaultStoreRootName = "managed-tunnel";
// Every file of a store is written from one redeem answer (read up to
// 64 KiB) or is smaller still; the cap leaves room for re-encoding, and a
// larger file is not ours and is not read.
inline constexpr std::size_t kMaxStoreFileBytes = 1024 * 1024;

// The binding a redemption handed out, as kept in binding.json.
struct Binding {
  std::string public_base_url;  // "publicBaseUrl"
  std::string tunnel_id;        // "tunnelId"
  int64_t token_version = 0;     // "tokenVersion"
  std::string redeemed_at;      // "redeemedAt": the answer's issuedAt as the service wrote it

  bool operator==(const Binding&) const = default;
};

// A binding together with its token; the token is empty in the
// credentials-file form.
struct LoadedBinding {
  Binding binding;
  std::string token;
};

// Store owns the files of one managed tunnel below <configDir>/<rootName>:
// identity.json, binding.json, tunnel-token.txt or tunnel-credentials.json,
// and cloudflared-config.yml. The directory is kept at mode 0700 and every
// file at 0600, each replaced whole through a uniquely named temporary file.
//
// binding.json carries the SHA-256 of the secret saved with it
// ("secretSha256"), written before the secret, so a pair torn by a crash is
// recognised on load. Within the process, every Store of one directory
// shares two locks: one that whole redemptions and clears hold
// (LockUpdates), and one around each read or write of the files, so a load
// never sees half a save.
class Store {
 public:
  // config_dir is the desktop configuration directory. A blank one means it
  // could not be determined: every operation then fails with unavailable
  // (or "managed tunnel store directory is unavailable") rather than writing
  // secrets somewhere else.
  Store(std::string_view config_dir, std::string_view root_name, base::Error unavailable = {});

  // Creates identity.json on first use; afterwards returns what it holds.
  base::Result<Identity> EnsureIdentity() const;
  // Reads identity.json; both fields must be non-blank.
  base::Result<Identity> LoadIdentity() const;

  // Saves the binding of a successful redemption with its token or
  // credentials (credentials win when the answer carries complete ones).
  base::Error SaveBinding(const Binding& binding, const RedeemResponse& answer) const;
  // ErrBindingNotFound when there is no complete binding.
  base::Result<LoadedBinding> LoadBinding() const;
  // Removes the binding and its files, with the temporary files of killed
  // writes; identity.json stays. Takes LockUpdates itself.
  base::Error ClearBinding() const;
  // ClearBinding, then identity.json goes too: the next redemption presents a
  // new installation identity.
  base::Error ClearAll() const;
  // Held by a whole redemption (identity, request, save), so redemptions and
  // clears of one store run one after the other. Never held by loads.
  std::unique_lock<std::mutex> LockUpdates() const;
  // Writes cloudflared-config.yml for the binding and the local origin.
  base::Error WriteRunnerConfig(const Binding& binding, std::string_view origin_url) const;

  // True when tunnel-credentials.json exists and is not a directory.
  bool HasCredentialsFile() const;

  const std::string& RootDir() const { return root_; }
  std::string IdentityPath() const;
  std::string BindingPath() const;
  std::string TokenPath() const;
  std::string CredentialsPath() const;
  std::string RunnerConfigPath() const;

 private:
  base::Error Available() const;
  base::Error WriteSecretFile(const std::string& path, std::string_view content) const;
  base::Result<Identity> LoadIdentityLocked() const;
  base::Result<LoadedBinding> LoadBindingLocked() const;
  // Removes temporary files of this store's files that were left by writes of
  // an earlier process; a failure is not reported (the next open retries).
  void SweepStaleTempFiles() const;

  struct Locks {
    std::mutex updates;
    std::mutex files;
  };
  static std::shared_ptr<Locks> LocksFor(const std::string& root);

  std::string config_dir_;
  std::string root_name_;
  std::string root_;
  base::Error unavailable_;
  std::shared_ptr<Locks> locks_;
};

Store NewNamedStore(std::string_view config_dir, std::string_view root_name);

// The runner configuration text for cloudflared (seven lines). The tunnel
// id, host name, credentials path and origin must already be checked.
std::string RunnerConfigText(std::string_view tunnel_id, std::string_view credentials_path,
                             std::string_view hostname, std::string_view origin_url);

// A YAML double-quoted scalar holding text exactly.
std::string YamlDoubleQuote(std::string_view text);

// A tunnel id that can stand bare in YAML and as a command-line argument:
// letters, digits and "-", not starting with "-".
bool IsSafeTunnelID(std::string_view id);
// A plain DNS host name: dot-separated labels of letters, digits and "-"
// (not at either end of a label), 1 to 63 bytes each, 253 in all.
bool IsPlainDNSName(std::string_view host);

}  // namespace larkspindle::tunnel
