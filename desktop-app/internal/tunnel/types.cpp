#include "desktop-app/internal/tunnel/types.h"

namespace larkspindle::tunnel {

base::Json IdentityToJson(const Identity& v) {
  base::Json j = base::Json::object();
  j["installId"] = v.InstallID;
  j["machineFingerprintHash"] = v.MachineFingerprintHash;
  return j;
}

base::Json TunnelCredentialsToJson(const TunnelCredentials& v) {
  base::Json j = base::Json::object();
  j["AccountTag"] = v.AccountTag;
  j["TunnelSecret"] = v.TunnelSecret;
  j["TunnelID"] = v.TunnelID;
  j["Endpoint"] = v.Endpoint;
  return j;
}

base::Json RedeemResponseToJson(const RedeemResponse& v) {
  base::Json j = base::Json::object();
  j["publicBaseUrl"] = v.PublicBaseURL;
  j["tunnelToken"] = v.TunnelToken;
  if (v.TunnelCredentials) j["tunnelCredentials"] = TunnelCredentialsToJson(*v.TunnelCredentials);
  j["tunnelId"] = v.TunnelID;
  j["tokenVersion"] = v.TokenVersion;
  j["issuedAt"] = v.IssuedAt;
  return j;
}

base::Json WatchBootstrapConfigRequestToJson(const WatchBootstrapConfigRequest& v) {
  base::Json j = base::Json::object();
  j["bootstrapCode"] = v.BootstrapCode;
  j["environment"] = v.Environment;
  j["apiBase"] = v.APIBase;
  if (!v.Source.empty()) j["source"] = v.Source;
  return j;
}

base::Json WatchBootstrapConfigToJson(const WatchBootstrapConfig& v) {
  base::Json j = base::Json::object();
  j["environment"] = v.Environment;
  j["apiBase"] = v.APIBase;
  j["source"] = v.Source;
  j["configuredAt"] = v.ConfiguredAt;
  return j;
}

base::Json WatchBootstrapConfigResponseToJson(const WatchBootstrapConfigResponse& v) {
  base::Json j = base::Json::object();
  j["bootstrapCode"] = v.BootstrapCode;
  j["status"] = v.Status;
  j["config"] = WatchBootstrapConfigToJson(v.Config);
  return j;
}

void ReadIdentity(base::JsonObjectReader& r, Identity& v) {
  r.String("installId", v.InstallID);
  r.String("machineFingerprintHash", v.MachineFingerprintHash);
}

void ReadTunnelCredentials(base::JsonObjectReader& r, TunnelCredentials& v) {
  r.String("AccountTag", v.AccountTag);
  r.String("TunnelSecret", v.TunnelSecret);
  r.String("TunnelID", v.TunnelID);
  r.String("Endpoint", v.Endpoint);
}

}  // namespace larkspindle::tunnel
