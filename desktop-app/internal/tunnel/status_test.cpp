#include "desktop-app/internal/tunnel/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspindle::tunnel {
namespace {

std::string Compact(const base::Json& j) { return base::EncodeJson(j, {.indent = -1}); }

TEST(StatusRecordTest, EveryMemberInItsPlace) {
  Status s;
  s.State = "running";
  s.message = "m";
  s.configured = true;
  s.running = true;
  s.token_expired = true;
  s.public_base_url = "https://t.example";
  s.tunnel_id = "T1";
  s.TokenVersion = 3;
  s.redeemed_at = "2026-01-02T03:04:05Z";
  s.token_fingerprint = "fp";
  s.resolved_binary = "runtime/cloudflared";
  s.binary_source = "system PATH";
  s.started_at = "2026-01-02T03:04:06+08:00";
  s.last_redeem_error_code = "code_expired";
  s.shared_process_notice = "shared";
  s.health_probe_path = "/healthz";
  s.RecentLogCount = 7;
  s.last_health = HealthCheck{false, "HTTP 502", "https://t.example/healthz", ""};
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
  EXPECT_EQ(Compact(ToJson(std::vector<LogLine>{})), "null");
  EXPECT_EQ(Compact(ToJson(std::vector<LogLine>{{"2026-01-02T03:04:05Z", "a<b"}, {"t", ""}})),
            R"([{"at":"2026-01-02T03:04:05Z","message":"a\u003cb"},{"at":"t","message":""}])");
}

}  // namespace
}  // namespace larkspindle::tunnel
