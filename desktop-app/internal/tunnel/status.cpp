#include "desktop-app/internal/tunnel/status.h"

namespace larkspindle::tunnel {

base::Json ToJson(const LogLine& line) {
  base::Json j = base::Json::object();
  j["at"] = line.At;
  j["message"] = line.Message;
  return j;
}

base::Json ToJson(const std::vector<LogLine>& lines) {
  if (lines.empty()) return nullptr;
  base::Json j = base::Json::array();
  for (const auto& line : lines) j.push_back(ToJson(line));
  return j;
}

base::Json ToJson(const HealthCheck& check) {
  base::Json j = base::Json::object();
  j["ok"] = check.OK;
  j["message"] = check.Message;
  if (!check.Endpoint.empty()) j["endpoint"] = check.Endpoint;
  if (!check.CheckedAt.empty()) j["checkedAt"] = check.CheckedAt;
  return j;
}

base::Json ToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  j["message"] = s.Message;
  j["configured"] = s.Configured;
  j["running"] = s.Running;
  j["tokenExpired"] = s.TokenExpired;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("publicBaseUrl", s.PublicBaseURL);
  text("tunnelId", s.TunnelID);
  if (s.TokenVersion != 0) j["tokenVersion"] = s.TokenVersion;
  text("redeemedAt", s.RedeemedAt);
  text("tokenFingerprint", s.TokenFingerprint);
  text("resolvedBinary", s.ResolvedBinary);
  text("binarySource", s.BinarySource);
  text("startedAt", s.StartedAt);
  text("lastRedeemErrorCode", s.LastRedeemErrorCode);
  text("sharedProcessNotice", s.SharedProcessNotice);
  text("healthProbePath", s.HealthProbePath);
  j["recentLogCount"] = s.RecentLogCount;
  if (s.LastHealth) j["lastHealth"] = ToJson(*s.LastHealth);
  return j;
}

}  // namespace larkspindle::tunnel
