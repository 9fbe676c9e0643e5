#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "desktop-app/internal/logging/redactor.h"

namespace larkspindle::health {

// What the local service's /healthz answer says about its build.
struct BuildInfo {
  std::string version;  // "version"
  std::string commit;   // "commit"
  std::string built_at;  // "builtAt"

  bool operator==(const BuildInfo&) const = default;
};

// The configuration the service runs with, as its /healthz answer reports it.
struct RuntimeInfo {
  std::string listen;         // "listen"
  std::string public_base_url;  // "publicBaseUrl"
  std::string pairing_slot;    // "pairingSlot"
  bool paired = false;        // "paired"
  bool no_auth = false;        // "noAuth"

  bool operator==(const RuntimeInfo&) const = default;
};

// What the service sees of the Codex home.
struct CodexInfo {
  bool home_detected = false;      // "homeDetected"
  bool auth_detected = false;      // "authDetected"
  bool sessions_detected = false;  // "sessionsDetected"

  bool operator==(const CodexInfo&) const = default;
};

// The result of one health probe.
struct HealthStatus {
  bool ok = false;          // "ok"
  std::string message;      // "message"
  int http_code = 0;         // "httpCode", omitted when 0
  std::string endpoint;     // "endpoint", omitted when empty
  BuildInfo build;          // "build"
  RuntimeInfo config;       // "config"
  CodexInfo codex;          // "codex"
  std::string raw_body;      // "rawBody", omitted when empty

  bool operator==(const HealthStatus&) const = default;
};

// JSON forms: members in declaration order, the marked ones left out when empty.
constexpr auto JsonFields(const BuildInfo*) {
  using R = BuildInfo;
  return base::Record<R>("backend.BuildInfo", base::Field("version", &R::version, base::Empty::kOmit),
                         base::Field("commit", &R::commit, base::Empty::kOmit),
                         base::Field("builtAt", &R::built_at, base::Empty::kOmit));
}
constexpr auto JsonFields(const RuntimeInfo*) {
  using R = RuntimeInfo;
  return base::Record<R>("backend.RuntimeInfo", base::Field("listen", &R::listen, base::Empty::kOmit),
                         base::Field("publicBaseUrl", &R::public_base_url, base::Empty::kOmit),
                         base::Field("pairingSlot", &R::pairing_slot, base::Empty::kOmit),
                         base::Field("paired", &R::paired), base::Field("noAuth", &R::no_auth));
}
constexpr auto JsonFields(const CodexInfo*) {
  using R = CodexInfo;
  return base::Record<R>("backend.CodexInfo", base::Field("homeDetected", &R::home_detected),
                         base::Field("authDetected", &R::auth_detected),
                         base::Field("sessionsDetected", &R::sessions_detected));
}
constexpr auto JsonFields(const HealthStatus*) {
  using R = HealthStatus;
  return base::Record<R>("backend.HealthStatus", base::Field("ok", &R::ok), base::Field("message", &R::message),
                         base::Field("httpCode", &R::http_code, base::Empty::kOmit),
                         base::Field("endpoint", &R::endpoint, base::Empty::kOmit), base::Field("build", &R::build),
                         base::Field("config", &R::config), base::Field("codex", &R::codex),
                         base::Field("rawBody", &R::raw_body, base::Empty::kOmit));
}
using base::ToJson;

// The local check's message for a service that does not answer.
inline constexpr const char* kNoConnectionMessage = "尚未连接到 sidecar /healthz。";

// At most this many bytes of a /healthz body are read; the rest is dropped
// without notice.
inline constexpr std::size_t kHealthBodyLimit = 32768;

// The one client every probe goes through: no time limit of its own (the
// caller's context bounds a probe), redirects followed.
const base::HttpClient& HealthHTTPClient();

// The URL of the local /healthz for a listen address: the default public base
// URL of the address ("127.0.0.1:8787" when blank; a wildcard host becomes
// 127.0.0.1) followed by "/healthz".
std::string LocalHealthEndpoint(std::string_view listen);

// The outcome of a local probe. The manager stores status as its last health
// when remember is set: a failed request construction and a failed body read
// are not remembered; a connection failure, an unreadable answer and a
// decoded answer are.
struct LocalHealthProbe {
  HealthStatus status;
  bool remember = false;
  base::Error err;
};

// Probes the local service listening on listen (already normalised by the
// caller). The kept body is passed through redactor. Takes no lock; the
// manager's CheckHealth/CheckHealthWithConfig call it outside their mutex.
LocalHealthProbe ProbeLocalHealth(const base::ContextPtr& ctx, std::string_view listen,
                                  const logging::Redactor& redactor);

// Probes <base_url>/healthz of a public address (trailing slashes dropped).
// label names the target in messages ("公网地址" when blank). The body is
// kept trimmed, not redacted. The status is filled on every path; err is set
// when the probe failed (not for an unhealthy but well-formed answer).
base::Result<HealthStatus> ProbePublicHealth(const base::ContextPtr& ctx, std::string_view base_url,
                                             std::string_view label);

// A public /healthz probe with ProbePublicHealth's signature: the seam through
// which callers (and their tests) probe public addresses.
using PublicHealthProber = std::function<base::Result<HealthStatus>(const base::ContextPtr& ctx,
                                                                    std::string_view base_url, std::string_view label)>;

// The message for a public /healthz answer that does not decode.
std::string PublicHealthParseFailureMessage(std::string_view label, int status_code, std::string_view body);

}  // namespace larkspindle::health
