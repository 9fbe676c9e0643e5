/*
 * Maps the tunnel's health-check and status records to JSON names through base::Record tables,
 * reached by the JsonFields overloads on a pointer of the record type. Each Field pairs a
 * camelCase key with a member or accessor, and most carry Empty::kOmit.
 */
#pragma once
// Interim: tables for records of other packages until those packages carry their own.
#include "desktop-app/internal/tunnel/status.h"
#include "internal/base/record.h"
namespace larkspindle::tunnel {
// Here ok and message carry no kOmit, unlike endpoint and checkedAt.
constexpr auto JsonFields(const HealthCheck*) {
  using R = HealthCheck;
  using base::Empty;
  using base::Field;
  return base::Record<R>("tunnel.HealthCheck", Field("ok", &R::ok), Field("message", &R::message),
                         Field("endpoint", &R::endpoint, Empty::kOmit), Field("checkedAt", &R::checked_at, Empty::kOmit));
}
constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Empty;
  using base::Field;
  // Only state, message, configured, running, tokenExpired and recentLogCount carry no kOmit;
  // State, TokenVersion and RecentLogCount are bound by name as they stand.
  return base::Record<R>(
      "tunnel.Status", Field("state", &R::State), Field("message", &R::message), Field("configured", &R::configured),
      Field("running", &R::running), Field("tokenExpired", &R::token_expired),
      Field("publicBaseUrl", &R::public_base_url, Empty::kOmit), Field("tunnelId", &R::tunnel_id, Empty::kOmit),
      Field("tokenVersion", &R::TokenVersion, Empty::kOmit), Field("redeemedAt", &R::redeemed_at, Empty::kOmit),
      Field("tokenFingerprint", &R::token_fingerprint, Empty::kOmit),
      Field("resolvedBinary", &R::resolved_binary, Empty::kOmit), Field("binarySource", &R::binary_source, Empty::kOmit),
      Field("startedAt", &R::started_at, Empty::kOmit),
      Field("lastRedeemErrorCode", &R::last_redeem_error_code, Empty::kOmit),
      Field("sharedProcessNotice", &R::shared_process_notice, Empty::kOmit),
      Field("healthProbePath", &R::health_probe_path, Empty::kOmit), Field("recentLogCount", &R::RecentLogCount),
      Field("lastHealth", &R::last_health, Empty::kOmit));
}
}  // namespace larkspindle::tunnel
