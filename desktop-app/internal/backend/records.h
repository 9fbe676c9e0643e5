#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop-app/internal/health/health.h"
#include "internal/base/json.h"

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
  std::string label;  // where it was found, e.g. "build/bin/larkspindle"
  std::string path;   // its full path

  bool operator==(const ResolvedBinary&) const = default;
};

// One captured output line of the service.
struct LogLine {
  std::string at;       // local time, RFC 3339 with offset, whole seconds
  std::string message;  // redacted

  bool operator==(const LogLine&) const = default;
};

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
};

// JSON forms, members in declaration order, the optional ones left out when empty.
base::Json ToJson(const StartConfig& cfg);
base::Json ToJson(const ResolvedBinary& bin);
base::Json ToJson(const LogLine& line);
base::Json ToJson(const DesktopStatus& status);
// A list of lines; an empty list is JSON null.
base::Json ToJson(const std::vector<LogLine>& lines);

// The default listen address of the local service.
inline constexpr const char* kDefaultListen = "127.0.0.1:8787";

// Fills in what a start needs: the default config.json when the path is blank
// (left empty when even that cannot be resolved), the default listen address
// when blank, the normalised public base URL or the listen address's default
// one, and the pairing slot and widget listen address trimmed.
StartConfig NormalizeStartConfig(StartConfig cfg);

// The local /healthz URL for a listen address (the default one when blank).
std::string HealthProbePath(const std::string& listen);


}  // namespace larkspindle::backend
