#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

// Records exchanged with the managed-tunnel service and kept by the tunnel
// store. Field order is the JSON order.
namespace larkspindle::tunnel {

// The installation identity presented to the tunnel service (identity.json).
struct Identity {
  std::string install_id;                // "installId": "ins_" + 20 lowercase hex digits
  std::string machine_fingerprint_hash;  // "machineFingerprintHash": "mf_" + 32 lowercase hex digits

  bool operator==(const Identity&) const = default;
};

// Material for the credentials-file form of cloudflared; also the content of
// tunnel-credentials.json. The JSON keys are the capitalised field names.
struct TunnelCredentials {
  std::string account_tag;    // "AccountTag"
  std::string tunnel_secret;  // "TunnelSecret"
  std::string tunnel_id;      // "TunnelID"
  std::string endpoint;       // "Endpoint"

  bool operator==(const TunnelCredentials&) const = default;
};

// The binding handed out by a successful redemption, as the service sent it.
struct RedeemResponse {
  std::string public_base_url;                         // "publicBaseUrl"
  std::string tunnel_token;                            // "tunnelToken"
  std::optional<TunnelCredentials> tunnel_credentials;  // "tunnelCredentials", omitted when absent
  std::string tunnel_id;                               // "tunnelId"
  int64_t token_version = 0;                            // "tokenVersion"
  std::string issued_at;                               // "issuedAt"

  bool operator==(const RedeemResponse&) const = default;
};

// A temporary watch configuration the watch later fetches with its short code.
struct WatchBootstrapConfigRequest {
  std::string bootstrap_code;  // "bootstrapCode"
  std::string environment;     // "environment"
  std::string api_base;        // "apiBase"
  std::string source;          // "source", omitted when empty

  bool operator==(const WatchBootstrapConfigRequest&) const = default;
};

struct WatchBootstrapConfig {
  std::string environment;    // "environment"
  std::string api_base;       // "apiBase"
  std::string source;         // "source"
  std::string configured_at;  // "configuredAt"

  bool operator==(const WatchBootstrapConfig&) const = default;
};

struct WatchBootstrapConfigResponse {
  std::string bootstrap_code;   // "bootstrapCode"
  std::string status;           // "status"
  WatchBootstrapConfig config;  // "config"

  bool operator==(const WatchBootstrapConfigResponse&) const = default;
};

// The verdict of the service for a non-2xx answer. The error text of such a
// failure is Message alone.
struct RedeemError {
  std::string code;     // the service's code, trimmed, or "internal_error"
  int status_code = 0;  // HTTP status
  std::string message;  // user message

  bool operator==(const RedeemError&) const = default;
};

// JSON forms: members in declaration order, the marked ones left out when empty.
constexpr auto JsonFields(const Identity*) {
  using R = Identity;
  return base::Record<R>("tunnel.Identity", base::Field("installId", &R::install_id),
                         base::Field("machineFingerprintHash", &R::machine_fingerprint_hash));
}
constexpr auto JsonFields(const TunnelCredentials*) {
  using R = TunnelCredentials;
  return base::Record<R>("tunnel.TunnelCredentials", base::Field("AccountTag", &R::account_tag),
                         base::Field("TunnelSecret", &R::tunnel_secret), base::Field("TunnelID", &R::tunnel_id),
                         base::Field("Endpoint", &R::endpoint));
}
constexpr auto JsonFields(const RedeemResponse*) {
  using R = RedeemResponse;
  using base::Field;
  return base::Record<R>("tunnel.RedeemResponse", Field("publicBaseUrl", &R::public_base_url),
                         Field("tunnelToken", &R::tunnel_token),
                         Field("tunnelCredentials", &R::tunnel_credentials, base::Empty::kOmit),
                         Field("tunnelId", &R::tunnel_id), Field("tokenVersion", &R::token_version),
                         Field("issuedAt", &R::issued_at));
}
constexpr auto JsonFields(const WatchBootstrapConfigRequest*) {
  using R = WatchBootstrapConfigRequest;
  return base::Record<R>("tunnel.WatchBootstrapConfigRequest", base::Field("bootstrapCode", &R::bootstrap_code),
                         base::Field("environment", &R::environment), base::Field("apiBase", &R::api_base),
                         base::Field("source", &R::source, base::Empty::kOmit));
}
constexpr auto JsonFields(const WatchBootstrapConfig*) {
  using R = WatchBootstrapConfig;
  return base::Record<R>("tunnel.WatchBootstrapConfig", base::Field("environment", &R::environment),
                         base::Field("apiBase", &R::api_base), base::Field("source", &R::source),
                         base::Field("configuredAt", &R::configured_at));
}
constexpr auto JsonFields(const WatchBootstrapConfigResponse*) {
  using R = WatchBootstrapConfigResponse;
  return base::Record<R>("tunnel.WatchBootstrapConfigResponse", base::Field("bootstrapCode", &R::bootstrap_code),
                         base::Field("status", &R::status), base::Field("config", &R::config));
}

using base::ToJson;

}  // namespace larkspindle::tunnel
