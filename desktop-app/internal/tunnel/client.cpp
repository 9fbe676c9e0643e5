/*
 * Sends JSON requests to the managed-tunnel service and turns each answer into a ServiceResult
 * that holds either the decoded record or one fixed user message. Redeem and
 * SubmitWatchBootstrapConfig trim their inputs and call PostRecord. PostRecord uses PostJson for
 * the transport, then passes a non-2xx answer to Refused or decodes a 2xx body twice: once for the
 * ok flag and once for the record. Each request kind passes its own Messages table, so the same
 * path produces redeem or submit wording. After PostRecord, each public method applies its own
 * completeness check. Both methods only read the base URL and the shared HTTP client.
 */
#include "desktop-app/internal/tunnel/client.h"

#include <cstdlib>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/text.h"

namespace larkspindle::tunnel {

// Refused wraps every service verdict in this sentinel, so base::Is can tell a verdict apart from
// a transport or decode failure.
const base::Error ErrServiceRefused = base::Error::New("managed tunnel service refused the request");

namespace {

// The fixed user messages of one kind of request.
struct Messages {
  // Returned when the transport reports kNotBuilt, for example for a base URL containing an
  // invalid percent escape.
  const char* build;
  // Returned for kNoResponse, which also covers a context cancelled before or during the exchange.
  const char* connect;
  // Returned for kBodyFailed, when the answer's body breaks off partway through.
  const char* read;
  // Returned for a 2xx body that is not JSON, or whose members do not decode into the flag or the
  // record.
  const char* unparsable;
  const char* incomplete;
  const char* unavailable;  // a non-2xx answer whose body is no error object
};

// Unlike the table entry for internal_error, the unavailable text has no trailing full stop. An
// undecodable error body and a JSON internal_error therefore produce texts that differ by that
// stop.
constexpr Messages kRedeemMessages{
    "构造兑换请求失败",
    "无法连接兑换服务，请检查网络后重试",
    "读取兑换服务响应失败",
    "兑换服务返回了无法解析的响应",
    "兑换服务返回的数据不完整",
    "兑换服务暂时不可用，请稍后重试",
};

// Non-2xx answers still go through FriendlyRedeemMessage, so service codes get the same texts as
// for redeem. Only the unavailable fallback uses submit wording.
constexpr Messages kSubmitMessages{
    "构造临时配置提交请求失败",
    "无法连接临时配置服务，请检查网络后重试",
    "读取临时配置服务响应失败",
    "临时配置服务返回了无法解析的响应",
    "临时配置服务返回的数据不完整",
    "临时配置服务暂时不可用，请稍后重试",
};

// The redemption request as the service reads it.
struct RedeemRequest {
  std::string code;
  std::string desktop_version;
  std::string install_id;
  std::string machine_fingerprint_hash;
  std::string platform;
};

// The flag of a success answer; the rest of the answer is the public record.
struct SuccessFlag {
  // The default of false makes a success body with no "ok" member read as not successful.
  bool ok = false;
};

// The body of a non-2xx answer.
struct ErrorAnswer {
  std::string code;
  std::string message;
};

// The fields listed here set the member order of the encoded body, and the request tests compare
// those bytes exactly.
constexpr auto JsonFields(const RedeemRequest*) {
  using R = RedeemRequest;
  return base::Record<R>("tunnel.redeemRequest", base::Field("code", &R::code),
                         base::Field("desktopVersion", &R::desktop_version), base::Field("installId", &R::install_id),
                         base::Field("machineFingerprintHash", &R::machine_fingerprint_hash),
                         base::Field("platform", &R::platform));
}
// Declares only "ok". PostRecord decodes the same body a second time into the public record.
constexpr auto JsonFields(const SuccessFlag*) {
  return base::Record<SuccessFlag>("tunnel.successResponse", base::Field("ok", &SuccessFlag::ok));
}
constexpr auto JsonFields(const ErrorAnswer*) {
  using R = ErrorAnswer;
  return base::Record<R>("tunnel.errorResponse", base::Field("code", &R::code), base::Field("message", &R::message));
}

std::string NormalizeBase(std::string_view s) { return base::TrimRight(base::TrimSpace(s), "/"); }

// What a POST came back with: a failure before a complete answer, or the
// status and (capped) body.
struct Exchange {
  // When err is set, status and body keep their defaults.
  base::Error err;
  int status = 0;
  std::string body;
};

Exchange PostJson(const base::HttpClient& http, const base::ContextPtr& ctx, const std::string& url,
                  const base::Json& payload, const Messages& msgs) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = base::EncodeJson(payload, {.indent = -1});
  // The body is read only up to the cap. A larger JSON answer is therefore cut short and later
  // fails to parse, giving the unparsable message.
  req.max_body = kMaxResponseBytes;
  base::HttpResponse res = http.Do(ctx, req);
  // The causes are dropped on purpose: they name the URL and the transport,
  // and the user gets one fixed sentence per kind of failure.
  switch (res.outcome) {
    case base::HttpOutcome::kNotBuilt:
      return {base::Error::New(msgs.build)};
    case base::HttpOutcome::kNoResponse:
      return {base::Error::New(msgs.connect)};
    case base::HttpOutcome::kBodyFailed:
      return {base::Error::New(msgs.read)};
    case base::HttpOutcome::kResponse:
      break;
  }
  // Any status is passed on here; PostRecord alone decides what counts as success.
  return {base::Error(), res.status, std::move(res.body)};
}

// The range is inclusive, so a 204 with an empty body counts as success and then fails to parse.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The verdict carried by a non-2xx answer.
template <typename T>
ServiceResult<T> Refused(const Exchange& ex, const Messages& msgs) {
  RedeemError verdict;
  verdict.status_code = ex.status;
  ErrorAnswer answer;
  // If the body is not JSON, or has a member of the wrong type (such as "code":401), the result is
  // the internal_error code with this kind's unavailable message. The real status is kept either
  // way.
  auto parsed = base::ParseJson(ex.body);
  base::Error decode_err = parsed.err;
  if (!decode_err) decode_err = base::FromJson(parsed.value, answer);
  if (decode_err) {
    verdict.code = "internal_error";
    verdict.message = msgs.unavailable;
  } else {
    // The code is trimmed before both the lookup and storage, so "  user_blocked\n" is reported as
    // user_blocked.
    verdict.code = base::TrimSpace(answer.code);
    verdict.message = internal::FriendlyRedeemMessage(verdict.code, base::TrimSpace(answer.message));
  }
  ServiceResult<T> out;
  out.err = base::Error::Wrap(verdict.message, ErrServiceRefused);
  out.service_error = std::move(verdict);
  return out;
}

// Leaves value at its default and service_error empty, so plain failures never look like service
// verdicts.
template <typename T>
ServiceResult<T> Fail(const char* message) {
  ServiceResult<T> out;
  out.err = base::Error::New(message);
  return out;
}

// Posts payload to url and reads a 2xx answer into its record; ok is the
// answer's flag. A failure before that is the result: a fixed message of
// msgs, or the service's verdict for a non-2xx answer.
template <typename T, typename Payload>
ServiceResult<T> PostRecord(const base::HttpClient& http, const base::ContextPtr& ctx, const std::string& url,
                            const Payload& payload, const Messages& msgs, bool& ok) {
  const Exchange ex = PostJson(http, ctx, url, base::ToJson(payload), msgs);
  // Aggregate initialisation leaves service_error empty for transport failures.
  if (ex.err) return {T{}, ex.err};
  if (!IsSuccess(ex.status)) return Refused<T>(ex, msgs);
  auto parsed = base::ParseJson(ex.body);
  SuccessFlag flag;
  ServiceResult<T> out;
  // Evaluation stops at the first failure. For example, "ok":"true" fails the flag decode, and a
  // fractional tokenVersion fails the record decode. Any of these failures yields the unparsable
  // message, and ok is left untouched.
  if (parsed.err || base::FromJson(parsed.value, flag) || base::FromJson(parsed.value, out.value)) {
    return Fail<T>(msgs.unparsable);
  }
  ok = flag.ok;
  return out;
}

}  // namespace

