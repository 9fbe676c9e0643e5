#pragma once

#include <string>

#include "internal/base/record.h"

namespace larkspindle::widgetapi {

// The answer of the service's widget endpoint (GET /widget/status, with the
// widget credential): whether the service's pairing slot holds a watch, what
// it sees of Codex, the service itself and the paired watch. The service
// writes it; the floating widget helper reads it.
struct CodexState {
  bool home_detected = false;
  bool auth_detected = false;
  bool sessions_detected = false;
};
struct ServiceState {
  std::string version;
  std::string listen;
  std::string public_base_url;
  std::string pairing_slot;
  std::string started_at;  // RFC 3339
};
struct WatchState {
  std::string device_name;
  std::string paired_at;  // RFC 3339; both empty when no watch is paired
};
struct WidgetStatus {
  bool ok = true;
  bool paired = false;
  CodexState codex;
  ServiceState service;
  WatchState watch;
};

inline constexpr const char* kStatusPath = "/widget/status";

constexpr auto JsonFields(const CodexState*) {
  using R = CodexState;
  return base::Record<R>("main.codexSummary", base::Field("homeDetected", &R::home_detected),
                         base::Field("authDetected", &R::auth_detected),
                         base::Field("sessionsDetected", &R::sessions_detected));
}
constexpr auto JsonFields(const ServiceState*) {
  using R = ServiceState;
  using base::Field;
  return base::Record<R>("main.widgetService", Field("version", &R::version), Field("listen", &R::listen),
                         Field("publicBaseUrl", &R::public_base_url), Field("pairingSlot", &R::pairing_slot),
                         Field("startedAt", &R::started_at));
}
constexpr auto JsonFields(const WatchState*) {
  using R = WatchState;
  return base::Record<R>("main.widgetWatch", base::Field("deviceName", &R::device_name),
                         base::Field("pairedAt", &R::paired_at));
}
constexpr auto JsonFields(const WidgetStatus*) {
  using R = WidgetStatus;
  using base::Field;
  return base::Record<R>("main.widgetStatusResponse", Field("ok", &R::ok), Field("paired", &R::paired),
                         Field("codex", &R::codex), Field("service", &R::service), Field("watch", &R::watch));
}

}  // namespace larkspindle::widgetapi
