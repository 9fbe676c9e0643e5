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
  std::string At;       // "at": local time, RFC 3339 with offset, whole seconds
  std::string Message;  // "message"

  bool operator==(const LogLine&) const = default;
};

// The result of the last public health check.
struct HealthCheck {
  bool OK = false;        // "ok"
  std::string Message;    // "message"
  std::string Endpoint;   // "endpoint", omitted when empty
  std::string CheckedAt;  // "checkedAt", RFC 3339 local time, omitted when empty

  bool operator==(const HealthCheck&) const = default;
};

// What the UI and the shell read about one managed tunnel.
struct Status {
  std::string State;                // "state": unconfigured, ready, running, error or expired
  std::string Message;              // "message"
  bool Configured = false;          // "configured"
  bool Running = false;             // "running"
  bool TokenExpired = false;        // "tokenExpired"
  std::string PublicBaseURL;        // "publicBaseUrl", omitted when empty
  std::string TunnelID;             // "tunnelId", omitted when empty
  int64_t TokenVersion = 0;         // "tokenVersion", omitted when 0
  std::string RedeemedAt;           // "redeemedAt", omitted when empty
  std::string TokenFingerprint;     // "tokenFingerprint", omitted when empty
  std::string ResolvedBinary;       // "resolvedBinary", omitted when empty
  std::string BinarySource;         // "binarySource", omitted when empty
  std::string StartedAt;            // "startedAt", omitted when empty
  std::string LastRedeemErrorCode;  // "lastRedeemErrorCode", omitted when empty
  std::string SharedProcessNotice;  // "sharedProcessNotice", omitted when empty
  std::string HealthProbePath;      // "healthProbePath", omitted when empty
  int64_t RecentLogCount = 0;       // "recentLogCount"
  std::optional<HealthCheck> LastHealth;  // "lastHealth", omitted when none

  bool operator==(const Status&) const = default;
};

base::Json ToJson(const LogLine& line);
// A list of lines; an empty list is JSON null.
base::Json ToJson(const std::vector<LogLine>& lines);
base::Json ToJson(const HealthCheck& check);
base::Json ToJson(const Status& status);

}  // namespace larkspindle::tunnel
