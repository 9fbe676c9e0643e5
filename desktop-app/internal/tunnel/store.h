#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop-app/internal/tunnel/types.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::tunnel {

// Identity of the failures callers tell apart.
extern const base::Error ErrBindingNotFound;  // "managed tunnel binding not found"
extern const base::Error ErrBinaryNotFound;   // "cloudflared binary not found"

inline constexpr const char* kDefaultStoreRootName = "managed-tunnel";

// The binding a redemption handed out, as kept in binding.json.
struct Binding {
  std::string public_base_url;  // "publicBaseUrl"
  std::string tunnel_id;        // "tunnelId"
  int64_t token_version = 0;     // "tokenVersion"
  std::string redeemed_at;      // "redeemedAt": the answer's issuedAt as the service wrote it

  bool operator==(const Binding&) const = default;
};

constexpr auto JsonFields(const Binding*) {
  using R = Binding;
  return base::Record<R>("tunnel.bindingFile", base::Field("publicBaseUrl", &R::public_base_url),
                         base::Field("tunnelId", &R::tunnel_id), base::Field("tokenVersion", &R::token_version),
                         base::Field("redeemedAt", &R::redeemed_at));
}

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
// The store has no lock: the tunnel manager decides who calls it when.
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
  // Removes the binding and its files; identity.json stays.
  base::Error ClearBinding() const;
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

  std::string config_dir_;
  std::string root_name_;
  std::string root_;
  base::Error unavailable_;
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
