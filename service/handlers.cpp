#include "service/handlers.h"

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"

namespace larkspindle::service {

namespace {

base::Json CodexJson(const codex::Status& codex) {
  base::Json j = base::Json::object();
  j["homeDetected"] = codex.home_detected;
  j["authDetected"] = codex.auth_detected;
  j["sessionsDetected"] = codex.sessions_detected;
  return j;
}

}  // namespace

base::Json HealthJson(const BuildInfo& build, const RuntimeState& state, const codex::Status& codex) {
  base::Json b = base::Json::object();
  b["version"] = build.version;
  b["commit"] = build.commit;
  b["builtAt"] = build.built_at;

  base::Json cfg = base::Json::object();
  cfg["listen"] = state.listen;
  cfg["publicBaseUrl"] = state.public_base_url;
  cfg["pairingSlot"] = state.pairing_slot;
  cfg["paired"] = state.paired;
  // Every route that needs a credential checks it; there is no way to turn that off.
  cfg["noAuth"] = false;

  base::Json j = base::Json::object();
  j["ok"] = true;
  j["build"] = std::move(b);
  j["config"] = std::move(cfg);
  j["codex"] = CodexJson(codex);
  return j;
}

base::Json WidgetStatusJson(const RuntimeState& state, const codex::Status& codex) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  j["paired"] = state.paired;
  j["codex"] = CodexJson(codex);
  return j;
}

bool WidgetAuthorized(std::string_view authorization, std::string_view tokenHash) {
  const std::string want = pairing::NormalizeTokenHash(tokenHash);
  if (want.empty()) return false;
  const std::string header = base::TrimSpace(authorization);
  constexpr std::string_view kScheme = "bearer";
  if (header.size() <= kScheme.size() || base::ToLowerAscii(header.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  const char sep = header[kScheme.size()];
  if (sep != ' ' && sep != '\t') return false;
  const std::string credential = base::TrimSpace(std::string_view(header).substr(kScheme.size()));
  if (credential.empty()) return false;
  return base::ConstantTimeEquals(pairing::HashToken(credential), want);
}

}  // namespace larkspindle::service
