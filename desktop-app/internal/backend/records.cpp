/*
 * Fills in the blanks of a start configuration before a service starts. Each step works on the
 * copy taken by value. The public base URL default is derived from the listen address settled one
 * step earlier.
 */
#include "desktop-app/internal/backend/records.h"

#include "desktop-app/internal/health/health.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::backend {

StartConfig NormalizeStartConfig(StartConfig cfg) {
  if (base::IsBlank(cfg.config_path)) cfg.config_path = config::ResolvePathOrEmpty("");
  if (base::IsBlank(cfg.listen)) cfg.listen = std::string(config::kDefaultListen);
  cfg.public_base_url = config::NormalizePublicBaseURL(cfg.public_base_url);
  if (cfg.public_base_url.empty()) cfg.public_base_url = config::DefaultPublicBaseURL(cfg.listen);
  cfg.pairing_slot = base::TrimSpace(cfg.pairing_slot);
  cfg.widget_listen = base::TrimSpace(cfg.widget_listen);
  return cfg;
}

}  // namespace larkspindle::backend