Client::Client(std::string base_url, std::shared_ptr<const base::HttpClient> http)
    : base_url_(std::move(base_url)), http_(std::move(http)) {}

Client NewClient() {
  const char* env = std::getenv(kAPIBaseEnv);
  // The value is normalised here and again in NewClientWithBaseURL. For "X  //", the first pass
  // leaves "X  " and the second pass trims it to "X".
  return NewClientWithBaseURL(NormalizeBase(env == nullptr ? "" : env), nullptr);
}

Client NewClientWithBaseURL(std::string_view base_url, std::shared_ptr<const base::HttpClient> http) {
  std::string url = NormalizeBase(base_url);
  // An unset, blank or slash-only value, such as "  / ", falls back to the built-in endpoint.
  if (url.empty()) url = kDefaultAPIBase;
  if (!http) {
    base::HttpClientOptions options;
    options.timeout = kRequestTimeout;
    http = std::make_shared<const base::HttpClient>(options);
  }
  return Client(std::move(url), std::move(http));
}

ServiceResult<RedeemResponse> Client::Redeem(const base::ContextPtr& ctx, std::string_view code,
                                             const Identity& identity, std::string_view desktop_version) const {
  // The platform always comes from kPlatform and is never supplied by the caller.
  const RedeemRequest payload{base::TrimSpace(code), base::TrimSpace(desktop_version),
                              base::TrimSpace(identity.install_id),
                              base::TrimSpace(identity.machine_fingerprint_hash), std::string(kPlatform)};
  bool ok = false;
  auto res = PostRecord<RedeemResponse>(*http_, ctx, base_url_ + "/v1/tunnel/redeem", payload, kRedeemMessages, ok);
  if (!res.ok()) return res;
  // Both a false and a missing ok get a redeem-specific message. Submit instead folds that case
  // into its incomplete message.
  if (!ok) return Fail<RedeemResponse>("兑换服务未返回成功状态");
  // Values are checked for blankness but returned untrimmed, exactly as the service sent them.
  if (base::IsBlank(res.value.public_base_url) || !internal::HasCredentialMaterial(res.value)) {
    return Fail<RedeemResponse>(kRedeemMessages.incomplete);
  }
  return res;
}

