/*
 * Checks the JSON forms of the tunnel status types by encoding them compactly and comparing the
 * exact text. Because the comparison is exact, both the order of the keys and the members left out
 * are tested.
 */
#include "desktop-app/internal/tunnel/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspindle::tunnel {
namespace {

// An indent of -1 gives the compact form with no spaces or newlines, which the expected strings
// rely on.
std::string Compact(const base::Json& j) { return base::EncodeJson(j, {.indent = -1}); }

TEST(StatusRecordTest, EveryMemberInItsPlace) {
  // Every text member is filled, so none is dropped, except the health check's checked_at, which
  // is left empty to show that it is omitted.
  const Status s{.state = "running", .message = "m", .configured = true, .running = true, .token_expired = true,
                 .public_base_url = "https://t.example", .tunnel_id = "T1", .token_version = 3,
                 .redeemed_at = "2026-01-02T03:04:05Z", .token_fingerprint = "fp",
                 .resolved_binary = "runtime/cloudflared", .binary_source = "system PATH",
                 .started_at = "2026-01-02T03:04:06+08:00", .last_redeem_error_code = "code_expired",
                 .shared_process_notice = "shared", .health_probe_path = "/healthz", .recent_log_count = 7,
                 .last_health = HealthCheck{false, "HTTP 502", "https://t.example/healthz", ""}};
  // Keys must come in declaration order; lastHealth closes right after endpoint because its empty
  // checkedAt is left out.
  EXPECT_EQ(Compact(ToJson(s)),
            R"({"state":"running","message":"m","configured":true,"running":true,"tokenExpired":true,)"
            R"("publicBaseUrl":"https://t.example","tunnelId":"T1","tokenVersion":3,)"
            R"("redeemedAt":"2026-01-02T03:04:05Z","tokenFingerprint":"fp","resolvedBinary":"runtime/cloudflared",)"
            R"("binarySource":"system PATH","startedAt":"2026-01-02T03:04:06+08:00",)"
            R"("lastRedeemErrorCode":"code_expired","sharedProcessNotice":"shared","healthProbePath":"/healthz",)"
            R"("recentLogCount":7,"lastHealth":{"ok":false,"message":"HTTP 502",)"
            R"("endpoint":"https://t.example/healthz"}})");
}

TEST(StatusRecordTest, LogLinesAreAListOrNull) {
  // An empty list encodes as null, not as [].
  EXPECT_EQ(Compact(ToJson(std::vector<LogLine>{})), "null");
  EXPECT_EQ(Compact(ToJson(std::vector<LogLine>{{"2026-01-02T03:04:05Z", "a<b"}, {"t", ""}})),
            R"([{"at":"2026-01-02T03:04:05Z","message":"a\u003cb"},{"at":"t","message":""}])");
}

}  // namespace
}  // namespace larkspindle::tunnel
