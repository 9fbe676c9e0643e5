#pragma once

#include <string>
#include <string_view>

#include "internal/codex/detector.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "service/buildinfo.h"

namespace larkspindle::service {

// What the running service reports about its configuration.
struct RuntimeState {
  std::string listen;         // the address served (the bound port when 0 was asked for)
  std::string public_base_url;  // normalised; the default of listen when none is configured
  std::string pairing_slot;    // "beta" or "dev"
  bool paired = false;        // the slot's binding holds a token hash
  std::string widget_token_hash;
  config::PairingBinding binding;  // the slot's binding at start
  std::string config_path;    // the configuration file read at start
  std::string started_at;     // RFC 3339, when the service started serving
};

// The /healthz answer: ok, build, config, codex, members in that order.
base::Json HealthJson(const BuildInfo& build, const RuntimeState& state, const codex::Status& codex);

// The widget endpoint's status answer: ok, paired, codex, then what the
// floating widget shows: service (version, listen, publicBaseUrl,
// pairingSlot, startedAt) and watch (deviceName, pairedAt) from the pairing
// binding of the service's slot.
base::Json WidgetStatusJson(const BuildInfo& build, const RuntimeState& state, const codex::Status& codex,
                            const config::PairingBinding& binding);

// The widget endpoint's answer to a missing or wrong credential: ok (false), error.
base::Json UnauthorizedJson();

// True when the Authorization header carries "Bearer <credential>" and the
// SHA-256 of the credential equals token_hash (compared in constant time). An
// empty or malformed token_hash admits nobody.
bool WidgetAuthorized(std::string_view authorization, std::string_view token_hash);

}  // namespace larkspindle::service
