#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop-app/internal/health/health.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/trusted_dir.h"

namespace larkspindle::backend {

// How a service is started.
struct StartConfig {
  std::string config_path;      // config.json
  std::string listen;           // host:port of the service
  std::string public_base_url;  // the base URL the watch uses
  std::string pairing_slot;     // "beta" or "dev"; may be empty
  std::string widget_listen;    // host:port of the widget endpoint; may be empty

  bool operator==(const StartConfig&) const = default;
};

// A located executable.
struct ResolvedBinary {
  std::string label;  // where it was found, e.g. "bin/larkspindle"
  std::string path;   // its full path
  // The program held open, run from this descriptor (not compared, not shown).
  std::shared_ptr<base::OwnedFd> file;

  bool operator==(const ResolvedBinary& o) const { return label == o.label && path == o.path; }
};

// One captured output line of the service.
struct LogLine {
  std::string at;       // local time, RFC 3339 with offset, whole seconds
  std::string message;  // redacted

  bool operator==(const LogLine&) const = default;
};

// Who asks for a start. A stop the user asked for holds against the
// program's own starts (kAutomatic: the page's health pass, a check that
// restarts a service that does not answer); any other start ends it.
enum class Starter { kUser, kAutomatic };
// What an automatic start gets while the user's stop holds.
extern const base::Error ErrStoppedByUser;
// The status message while the user's stop holds.
inline constexpr const char* kMsgStoppedByUser = "本机服务已手动停止；从“控制”菜单、托盘或设置页启动后恢复运行。";

// The record the UI shows about one supervised service.
struct DesktopStatus {
  std::string state;  // "missing", "error" or "running"
  std::string message;
  std::string resolved_binary;  // path from its bundled/, bin/ or build/ part
  std::string binary_source;    // label of the located candidate
  std::string friendly_error;
  bool running = false;
  std::string started_at;  // only while running
  int recent_log_count = 0;
  std::string health_probe_path;
  std::string config_path_label;
  std::string configured_listen;
  std::string configured_public_base_url;
  std::string configured_pairing_slot;
  std::string configured_widget_listen;
  std::string widget_endpoint;
  std::shared_ptr<const health::HealthStatus> last_health;  // none until a check was stored
  // The user stopped the service, and no start of the user's has run since;
  // the program's own starts give way until then.
  bool stopped_by_user = false;
};

// JSON forms: members in declaration order, the marked ones left out when empty.
constexpr auto JsonFields(const StartConfig*) {
  using R = StartConfig;
  return base::Record<R>("backend.StartConfig", base::Field("configPath", &R::config_path),
                         base::Field("listen", &R::listen), base::Field("publicBaseUrl", &R::public_base_url),
                         base::Field("pairingSlot", &R::pairing_slot, base::Empty::kOmit),
                         base::Field("widgetListen", &R::widget_listen, base::Empty::kOmit));
}
constexpr auto JsonFields(const ResolvedBinary*) {
  using R = ResolvedBinary;
  return base::Record<R>("backend.ResolvedBinary", base::Field("label", &R::label), base::Field("path", &R::path));
}
constexpr auto JsonFields(const LogLine*) {
  using R = LogLine;
  return base::Record<R>("backend.LogLine", base::Field("at", &R::at), base::Field("message", &R::message));
}
constexpr auto JsonFields(const DesktopStatus*) {
  using R = DesktopStatus;
  using base::Empty;
  using base::Field;
  return base::Record<R>(
      "backend.DesktopStatus", Field("state", &R::state), Field("message", &R::message),
      Field("resolvedBinary", &R::resolved_binary), Field("binarySource", &R::binary_source),
      Field("friendlyError", &R::friendly_error, Empty::kOmit), Field("running", &R::running),
      Field("startedAt", &R::started_at, Empty::kOmit), Field("recentLogCount", &R::recent_log_count),
      Field("healthProbePath", &R::health_probe_path), Field("configPathLabel", &R::config_path_label, Empty::kOmit),
      Field("configuredListen", &R::configured_listen, Empty::kOmit),
      Field("configuredPublicBaseUrl", &R::configured_public_base_url, Empty::kOmit),
      Field("configuredPairingSlot", &R::configured_pairing_slot, Empty::kOmit),
      Field("configuredWidgetListen", &R::configured_widget_listen, Empty::kOmit),
      Field("widgetEndpoint", &R::widget_endpoint, Empty::kOmit), Field("lastHealth", &R::last_health, Empty::kOmit),
      Field("stoppedByUser", &R::stopped_by_user, Empty::kOmit));
}
using base::ToJson;

// Fills in what a start needs: the default config.json when the path is blank
// (left empty when even that cannot be resolved), the default listen address
// when blank, the normalised public base URL or the listen address's default
// one, and the pairing slot and widget listen address trimmed.
StartConfig NormalizeStartConfig(StartConfig cfg);



}  // namespace larkspindle::backend
