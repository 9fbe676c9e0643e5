#pragma once

#include <string>

#include "desktop-app/internal/installer/records.h"
#include "internal/base/record.h"

namespace larkspindle::bootstrap {

// What the watch is handed: the deep link with a fresh device token, the
// pair URL, the adb command that opens the link (shown, never run) and what
// the page shows about them.
struct BootstrapPayload {
  std::string api_base;       // the first entry's URL, trailing "/" removed
  std::string pair_url;
  std::string bootstrap_uri;  // larkspindle://bootstrap?... or larkspindle://dev-bootstrap?...
  std::string adb_command;
  std::string device_name;
  std::string token_fingerprint;  // 8 lowercase hex digits of the token's SHA-256
  std::string created_at;         // local RFC 3339, whole seconds

  bool operator==(const BootstrapPayload&) const = default;
};

// The developer copy's bootstrap as the page asks for it.
struct DevBootstrapRequest {
  std::string base_url;
  std::string device_name;
  std::string mode;       // accepted, never read
  std::string repo_path;
  std::string host_alias;
  bool managed_tunnel_enabled = false;

  bool operator==(const DevBootstrapRequest&) const = default;
};

// A delivery's outcome: the installer's status, and the payload sent (all
// fields empty when the delivery failed).
struct BootstrapApplyResult {
  installer::Status installer;
  BootstrapPayload payload;
};

constexpr auto JsonFields(const BootstrapPayload*) {
  using R = BootstrapPayload;
  using base::Field;
  return base::Record<R>("main.BootstrapPayload", Field("apiBase", &R::api_base), Field("pairUrl", &R::pair_url),
                         Field("bootstrapUri", &R::bootstrap_uri), Field("adbCommand", &R::adb_command),
                         Field("deviceName", &R::device_name), Field("tokenFingerprint", &R::token_fingerprint),
                         Field("createdAt", &R::created_at));
}

constexpr auto JsonFields(const DevBootstrapRequest*) {
  using R = DevBootstrapRequest;
  using base::Empty;
  using base::Field;
  return base::Record<R>("main.DevBootstrapRequest", Field("baseURL", &R::base_url),
                         Field("deviceName", &R::device_name), Field("mode", &R::mode, Empty::kOmit),
                         Field("repoPath", &R::repo_path, Empty::kOmit),
                         Field("hostAlias", &R::host_alias, Empty::kOmit),
                         Field("managedTunnelEnabled", &R::managed_tunnel_enabled, Empty::kOmit));
}

constexpr auto JsonFields(const BootstrapApplyResult*) {
  using R = BootstrapApplyResult;
  return base::Record<R>("main.BootstrapApplyResult", base::Field("installer", &R::installer),
                         base::Field("payload", &R::payload));
}

}  // namespace larkspindle::bootstrap
