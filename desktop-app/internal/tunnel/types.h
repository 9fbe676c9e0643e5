#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

// Records exchanged with the managed-tunnel service and kept by the tunnel
// store. Field order is the JSON order.
namespace larkspindle::tunnel {

// The installation identity presented to the tunnel service (identity.json).
struct Identity {
  std::string InstallID;               // "installId": "ins_" + 20 lowercase hex digits
  std::string MachineFingerprintHash;  // "machineFingerprintHash": "mf_" + 32 lowercase hex digits

  bool operator==(const Identity&) const = default;
};

// Material for the credentials-file form of cloudflared; also the content of
// tunnel-credentials.json. The JSON keys are the capitalised field names.
struct TunnelCredentials {
  std::string AccountTag;    // "AccountTag"
  std::string TunnelSecret;  // "TunnelSecret"
  std::string TunnelID;      // "TunnelID"
  std::string Endpoint;      // "Endpoint"

  bool operator==(const TunnelCredentials&) const = default;
};

// The binding handed out by a successful redemption, as the service sent it.
struct RedeemResponse {
  std::string PublicBaseURL;                           // "publicBaseUrl"
  std::string TunnelToken;                             // "tunnelToken"
  std::optional<tunnel::TunnelCredentials> TunnelCredentials;  // "tunnelCredentials", omitted when absent
  std::string TunnelID;                                // "tunnelId"
  int64_t TokenVersion = 0;                            // "tokenVersion"
  std::string IssuedAt;                                // "issuedAt"

  bool operator==(const RedeemResponse&) const = default;
};

// A temporary watch configuration the watch later fetches with its short code.
struct WatchBootstrapConfigRequest {
  std::string BootstrapCode;  // "bootstrapCode"
  std::string Environment;    // "environment"
  std::string APIBase;        // "apiBase"
  std::string Source;         // "source", omitted when empty

  bool operator==(const WatchBootstrapConfigRequest&) const = default;
};

struct WatchBootstrapConfig {
  std::string Environment;   // "environment"
  std::string APIBase;       // "apiBase"
  std::string Source;        // "source"
  std::string ConfiguredAt;  // "configuredAt"

  bool operator==(const WatchBootstrapConfig&) const = default;
};

struct WatchBootstrapConfigResponse {
  std::string BootstrapCode;    // "bootstrapCode"
  std::string Status;           // "status"
  WatchBootstrapConfig Config;  // "config"

  bool operator==(const WatchBootstrapConfigResponse&) const = default;
};

// The verdict of the service for a non-2xx answer. The error text of such a
// failure is Message alone.
struct RedeemError {
  std::string Code;     // the service's code, trimmed, or "internal_error"
  int StatusCode = 0;   // HTTP status
  std::string Message;  // user message

  bool operator==(const RedeemError&) const = default;
};

// JSON forms (declaration order, omitted members left out).
base::Json IdentityToJson(const Identity& v);
base::Json TunnelCredentialsToJson(const TunnelCredentials& v);
base::Json RedeemResponseToJson(const RedeemResponse& v);
base::Json WatchBootstrapConfigRequestToJson(const WatchBootstrapConfigRequest& v);
base::Json WatchBootstrapConfigToJson(const WatchBootstrapConfig& v);
base::Json WatchBootstrapConfigResponseToJson(const WatchBootstrapConfigResponse& v);

// Decoders with Go's rules (base::JsonObjectReader): unknown keys ignored,
// missing keys keep the zero value, a wrong type is an error.
void ReadIdentity(base::JsonObjectReader& r, Identity& v);
void ReadTunnelCredentials(base::JsonObjectReader& r, TunnelCredentials& v);

}  // namespace larkspindle::tunnel
