/*
 * Converts the tunnel records to and from base::Json by hand. Each ToJson builder fills a fresh
 * object key by key, in the declared field order. The nested tunnelCredentials is written only
 * when present, and the request's source only when non-empty. Each Read function fills an existing
 * record from string keys, using a caller's JsonObjectReader.
 */
#include "desktop-app/internal/tunnel/types.h"

namespace larkspindle::tunnel {

base::Json IdentityToJson(const Identity& v) {
  base::Json j = base::Json::object();
  j["installId"] = v.install_id;
  j["machineFingerprintHash"] = v.machine_fingerprint_hash;
  return j;
}

base::Json TunnelCredentialsToJson(const TunnelCredentials& v) {
  base::Json j = base::Json::object();
  // These keys are capitalised, unlike the camelCase keys of the other records, so the object has
  // the credentials-file shape.
  j["AccountTag"] = v.account_tag;
  j["TunnelSecret"] = v.tunnel_secret;
  j["TunnelID"] = v.tunnel_id;
  j["Endpoint"] = v.endpoint;
  return j;
}

base::Json RedeemResponseToJson(const RedeemResponse& v) {
  base::Json j = base::Json::object();
  j["publicBaseUrl"] = v.public_base_url;
  j["tunnelToken"] = v.tunnel_token;
  // An absent optional leaves the key out entirely, rather than writing a null.
  if (v.tunnel_credentials) j["tunnelCredentials"] = TunnelCredentialsToJson(*v.tunnel_credentials);
  j["tunnelId"] = v.tunnel_id;
  j["tokenVersion"] = v.TokenVersion;
  j["issuedAt"] = v.issued_at;
  return j;
}

base::Json WatchBootstrapConfigRequestToJson(const WatchBootstrapConfigRequest& v) {
  base::Json j = base::Json::object();
  j["bootstrapCode"] = v.bootstrap_code;
  j["environment"] = v.environment;
  j["apiBase"] = v.api_base;
  // An empty source is left out, so a request whose source is "" yields only three keys.
  if (!v.source.empty()) j["source"] = v.source;
  return j;
}

base::Json WatchBootstrapConfigToJson(const WatchBootstrapConfig& v) {
  base::Json j = base::Json::object();
  j["environment"] = v.environment;
  j["apiBase"] = v.api_base;
  // Here source is always written, even when empty, unlike in the request form.
  j["source"] = v.source;
  j["configuredAt"] = v.configured_at;
  return j;
}

base::Json WatchBootstrapConfigResponseToJson(const WatchBootstrapConfigResponse& v) {
  base::Json j = base::Json::object();
  j["bootstrapCode"] = v.bootstrap_code;
  j["status"] = v.status;
  // The nested config is a full object built by WatchBootstrapConfigToJson, not a flattened set of
  // keys.
  j["config"] = WatchBootstrapConfigToJson(v.config);
  return j;
}

void ReadIdentity(base::JsonObjectReader& r, Identity& v) {
  r.String("installId", v.install_id);
  r.String("machineFingerprintHash", v.machine_fingerprint_hash);
}

// Reads the same four keys that TunnelCredentialsToJson writes, so a written credentials object
// can be read back into the record.
void ReadTunnelCredentials(base::JsonObjectReader& r, TunnelCredentials& v) {
  r.String("AccountTag", v.account_tag);
  r.String("TunnelSecret", v.tunnel_secret);
  r.String("TunnelID", v.tunnel_id);
  r.String("Endpoint", v.endpoint);
}

}  // namespace larkspindle::tunnel
