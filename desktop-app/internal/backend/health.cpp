/*
 * Probes the /healthz endpoint of the local service and of a public address over one shared HTTP
 * client, and turns each answer into a HealthStatus with a JSON form for display. Both probes send
 * the same capped GET request and branch on the transport outcome. They then decode the body with
 * DecodeHealthPayload and fill the status through FillFromPayload. The local probe redacts the raw
 * body and sets remember, while the public one names its target by a label and words Cloudflare
 * error pages specially.
 */
#include "desktop-app/internal/backend/health.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::backend {

namespace {

constexpr std::string_view kDefaultPublicLabel = "公网地址";

bool Is2xx(int code) { return code >= 200 && code <= 299; }

// The decoded /healthz body: member names match without regard to case,
// unknown members are ignored, missing ones stay empty.
struct HealthPayload {
  bool OK = false;
  BuildInfo Build;
  RuntimeInfo Config;
  CodexInfo Codex;
};

// A member that fails to read records an error in the reader. The decode reports it once, after
// all three nested objects have been tried.
base::Result<HealthPayload> DecodeHealthPayload(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  HealthPayload payload;
  base::JsonObjectReader r(parsed.value, "backend.healthPayload");
  r.Bool("ok", payload.OK);
  r.Object("build", "backend.BuildInfo", [&](base::JsonObjectReader& b) {
    b.String("version", payload.Build.Version);
    b.String("commit", payload.Build.Commit);
    b.String("builtAt", payload.Build.BuiltAt);
  });
  r.Object("config", "backend.RuntimeInfo", [&](base::JsonObjectReader& c) {
    c.String("listen", payload.Config.Listen);
    c.String("publicBaseUrl", payload.Config.PublicBaseURL);
    c.String("pairingSlot", payload.Config.PairingSlot);
    c.Bool("paired", payload.Config.Paired);
    c.Bool("noAuth", payload.Config.NoAuth);
  });
  r.Object("codex", "backend.CodexInfo", [&](base::JsonObjectReader& c) {
    c.Bool("homeDetected", payload.Codex.HomeDetected);
    c.Bool("authDetected", payload.Codex.AuthDetected);
    c.Bool("sessionsDetected", payload.Codex.SessionsDetected);
  });
  if (r.err()) return r.err();
  return payload;
}

// The status is OK only when the body said ok and the code is 2xx. For example, ok true under 503
// gives OK false and the message "HTTP 503".
void FillFromPayload(HealthStatus& status, const HealthPayload& payload, int code) {
  status.OK = payload.OK && Is2xx(code);
  status.Message = fmt::format("HTTP {}", code);
  status.HTTPCode = code;
  status.Build = payload.Build;
  status.Config = payload.Config;
  status.Codex = payload.Codex;
}

base::HttpRequest HealthRequest(std::string url) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  // Both probes cap the body they read at kHealthBodyLimit.
  req.max_body = kHealthBodyLimit;
  return req;
}

}  // namespace

// Empty strings are left out of the JSON. The booleans in the records below are always written,
// false included.
base::Json ToJson(const BuildInfo& info) {
  base::Json j = base::Json::object();
  if (!info.Version.empty()) j["version"] = info.Version;
  if (!info.Commit.empty()) j["commit"] = info.Commit;
  if (!info.BuiltAt.empty()) j["builtAt"] = info.BuiltAt;
  return j;
}

base::Json ToJson(const RuntimeInfo& info) {
  base::Json j = base::Json::object();
  if (!info.Listen.empty()) j["listen"] = info.Listen;
  if (!info.PublicBaseURL.empty()) j["publicBaseUrl"] = info.PublicBaseURL;
  if (!info.PairingSlot.empty()) j["pairingSlot"] = info.PairingSlot;
  j["paired"] = info.Paired;
  j["noAuth"] = info.NoAuth;
  return j;
}

base::Json ToJson(const CodexInfo& info) {
  base::Json j = base::Json::object();
  j["homeDetected"] = info.HomeDetected;
  j["authDetected"] = info.AuthDetected;
  j["sessionsDetected"] = info.SessionsDetected;
  return j;
}

base::Json ToJson(const HealthStatus& status) {
  base::Json j = base::Json::object();
  j["ok"] = status.OK;
  j["message"] = status.Message;
  // HTTPCode stays 0 on every probe path that got no response, so httpCode is omitted there.
  if (status.HTTPCode != 0) j["httpCode"] = status.HTTPCode;
  if (!status.Endpoint.empty()) j["endpoint"] = status.Endpoint;
  j["build"] = ToJson(status.Build);
  j["config"] = ToJson(status.Config);
  j["codex"] = ToJson(status.Codex);
  if (!status.RawBody.empty()) j["rawBody"] = status.RawBody;
  return j;
}

