#include "desktop-app/internal/backend/records.h"

#include "desktop-app/internal/health/health.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::backend {

namespace {

void PutIfNotEmpty(base::Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

}  // namespace

base::Json ToJson(const StartConfig& cfg) {
  base::Json j = base::Json::object();
  j["configPath"] = cfg.config_path;
  j["listen"] = cfg.listen;
  j["publicBaseUrl"] = cfg.public_base_url;
  PutIfNotEmpty(j, "pairingSlot", cfg.pairing_slot);
  PutIfNotEmpty(j, "widgetListen", cfg.widget_listen);
  return j;
}

base::Json ToJson(const ResolvedBinary& bin) {
  base::Json j = base::Json::object();
  j["label"] = bin.label;
  j["path"] = bin.path;
  return j;
}

base::Json ToJson(const LogLine& line) {
  base::Json j = base::Json::object();
  j["at"] = line.at;
  j["message"] = line.message;
  return j;
}

base::Json ToJson(const std::vector<LogLine>& lines) {
  if (lines.empty()) return nullptr;
  base::Json j = base::Json::array();
  for (const LogLine& line : lines) j.push_back(ToJson(line));
  return j;
}

base::Json ToJson(const DesktopStatus& s) {
  base::Json j = base::Json::object();
  j["state"] = s.state;
  j["message"] = s.message;
  j["resolvedBinary"] = s.resolved_binary;
  j["binarySource"] = s.binary_source;
  PutIfNotEmpty(j, "friendlyError", s.friendly_error);
  j["running"] = s.running;
  PutIfNotEmpty(j, "startedAt", s.started_at);
  j["recentLogCount"] = s.recent_log_count;
  j["healthProbePath"] = s.health_probe_path;
  PutIfNotEmpty(j, "configPathLabel", s.config_path_label);
  PutIfNotEmpty(j, "configuredListen", s.configured_listen);
  PutIfNotEmpty(j, "configuredPublicBaseUrl", s.configured_public_base_url);
  PutIfNotEmpty(j, "configuredPairingSlot", s.configured_pairing_slot);
  PutIfNotEmpty(j, "configuredWidgetListen", s.configured_widget_listen);
  PutIfNotEmpty(j, "widgetEndpoint", s.widget_endpoint);
  if (s.last_health) j["lastHealth"] = ToJson(*s.last_health);
  return j;
}

StartConfig NormalizeStartConfig(StartConfig cfg) {
  if (base::IsBlank(cfg.config_path)) cfg.config_path = config::ResolvePathOrEmpty("");
  if (base::IsBlank(cfg.listen)) cfg.listen = kDefaultListen;
  cfg.public_base_url = config::NormalizePublicBaseURL(cfg.public_base_url);
  if (cfg.public_base_url.empty()) cfg.public_base_url = config::DefaultPublicBaseURL(cfg.listen);
  cfg.pairing_slot = base::TrimSpace(cfg.pairing_slot);
  cfg.widget_listen = base::TrimSpace(cfg.widget_listen);
  return cfg;
}

std::string HealthProbePath(const std::string& listen) {
  return config::DefaultPublicBaseURL(base::IsBlank(listen) ? std::string(kDefaultListen) : listen) + "/healthz";
}
}  // namespace larkspindle::backend
