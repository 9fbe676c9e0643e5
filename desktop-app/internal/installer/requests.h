#pragma once

#include <string>

#include "desktop-app/internal/health/health.h"
#include "internal/base/record.h"

namespace larkspindle::installer {

// The install wizard's form: wireless pairing and connection, and the
// device to choose first (blank: keep the current choice).
struct InstallerRequest {
  std::string pair_ip;
  std::string pair_port;
  std::string pairing_code;
  std::string connect_ip;
  std::string connect_port;
  std::string selected_serial;

  bool operator==(const InstallerRequest&) const = default;
};

// A watch that is not connected here: its temporary code, the environment
// and the API base it is to use, optionally a managed-tunnel code whose
// tunnel becomes the API base.
struct RemoteWatchBootstrapRequest {
  std::string bootstrap_code;
  std::string environment;  // "dev", anything else "beta"
  std::string api_base;
  std::string tunnel_code;

  bool operator==(const RemoteWatchBootstrapRequest&) const = default;
};

struct RemoteWatchBootstrapResult {
  std::string bootstrap_code;  // as the tunnel service echoes it
  std::string environment;     // of the stored configuration
  std::string api_base;        // of the stored configuration
  bool tunnel_redeemed = false;
  health::HealthStatus health;  // the API base's /healthz
  std::string submitted_at;     // local time, RFC 3339
  std::string message;

  bool operator==(const RemoteWatchBootstrapResult&) const = default;
};

constexpr auto JsonFields(const InstallerRequest*) {
  using R = InstallerRequest;
  using base::Field;
  return base::Record<R>("main.InstallerRequest", Field("pairIP", &R::pair_ip), Field("pairPort", &R::pair_port),
                         Field("pairingCode", &R::pairing_code), Field("connectIP", &R::connect_ip),
                         Field("connectPort", &R::connect_port), Field("selectedSerial", &R::selected_serial));
}
constexpr auto JsonFields(const RemoteWatchBootstrapRequest*) {
  using R = RemoteWatchBootstrapRequest;
  using base::Field;
  return base::Record<R>("main.RemoteWatchBootstrapRequest", Field("bootstrapCode", &R::bootstrap_code),
                         Field("environment", &R::environment), Field("apiBase", &R::api_base),
                         Field("tunnelCode", &R::tunnel_code));
}
constexpr auto JsonFields(const RemoteWatchBootstrapResult*) {
  using R = RemoteWatchBootstrapResult;
  using base::Field;
  return base::Record<R>("main.RemoteWatchBootstrapResult", Field("bootstrapCode", &R::bootstrap_code),
                         Field("environment", &R::environment), Field("apiBase", &R::api_base),
                         Field("tunnelRedeemed", &R::tunnel_redeemed), Field("health", &R::health),
                         Field("submittedAt", &R::submitted_at), Field("message", &R::message));
}

}  // namespace larkspindle::installer
