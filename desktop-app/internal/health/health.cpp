/*
 * Probes a /healthz endpoint over HTTP and turns the outcome into a HealthStatus, either for the
 * local service (with a redacted raw body and a remember flag) or for a public base URL (with a
 * trimmed body and label-specific messages). Both probes build the same capped GET, send it
 * through the one shared client, and switch on the transport outcome first; only a received answer
 * is then decoded into HealthPayload and copied over by FillFromPayload. A body that does not
 * decode takes a separate path, where the local probe still judges ok by status code and the
 * public probe leaves ok false.
 */
#include "desktop-app/internal/health/health.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::health {

namespace {

constexpr std::string_view kDefaultPublicLabel = "公网地址";

// Inclusive range: 299 counts as success, 300 does not.
bool Is2xx(int code) { return code >= 200 && code <= 299; }

// The decoded /healthz body: member names match without regard to case,
// unknown members are ignored, missing ones stay empty.
struct HealthPayload {
  bool ok = false;
  BuildInfo build;
  RuntimeInfo config;
  CodexInfo codex;
};

// Decoding fails when a member has the wrong type, such as "ok":"true", or when the body's top
// level is an array; both tests rely on that to reach the parse-failure path.
constexpr auto JsonFields(const HealthPayload*) {
  using R = HealthPayload;
  return base::Record<R>("backend.healthPayload", base::Field("ok", &R::ok), base::Field("build", &R::build),
                         base::Field("config", &R::config), base::Field("codex", &R::codex));
}

// Two ways to fail, both returned as the error: the body is not JSON, or the JSON does not fit the
// record.
base::Result<HealthPayload> DecodeHealthPayload(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  HealthPayload payload;
  if (base::Error err = base::FromJson(parsed.value, payload)) return err;
  return payload;
}

// ok needs both the payload's ok and a 2xx status, so {"ok":true} with 503 gives false; the
// message is "HTTP <code>" whether healthy or not.
void FillFromPayload(HealthStatus& status, const HealthPayload& payload, int code) {
  status.ok = payload.ok && Is2xx(code);
  status.message = fmt::format("HTTP {}", code);
  status.http_code = code;
  status.build = payload.build;
  status.config = payload.config;
  status.codex = payload.codex;
}

// The body cap truncates longer answers, so an oversized JSON body normally fails to decode
// afterwards.
base::HttpRequest HealthRequest(std::string url) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.max_body = kHealthBodyLimit;
  return req;
}

}  // namespace

const base::HttpClient& HealthHTTPClient() {
  // Function-local static: built once on first use, with initialisation that C++ makes
  // thread-safe.
  static const base::HttpClient client{base::HttpClientOptions{}};
  return client;
}

LocalHealthProbe ProbeLocalHealth(const base::ContextPtr& ctx, std::string_view listen,
                                  const logging::Redactor& redactor) {
  LocalHealthProbe out;
  const std::string endpoint = LocalHealthEndpoint(listen);
  const base::HttpResponse resp = HealthHTTPClient().Do(ctx, HealthRequest(endpoint));

  // Each failure outcome returns early with resp.err; the not-built case returns before endpoint
  // is stored, so it stays empty there.
  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      out.status.message = "健康检查构造失败";
      out.err = resp.err;
      return out;
    case base::HttpOutcome::kNoResponse:
      out.status.message = kNoConnectionMessage;
      out.status.endpoint = endpoint;
      out.remember = true;
      out.err = resp.err;
      return out;
    case base::HttpOutcome::kBodyFailed:
      out.status.message = "读取健康检查响应失败";
      out.status.endpoint = endpoint;
      out.err = resp.err;
      return out;
    case base::HttpOutcome::kResponse:
      break;
  }

  out.status.endpoint = endpoint;
  out.status.http_code = resp.status;
  // Only the kept copy is redacted; decoding below reads the original body.
  out.status.raw_body = redactor.RedactLine(resp.body);
  out.remember = true;
  auto payload = DecodeHealthPayload(resp.body);
  if (!payload.ok()) {
    // The service answered; an answer in a form we do not read still counts
    // as up when its status says so.
    out.status.ok = Is2xx(resp.status);
    out.status.message = "healthz 返回无法解析";
    out.err = payload.err;
    return out;
  }
  FillFromPayload(out.status, payload.value, resp.status);
  return out;
}

// Matches on the trimmed, lowercased body, so letter case does not matter. The 1033 marker is
// checked first and at any status; the provider word counts only from status 500 upward; anything
// else gets the generic message, which carries no label.
std::string PublicHealthParseFailureMessage(std::string_view label, int status_code, std::string_view body) {
  const std::string lowered = base::ToLowerUnicode(base::TrimSpace(body));
  if (base::Contains(lowered, "error code: 1033")) {
    return fmt::format("{} /healthz 返回 Cloudflare 1033：隧道没有可用的公网连接。", label);
  }
  if (status_code >= 500 && base::Contains(lowered, "cloudflare")) {
    return fmt::format("{} /healthz 返回 Cloudflare 错误：HTTP {}。", label, status_code);
  }
  return "/healthz 返回无法解析";
}

base::Result<HealthStatus> ProbePublicHealth(const base::ContextPtr& ctx, std::string_view base_url,
                                             std::string_view label) {
  const std::string endpoint = base::TrimRight(base::TrimSpace(base_url), "/") + "/healthz";
  std::string name = base::TrimSpace(label);
  if (name.empty()) name = std::string(kDefaultPublicLabel);

  HealthStatus status;
  // Set before the request so every failure path below reports the endpoint.
  status.endpoint = endpoint;
  const base::HttpResponse resp = HealthHTTPClient().Do(ctx, HealthRequest(endpoint));
  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      status.message = fmt::format("构造{} /healthz 请求失败", name);
      return {status, resp.err};
    case base::HttpOutcome::kNoResponse:
      status.message = fmt::format("无法连接{} /healthz", name);
      return {status, resp.err};
    case base::HttpOutcome::kBodyFailed:
      status.message = fmt::format("读取{} /healthz 响应失败", name);
      return {status, resp.err};
    case base::HttpOutcome::kResponse:
      break;
  }

  status.http_code = resp.status;
  // Unlike the local probe, a body that fails to decode leaves ok at its default false.
  status.raw_body = base::TrimSpace(resp.body);
  auto payload = DecodeHealthPayload(resp.body);
  if (!payload.ok()) {
    status.message = PublicHealthParseFailureMessage(name, resp.status, resp.body);
    return {status, payload.err};
  }
  FillFromPayload(status, payload.value, resp.status);
  return status;
}

}  // namespace larkspindle::health
