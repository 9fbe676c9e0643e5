/*
 * Turns log lines, health checks and tunnel status into JSON objects with camelCase keys, writing
 * optional text members only when they are non-empty. The status object nests the health-check
 * object under lastHealth.
 */
#include "desktop-app/internal/tunnel/status.h"

namespace larkspindle::tunnel {

base::Json ToJson(const LogLine& line) {
  base::Json j = base::Json::object();
  j["at"] = line.at;
  j["message"] = line.message;
  return j;
}

base::Json ToJson(const std::vector<LogLine>& lines) {
  // An empty list becomes null, not an empty array; a list of one line gives a one-element array.
  if (lines.empty()) return nullptr;
  base::Json j = base::Json::array();
  for (const auto& line : lines) j.push_back(ToJson(line));
  return j;
}

base::Json ToJson(const HealthCheck& check) {
  base::Json j = base::Json::object();
  j["ok"] = check.ok;
  j["message"] = check.message;
  // ok and message are always written, even as false and an empty string; endpoint and checkedAt
  // appear only when set.
  if (!check.endpoint.empty()) j["endpoint"] = check.endpoint;
  if (!check.checked_at.empty()) j["checkedAt"] = check.checked_at;
  return j;
}

base::Json ToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  j["message"] = s.message;
  j["configured"] = s.configured;
  j["running"] = s.running;
  j["tokenExpired"] = s.token_expired;
  // Adds the key only for a non-empty value, so an unset tunnel_id leaves no tunnelId key at all
  // rather than an empty string.
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("publicBaseUrl", s.public_base_url);
  text("tunnelId", s.tunnel_id);
  if (s.TokenVersion != 0) j["tokenVersion"] = s.TokenVersion;
  text("redeemedAt", s.redeemed_at);
  text("tokenFingerprint", s.token_fingerprint);
  text("resolvedBinary", s.resolved_binary);
  text("binarySource", s.binary_source);
  text("startedAt", s.started_at);
  text("lastRedeemErrorCode", s.last_redeem_error_code);
  text("sharedProcessNotice", s.shared_process_notice);
  text("healthProbePath", s.health_probe_path);
  j["recentLogCount"] = s.RecentLogCount;
  // lastHealth appears only once a check has been stored, and its nested object follows the
  // health-check rules above.
  if (s.last_health) j["lastHealth"] = ToJson(*s.last_health);
  return j;
}

}  // namespace larkspindle::tunnel
