#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace larkspindle::tunnel {

// One line of a tunnel manager's log: cloudflared's output or the manager's
// own message, redacted.
struct LogLine {
  std::string at;       // "at": local time, RFC 3339 with offset, whole seconds
  std::string message;  // "message"

  bool operator==(const LogLine&) const = default;
};

// The result of the last public health check.
struct HealthCheck {
  bool ok = false;        // "ok"
  std::string message;    // "message"
  std::string endpoint;   // "endpoint", omitted when empty
  std::string checked_at;  // "checkedAt", RFC 3339 local time, omitted when empty

  bool operator==(const HealthCheck&) const = default;
};

// What the UI and the shell read about one managed tunnel.
struct Status {
  std::string State;                // "state": unconfigured, ready, running, error or expired
  std::string message;              // "message"
  bool configured = false;          // "configured"
  bool running = false;             // "running"
  bool token_expired = false;        // "tokenExpired"
  std::string public_base_url;        // "publicBaseUrl", omitted when empty
  std::string tunnel_id;             // "tunnelId", omitted when empty
  int64_t TokenVersion = 0;         // "tokenVersion", omitted when 0
  std::string redeemed_at;           // "redeemedAt", omitted when empty
  std::string token_fingerprint;     // "tokenFingerprint", omitted when empty
  std::string resolved_binary;       // "resolvedBinary", omitted when empty
  std::string binary_source;         // "binarySource", omitted when empty
  std::string started_at;            // "startedAt", omitted when empty
  std::string last_redeem_error_code;  // "lastRedeemErrorCode", omitted when empty
  std::string shared_process_notice;  // "sharedProcessNotice", omitted when empty
  std::string health_probe_path;      // "healthProbePath", omitted when empty
  int64_t RecentLogCount = 0;       // "recentLogCount"
  std::optional<HealthCheck> last_health;  // "lastHealth", omitted when none

  bool operator==(const Status&) const = default;
};

base::Json ToJson(const LogLine& line);
// A list of lines; an empty list is JSON null.
base::Json ToJson(const std::vector<LogLine>& lines);
base::Json ToJson(const HealthCheck& check);
base::Json ToJson(const Status& status);

}  // namespace larkspindle::tunnel
