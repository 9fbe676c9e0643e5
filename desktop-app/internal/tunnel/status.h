#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::tunnel {

// One line of a tunnel manager's log: cloudflared's output or the manager's
// own message, redacted.
struct LogLine {
  std::string at;       // local time, RFC 3339 with offset, whole seconds
  std::string message;

  bool operator==(const LogLine&) const = default;
};

// The result of the last public health check.
struct HealthCheck {
  bool ok = false;
  std::string message;
  std::string endpoint;
  std::string checked_at;  // RFC 3339 local time

  bool operator==(const HealthCheck&) const = default;
};

// What the UI and the shell read about one managed tunnel.
struct Status {
  std::string state;  // unconfigured, ready, running, error or expired
  std::string message;
  bool configured = false;
  bool running = false;
  bool token_expired = false;
  std::string public_base_url;
  std::string tunnel_id;
  int64_t token_version = 0;
  std::string redeemed_at;
  std::string token_fingerprint;
  std::string resolved_binary;
  std::string binary_source;
  std::string started_at;
  std::string last_redeem_error_code;
  std::string shared_process_notice;
  std::string health_probe_path;
  int64_t recent_log_count = 0;
  std::optional<HealthCheck> last_health;  // none until a check was stored

  bool operator==(const Status&) const = default;
};

// JSON forms: members in declaration order, the marked ones left out when empty.
constexpr auto JsonFields(const LogLine*) {
  using R = LogLine;
  return base::Record<R>("tunnel.LogLine", base::Field("at", &R::at), base::Field("message", &R::message));
}
constexpr auto JsonFields(const HealthCheck*) {
  using R = HealthCheck;
  using base::Empty;
  return base::Record<R>("tunnel.HealthCheck", base::Field("ok", &R::ok), base::Field("message", &R::message),
                         base::Field("endpoint", &R::endpoint, Empty::kOmit),
                         base::Field("checkedAt", &R::checked_at, Empty::kOmit));
}
constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Empty;
  using base::Field;
  return base::Record<R>(
      "tunnel.Status", Field("state", &R::state), Field("message", &R::message), Field("configured", &R::configured),
      Field("running", &R::running), Field("tokenExpired", &R::token_expired),
      Field("publicBaseUrl", &R::public_base_url, Empty::kOmit), Field("tunnelId", &R::tunnel_id, Empty::kOmit),
      Field("tokenVersion", &R::token_version, Empty::kOmit), Field("redeemedAt", &R::redeemed_at, Empty::kOmit),
      Field("tokenFingerprint", &R::token_fingerprint, Empty::kOmit),
      Field("resolvedBinary", &R::resolved_binary, Empty::kOmit), Field("binarySource", &R::binary_source, Empty::kOmit),
      Field("startedAt", &R::started_at, Empty::kOmit),
      Field("lastRedeemErrorCode", &R::last_redeem_error_code, Empty::kOmit),
      Field("sharedProcessNotice", &R::shared_process_notice, Empty::kOmit),
      Field("healthProbePath", &R::health_probe_path, Empty::kOmit), Field("recentLogCount", &R::recent_log_count),
      Field("lastHealth", &R::last_health, Empty::kOmit));
}

using base::ToJson;
// A list of lines; an empty list is JSON null.
inline base::Json ToJson(const std::vector<LogLine>& lines) { return base::ToJson(lines, base::Empty::kNull); }

}  // namespace larkspindle::tunnel
