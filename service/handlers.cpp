/*
 * Builds the JSON answers of the health and widget endpoints and checks widget credentials. Each
 * answer is a plain struct whose JsonFields record fixes the member names and their order, and
 * base::ToJson turns it into base::Json. HealthJson and WidgetStatusJson share Summary for the
 * Codex flags. WidgetAuthorized hashes the presented bearer credential and compares it with the
 * stored hash, so the stored hash alone never grants access.
 */
#include "service/handlers.h"

#include "internal/base/crypto.h"
#include "internal/base/record.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "internal/widgetapi/status.h"

namespace larkspindle::service {

namespace {

using CodexSummary = widgetapi::CodexState;

// The config member of the health answer; it copies listen, public_base_url, pairing_slot and
// paired from RuntimeState and nothing else, so widget_token_hash, binding and config_path never
// reach it.
struct HealthConfig {
  std::string listen;
  std::string public_base_url;
  std::string pairing_slot;
  bool paired = false;
  // Every route that needs a credential checks it; there is no way to turn that off.
  bool no_auth = false;
};

// Member order in its JsonFields record, not here, decides the JSON order: ok, build, config,
// codex.
struct HealthAnswer {
  bool ok = true;
  BuildInfo build;
  HealthConfig config;
  CodexSummary codex;
};

struct ErrorAnswer {
  bool ok = false;
  std::string error;
};

constexpr auto JsonFields(const HealthConfig*) {
  using R = HealthConfig;
  using base::Field;
  return base::Record<R>("main.healthConfig", Field("listen", &R::listen), Field("publicBaseUrl", &R::public_base_url),
                         Field("pairingSlot", &R::pairing_slot), Field("paired", &R::paired),
                         Field("noAuth", &R::no_auth));
}
constexpr auto JsonFields(const HealthAnswer*) {
  using R = HealthAnswer;
  return base::Record<R>("main.healthResponse", base::Field("ok", &R::ok), base::Field("build", &R::build),
                         base::Field("config", &R::config), base::Field("codex", &R::codex));
}
constexpr auto JsonFields(const ErrorAnswer*) {
  using R = ErrorAnswer;
  return base::Record<R>("main.errorResponse", base::Field("ok", &R::ok), base::Field("error", &R::error));
}

// Copies the three detection flags of codex::Status into the shape both answers use.
CodexSummary Summary(const codex::Status& codex) {
  return {codex.home_detected, codex.auth_detected, codex.sessions_detected};
}

}  // namespace

base::Json HealthJson(const BuildInfo& build, const RuntimeState& state, const codex::Status& codex) {
  HealthAnswer answer;
  answer.build = build;
  // no_auth is not set here, so it keeps its default false.
  answer.config = {state.listen, state.public_base_url, state.pairing_slot, state.paired};
  answer.codex = Summary(codex);
  return base::ToJson(answer);
}

base::Json WidgetStatusJson(const BuildInfo& build, const RuntimeState& state, const codex::Status& codex,
                            const config::PairingBinding& binding) {
  // The binding is trimmed before use, so a device name of " 手表 " is reported as "手表".
  const config::PairingBinding b = binding.Trimmed();
  widgetapi::WidgetStatus answer;
  // Whether a watch is paired depends only on the token hash; a binding with a name and date but
  // no hash counts as unpaired.
  answer.paired = !b.token_hash.empty();
  answer.codex = Summary(codex);
  answer.service = {build.version, state.listen, state.public_base_url, state.pairing_slot, state.started_at};
  // Only a binding that holds a token names a paired watch.
  if (answer.paired) answer.watch = {b.device_name, b.paired_at};
  return base::ToJson(answer);
}

base::Json UnauthorizedJson() { return base::ToJson(ErrorAnswer{.error = "unauthorized"}); }

// Steps: normalise the stored hash, where an empty result rejects everyone; require a
// case-insensitive "bearer" followed by a space or tab; trim the rest; hash it; compare in
// constant time. For example, "  Bearer   abc  " gives the credential "abc", while "Bearerabc"
// fails the separator check.
bool WidgetAuthorized(std::string_view authorization, std::string_view token_hash) {
  const std::string want = pairing::NormalizeTokenHash(token_hash);
  if (want.empty()) return false;
  const std::string header = base::TrimSpace(authorization);
  constexpr std::string_view kScheme = "bearer";
  // After trimming, "Bearer " becomes "Bearer", which is no longer than the scheme and is rejected
  // here.
  if (header.size() <= kScheme.size() || base::ToLowerAscii(header.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  const char sep = header[kScheme.size()];
  if (sep != ' ' && sep != '\t') return false;
  const std::string credential = base::TrimSpace(std::string_view(header).substr(kScheme.size()));
  if (credential.empty()) return false;
  // Only the hash of the credential is compared, so sending the stored hash as the credential
  // fails.
  return base::ConstantTimeEquals(pairing::HashToken(credential), want);
}

}  // namespace larkspindle::service