// This function-local static is built once on first use, which is thread-safe since C++11, and
// every probe shares it.
const base::HttpClient& HealthHTTPClient() {
  static const base::HttpClient client{base::HttpClientOptions{}};
  return client;
}

std::string LocalHealthEndpoint(std::string_view listen) {
  std::string addr(listen);
  // A blank listen address, whitespace included, falls back to config::kDefaultListen before the
  // base URL is derived.
  if (base::IsBlank(addr)) addr = std::string(config::kDefaultListen);
  return config::DefaultPublicBaseURL(addr) + "/healthz";
}

LocalHealthProbe ProbeLocalHealth(const base::ContextPtr& ctx, std::string_view listen,
                                  const logging::Redactor& redactor) {
  LocalHealthProbe out;
  const std::string endpoint = LocalHealthEndpoint(listen);
  const base::HttpResponse resp = HealthHTTPClient().Do(ctx, HealthRequest(endpoint));

  // Each early return keeps the transport error. Only kNoResponse also sets remember; a failed
  // build or a failed body read does not.
  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      // No endpoint is recorded here, unlike the other two failure cases.
      out.status.Message = "健康检查构造失败";
      out.err = resp.err;
      return out;
    case base::HttpOutcome::kNoResponse:
      out.status.Message = "尚未连接到 sidecar /healthz。";
      out.status.Endpoint = endpoint;
      out.remember = true;
      out.err = resp.err;
      return out;
    case base::HttpOutcome::kBodyFailed:
      out.status.Message = "读取健康检查响应失败";
      out.status.Endpoint = endpoint;
      out.err = resp.err;
      return out;
    case base::HttpOutcome::kResponse:
      break;
  }

  out.status.Endpoint = endpoint;
  out.status.HTTPCode = resp.status;
  // The raw body passes through the redactor before it is stored, while decoding still uses the
  // unredacted text.
  out.status.RawBody = redactor.RedactLine(resp.body);
  out.remember = true;
  auto payload = DecodeHealthPayload(resp.body);
  if (!payload.ok()) {
    // The service answered; an answer in a form we do not read still counts
    // as up when its status says so.
    out.status.OK = Is2xx(resp.status);
    out.status.Message = "healthz 返回无法解析";
    out.err = payload.err;
    return out;
  }
  FillFromPayload(out.status, payload.value, resp.status);
  return out;
}

// The body is trimmed and lower-cased first, so matching ignores case. The 1033 text wins at any
// status, and the general Cloudflare text needs a 5xx. For example, a 502 page naming Cloudflare
// gives "<label> /healthz 返回 Cloudflare 错误：HTTP 502。". Anything else gets the generic message
// without the label.
std::string PublicHealthParseFailureMessage(std::string_view label, int statusCode, std::string_view body) {
  const std::string lowered = base::ToLowerUnicode(base::TrimSpace(body));
  if (base::Contains(lowered, "error code: 1033")) {
    return fmt::format("{} /healthz 返回 Cloudflare 1033：隧道没有可用的公网连接。", label);
  }
  if (statusCode >= 500 && base::Contains(lowered, "cloudflare")) {
    return fmt::format("{} /healthz 返回 Cloudflare 错误：HTTP {}。", label, statusCode);
  }
  return "/healthz 返回无法解析";
}

base::Result<HealthStatus> ProbePublicHealth(const base::ContextPtr& ctx, std::string_view baseURL,
                                             std::string_view label) {
  // Surrounding spaces and then trailing slashes are removed before "/healthz" is appended, so
  // "host/ " and "host" give the same endpoint.
  const std::string endpoint = base::TrimRight(base::TrimSpace(baseURL), "/") + "/healthz";
  std::string name = base::TrimSpace(label);
  // A blank label falls back to kDefaultPublicLabel.
  if (name.empty()) name = std::string(kDefaultPublicLabel);

  HealthStatus status;
  status.Endpoint = endpoint;
  const base::HttpResponse resp = HealthHTTPClient().Do(ctx, HealthRequest(endpoint));
  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      status.Message = fmt::format("构造{} /healthz 请求失败", name);
      return {status, resp.err};
    case base::HttpOutcome::kNoResponse:
      status.Message = fmt::format("无法连接{} /healthz", name);
      return {status, resp.err};
    case base::HttpOutcome::kBodyFailed:
      status.Message = fmt::format("读取{} /healthz 响应失败", name);
      return {status, resp.err};
    case base::HttpOutcome::kResponse:
      break;
  }

  status.HTTPCode = resp.status;
  status.RawBody = base::TrimSpace(resp.body);
  auto payload = DecodeHealthPayload(resp.body);
  if (!payload.ok()) {
    status.Message = PublicHealthParseFailureMessage(name, resp.status, resp.body);
    // The worded status goes back together with the decode error, so the caller gets both the
    // message and its cause.
    return {status, payload.err};
  }
  FillFromPayload(status, payload.value, resp.status);
  return status;
}

}  // namespace larkspindle::backend
