#include "desktop-app/internal/health/health.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::health {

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

base::Result<HealthPayload> DecodeHealthPayload(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  HealthPayload payload;
  base::JsonObjectReader r(parsed.value, "backend.healthPayload");
  r.Bool("ok", payload.OK);
  r.Object("build", "backend.BuildInfo", [&](base::JsonObjectReader& b) {
    b.String("version", payload.Build.version);
    b.String("commit", payload.Build.commit);
    b.String("builtAt", payload.Build.built_at);
  });
  r.Object("config", "backend.RuntimeInfo", [&](base::JsonObjectReader& c) {
    c.String("listen", payload.Config.listen);
    c.String("publicBaseUrl", payload.Config.public_base_url);
    c.String("pairingSlot", payload.Config.pairing_slot);
    c.Bool("paired", payload.Config.paired);
    c.Bool("noAuth", payload.Config.no_auth);
  });
  r.Object("codex", "backend.CodexInfo", [&](base::JsonObjectReader& c) {
    c.Bool("homeDetected", payload.Codex.home_detected);
    c.Bool("authDetected", payload.Codex.auth_detected);
    c.Bool("sessionsDetected", payload.Codex.sessions_detected);
  });
  if (r.err()) return r.err();
  return payload;
}

void FillFromPayload(HealthStatus& status, const HealthPayload& payload, int code) {
  status.ok = payload.OK && Is2xx(code);
  status.message = fmt::format("HTTP {}", code);
  status.http_code = code;
  status.build = payload.Build;
  status.config = payload.Config;
  status.codex = payload.Codex;
}

base::HttpRequest HealthRequest(std::string url) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.max_body = kHealthBodyLimit;
  return req;
}

}  // namespace

base::Json ToJson(const BuildInfo& info) {
  base::Json j = base::Json::object();
  if (!info.version.empty()) j["version"] = info.version;
  if (!info.commit.empty()) j["commit"] = info.commit;
  if (!info.built_at.empty()) j["builtAt"] = info.built_at;
  return j;
}

base::Json ToJson(const RuntimeInfo& info) {
  base::Json j = base::Json::object();
  if (!info.listen.empty()) j["listen"] = info.listen;
  if (!info.public_base_url.empty()) j["publicBaseUrl"] = info.public_base_url;
  if (!info.pairing_slot.empty()) j["pairingSlot"] = info.pairing_slot;
  j["paired"] = info.paired;
  j["noAuth"] = info.no_auth;
  return j;
}

base::Json ToJson(const CodexInfo& info) {
  base::Json j = base::Json::object();
  j["homeDetected"] = info.home_detected;
  j["authDetected"] = info.auth_detected;
  j["sessionsDetected"] = info.sessions_detected;
  return j;
}

base::Json ToJson(const HealthStatus& status) {
  base::Json j = base::Json::object();
  j["ok"] = status.ok;
  j["message"] = status.message;
  if (status.http_code != 0) j["httpCode"] = status.http_code;
  if (!status.endpoint.empty()) j["endpoint"] = status.endpoint;
  j["build"] = ToJson(status.build);
  j["config"] = ToJson(status.config);
  j["codex"] = ToJson(status.codex);
  if (!status.raw_body.empty()) j["rawBody"] = status.raw_body;
  return j;
}

const base::HttpClient& HealthHTTPClient() {
  static const base::HttpClient client{base::HttpClientOptions{}};
  return client;
}

std::string LocalHealthEndpoint(std::string_view listen) {
  std::string addr(listen);
  if (base::IsBlank(addr)) addr = std::string(config::kDefaultListen);
  return config::DefaultPublicBaseURL(addr) + "/healthz";
}

LocalHealthProbe ProbeLocalHealth(const base::ContextPtr& ctx, std::string_view listen,
                                  const logging::Redactor& redactor) {
  LocalHealthProbe out;
  const std::string endpoint = LocalHealthEndpoint(listen);
  const base::HttpResponse resp = HealthHTTPClient().Do(ctx, HealthRequest(endpoint));

  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      out.status.message = "健康检查构造失败";
      out.err = resp.err;
      return out;
    case base::HttpOutcome::kNoResponse:
      out.status.message = "尚未连接到 sidecar /healthz。";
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
  const std::string endpoint = base::TrimRight(base::TrimSpace(baseURL), "/") + "/healthz";
  std::string name = base::TrimSpace(label);
  if (name.empty()) name = std::string(kDefaultPublicLabel);

  HealthStatus status;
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