ServiceResult<WatchBootstrapConfigResponse> Client::SubmitWatchBootstrapConfig(
    const base::ContextPtr& ctx, const WatchBootstrapConfigRequest& req) const {
  WatchBootstrapConfigRequest normalized;
  normalized.bootstrap_code = base::TrimSpace(req.bootstrap_code);
  normalized.environment = base::TrimSpace(req.environment);
  normalized.api_base = NormalizeBase(req.api_base);
  normalized.source = base::TrimSpace(req.source);

  bool ok = false;
  auto res = PostRecord<WatchBootstrapConfigResponse>(*http_, ctx, base_url_ + "/v1/watch-bootstrap/config",
                                                      normalized, kSubmitMessages, ok);
  if (!res.ok()) return res;
  // A false ok and a missing or blank config.apiBase share the incomplete message.
  if (!ok || base::IsBlank(res.value.config.api_base)) {
    return Fail<WatchBootstrapConfigResponse>(kSubmitMessages.incomplete);
  }
  return res;
}

namespace internal {

// Known codes take precedence over the service's message. An unknown code falls back to the
// trimmed service message, and a blank message falls back to the generic text.
std::string FriendlyRedeemMessage(std::string_view code, std::string_view message) {
  struct Entry {
    const char* code;
    const char* message;
  };
  static constexpr Entry kTable[] = {
      {"invalid_code", "配置码无效，请检查输入内容后重试。"},
      {"code_expired", "配置码已过期，请联系管理员重新发码。"},
      {"code_already_redeemed", "该配置码已经被其他设备使用，请联系管理员重新绑定。"},
      {"device_already_bound", "当前账号已绑定其他设备，请联系管理员重新绑定。"},
      {"user_blocked", "当前账号暂时无法使用托管隧道，请联系管理员。"},
      {"tunnel_unavailable", "远程隧道暂时不可用，请稍后重试或联系管理员。"},
      {"cloudflare_request_failed", "兑换服务暂时不可用，请稍后重试。"},
      {"cloudflare_invalid_response", "兑换服务暂时不可用，请稍后重试。"},
      {"internal_error", "兑换服务暂时不可用，请稍后重试。"},
      {"invalid_bootstrap_code", "临时配置码无效，请检查手表上的 8 位代码。"},
      {"bootstrap_code_expired", "临时配置码已失效，请在手表上重新获取。"},
      {"bootstrap_code_consumed", "临时配置码已被手表取走，请在手表上重新获取。"},
  };
  // Matching is exact after trimming. For example, "quota" matches no entry, so the result is the
  // service's trimmed message, or the generic text if that message is blank.
  const std::string c = base::TrimSpace(code);
  for (const auto& e : kTable) {
    if (c == e.code) return e.message;
  }
  std::string m = base::TrimSpace(message);
  if (!m.empty()) return m;
  return "兑换失败，请稍后重试。";
}

bool HasCredentialMaterial(const RedeemResponse& r) {
  // A non-blank token is enough on its own. A token of " " passes only if all three credential
  // fields are non-blank, so a blank TunnelSecret fails the check.
  if (!base::IsBlank(r.tunnel_token)) return true;
  if (!r.tunnel_credentials) return false;
  const auto& c = *r.tunnel_credentials;
  return !base::IsBlank(c.account_tag) && !base::IsBlank(c.tunnel_id) && !base::IsBlank(c.tunnel_secret);
}

}  // namespace internal

}  // namespace larkspindle::tunnel
