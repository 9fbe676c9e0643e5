/*
 * Drives the tunnel client against a loopback HTTP server. FakeService registers one handler for
 * each service path; each handler records the raw request under a mutex and answers with whatever
 * status and body Reply last set. The tests check the exact request bytes, then use tables to map
 * answers to messages and verdicts. Further tests cover transport failures without an answer,
 * base-URL resolution from the environment, and parallel use of one client. ExpectOutcome is the
 * shared checker, and it also makes sure no planted secret leaks into an error text.
 */
#include "desktop-app/internal/tunnel/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::tunnel {
namespace {

using testing::HttpFixture;

// These paths must match the ones Client appends to its base URL, or the fixture answers no
// request.
constexpr const char* kRedeemPath = "/v1/tunnel/redeem";
constexpr const char* kSubmitPath = "/v1/watch-bootstrap/config";

// Values planted to make sure none of them ends up in an error text.
constexpr const char* kSecretCode = "LSC-SECRET-7f3a";
const Identity kIdentity{"ins_0123456789abcdef0123", "mf_0123456789abcdef0123456789abcdef"};

// One recorded request, with only the parts the request tests compare.
struct Captured {
  std::string method, path, content_type, body;
};

// A loopback stand-in for the managed-tunnel service: answers every POST
// with the scripted status and body and records the raw requests.
class FakeService {
 public:
  // Each handler reads the scripted reply under the same mutex that Reply writes, so a Reply
  // between calls applies to the next request.
  FakeService() {
    for (const char* path : {kRedeemPath, kSubmitPath}) {
      http_.server().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        res.status = status_;
        res.set_content(body_, content_type_);
      });
    }
  }

  // Replaces the reply for every later request on both paths.
  void Reply(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // Returns a copy, so callers can inspect it while the handlers keep appending.
  std::vector<Captured> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Uses the default HTTP client, which has the 20-second limit.
  Client NewTestClient() const { return NewClientWithBaseURL(http_.base_url()); }
  HttpFixture& http() { return http_; }

 private:
  HttpFixture http_;
  std::mutex mu_;
  // Until Reply is called, each request gets an empty 200 body, which the client rejects as
  // unparsable.
  int status_ = 200;
  std::string body_;
  std::string content_type_ = "application/json";
  std::vector<Captured> requests_;
};

TEST(ClientRequestTest, RedeemSendsExactBytes) {
  FakeService svc;
  // A complete success answer lets each Redeem pass its ASSERT_TRUE, so the body comparisons below
  // actually run.
  svc.Reply(200, R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok"})");
  const Client client = svc.NewTestClient();

  // Leading and trailing white space in each identity field must be trimmed away in the body.
  const Identity padded{"  ins_0123456789abcdef0123\n", "\tmf_0123456789abcdef0123456789abcdef "};
  ASSERT_TRUE(client.Redeem(nullptr, "  ABCD-1234 \n", padded, " 0.2.0 ").ok());
  // Go's encoder escapes <, > and & in strings.
  ASSERT_TRUE(client.Redeem(nullptr, "a<b&c>", kIdentity, "1.0").ok());

  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kRedeemPath);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  // Compared byte for byte. The platform member is spliced in from LS_PLATFORM_TAG by literal
  // concatenation.
  EXPECT_EQ(reqs[0].body,
            R"({"code":"ABCD-1234","desktopVersion":"0.2.0","installId":"ins_0123456789abcdef0123",)"
            R"("machineFingerprintHash":"mf_0123456789abcdef0123456789abcdef","platform":")" LS_PLATFORM_TAG R"("})");
  EXPECT_EQ(reqs[1].body,
            R"({"code":"a\u003cb\u0026c\u003e","desktopVersion":"1.0","installId":"ins_0123456789abcdef0123",)"
            R"("machineFingerprintHash":"mf_0123456789abcdef0123456789abcdef","platform":")" LS_PLATFORM_TAG R"("})");
}

TEST(ClientRequestTest, SubmitSendsExactBytes) {
  FakeService svc;
  svc.Reply(200, R"({"ok":true,"config":{"apiBase":"https://h.example/api"}})");
  const Client client = svc.NewTestClient();

  // The trailing "// " on the API base is removed, as in a base URL.
  ASSERT_TRUE(client.SubmitWatchBootstrapConfig(
                        nullptr, {" 12345678 ", " production\n", "  https://h.example/api// ", " desktop "})
                  .ok());
  // An empty (or blank) source is left out.
  ASSERT_TRUE(client.SubmitWatchBootstrapConfig(nullptr, {"87654321", "dev", "http://10.0.2.2:18787/", "  "}).ok());

  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kSubmitPath);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"bootstrapCode":"12345678","environment":"production","apiBase":"https://h.example/api",)"
            R"("source":"desktop"})");
  // The trailing "/" after the port is dropped as well.
  EXPECT_EQ(reqs[1].body, R"({"bootstrapCode":"87654321","environment":"dev","apiBase":"http://10.0.2.2:18787"})");
}

struct Outcome {
  // An empty string marks a case that must succeed.
  std::string err;  // expected error text; empty for success
  std::optional<RedeemError> verdict;
};

// Checks a failed or successful result against want; plain failures carry no
// verdict and verdicts are marked with ErrServiceRefused.
template <typename T>
void ExpectOutcome(const ServiceResult<T>& got, const Outcome& want) {
  // For success, only the error and the absence of a verdict are checked; the value is checked by
  // separate tests.
  if (want.err.empty()) {
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_FALSE(got.service_error.has_value());
    return;
  }
  EXPECT_EQ(got.err.message(), want.err);
  // A failure must not leak a partly decoded record.
  EXPECT_EQ(got.value, T{});
  EXPECT_EQ(got.service_error, want.verdict);
  // A verdict and the ErrServiceRefused sentinel must appear together or not at all.
  EXPECT_EQ(base::Is(got.err, ErrServiceRefused), want.verdict.has_value());
  // "tok-secret" is the token in several scripted answers, so a message built from the body would
  // show up here.
  for (const std::string& planted : {std::string(kSecretCode), kIdentity.install_id, kIdentity.machine_fingerprint_hash,
                                    std::string("tok-secret")}) {
    EXPECT_EQ(got.err.message().find(planted), std::string::npos) << planted;
  }
}

TEST(ClientAnswerTest, RedeemStatusAndBodyTable) {
  const std::string kIncomplete = "兑换服务返回的数据不完整";
  const std::string kUnparsable = "兑换服务返回了无法解析的响应";
  // Valid JSON that only decodes when read past the 64 KiB cap.
  const std::string oversized = R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok-secret","pad":")" +
                                std::string(70000, 'a') + R"("})";
  // A success answer of exactly n bytes: the cap itself is read whole, one
  // byte more is cut and no longer decodes.
  const auto padded_to = [](std::size_t n) {
    // The pad length is chosen so the whole string is exactly n bytes. n must exceed the head and
    // tail together, as 65536 does.
    const std::string head = R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok-secret","pad":")";
    const std::string tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
    Outcome want;
  } const cases[] = {
      {"token answer", 200,
       R"({"ok":true,"publicBaseUrl":"https://t.example/","tunnelToken":"tok-secret","tunnelId":"T1","tokenVersion":3,"issuedAt":"2025-01-02T03:04:05Z","extra":1})",
       {}},
      {"credentials answer with blank token", 201,
       R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":" ","tunnelCredentials":{"AccountTag":"acc","TunnelSecret":"sec","TunnelID":"T1"}})",
       {}},
      {"credentials lacking TunnelSecret and blank token", 200,
       R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"","tunnelCredentials":{"AccountTag":"acc","TunnelSecret":" ","TunnelID":"T1"}})",
       {kIncomplete}},
      {"null credentials and no token", 200, R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelCredentials":null})",
       {kIncomplete}},
      {"blank public URL", 200, R"({"ok":true,"publicBaseUrl":"  ","tunnelToken":"tok-secret"})", {kIncomplete}},
      {"ok false", 200, R"({"ok":false,"publicBaseUrl":"https://t.example","tunnelToken":"tok-secret"})",
       {"兑换服务未返回成功状态"}},
      {"ok missing", 200, R"({"publicBaseUrl":"https://t.example","tunnelToken":"tok-secret"})",
       {"兑换服务未返回成功状态"}},
      {"not JSON", 200, "<html>ok</html>", {kUnparsable}},
      {"empty body", 204, "", {kUnparsable}},
      {"wrong member type", 200, R"({"ok":"true","publicBaseUrl":"https://t.example","tunnelToken":"tok-secret"})",
       {kUnparsable}},
      {"fractional token version", 200,
       R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok-secret","tokenVersion":1.5})",
       {kUnparsable}},
      {"body beyond 64 KiB", 200, oversized, {kUnparsable}},
      {"body of exactly 64 KiB", 200, padded_to(kMaxResponseBytes), {}},
      {"body one byte past 64 KiB", 200, padded_to(kMaxResponseBytes + 1), {kUnparsable}},
      {"known code wins over the service message", 409,
       R"({"code":"code_already_redeemed","message":"LSC-SECRET-7f3a was used"})",
       {"该配置码已经被其他设备使用，请联系管理员重新绑定。",
        RedeemError{"code_already_redeemed", 409, "该配置码已经被其他设备使用，请联系管理员重新绑定。"}}},
      {"code is trimmed", 403, R"({"code":"  user_blocked\n","message":""})",
       {"当前账号暂时无法使用托管隧道，请联系管理员。",
        RedeemError{"user_blocked", 403, "当前账号暂时无法使用托管隧道，请联系管理员。"}}},
      {"expired code", 410, R"({"code":"code_expired"})",
       {"配置码已过期，请联系管理员重新发码。", RedeemError{"code_expired", 410, "配置码已过期，请联系管理员重新发码。"}}},
      {"unknown code with a message", 400, R"({"code":"quota","message":"  每日兑换次数已用完 "})",
       {"每日兑换次数已用完", RedeemError{"quota", 400, "每日兑换次数已用完"}}},
      {"unknown code with a blank message", 400, R"({"code":"quota","message":" "})",
       {"兑换失败，请稍后重试。", RedeemError{"quota", 400, "兑换失败，请稍后重试。"}}},
      {"HTML error page", 502, "<html><body>Bad gateway</body></html>",
       {"兑换服务暂时不可用，请稍后重试", RedeemError{"internal_error", 502, "兑换服务暂时不可用，请稍后重试"}}},
      {"JSON internal_error", 500, R"({"code":"internal_error","message":"boom"})",
       {"兑换服务暂时不可用，请稍后重试。", RedeemError{"internal_error", 500, "兑换服务暂时不可用，请稍后重试。"}}},
      {"cloudflare failure", 503, R"({"code":"cloudflare_request_failed"})",
       {"兑换服务暂时不可用，请稍后重试。",
        RedeemError{"cloudflare_request_failed", 503, "兑换服务暂时不可用，请稍后重试。"}}},
      {"error body of the wrong type", 401, R"({"code":401})",
       {"兑换服务暂时不可用，请稍后重试", RedeemError{"internal_error", 401, "兑换服务暂时不可用，请稍后重试"}}},
  };
  // One server and one client serve every case; Reply switches the answer between cases.
  FakeService svc;
  const Client client = svc.NewTestClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.Reply(c.status, c.body);
    // The same planted code is sent in every case, so each outcome also gets the leak check.
    ExpectOutcome(client.Redeem(nullptr, kSecretCode, kIdentity, "0.2.0"), c.want);
  }
}

TEST(ClientAnswerTest, RedeemReturnsTheBindingAsReceived) {
  FakeService svc;
  // Values padded with spaces, plus an empty Endpoint, show that the binding is returned exactly
  // as sent.
  svc.Reply(200, R"({"ok":true,"publicBaseUrl":" https://t.example/ ","tunnelToken":" tok ",)"
                 R"("tunnelCredentials":{"AccountTag":"acc","TunnelSecret":"sec","TunnelID":"T1","Endpoint":""},)"
                 R"("tunnelId":" T1 ","tokenVersion":7,"issuedAt":"2025-01-02T03:04:05Z"})");
  const auto res = svc.NewTestClient().Redeem(nullptr, "c", kIdentity, "v");
  ASSERT_FALSE(res.err) << res.err.message();
  const RedeemResponse want{" https://t.example/ ", " tok ", TunnelCredentials{"acc", "sec", "T1", ""}, " T1 ", 7,
                            "2025-01-02T03:04:05Z"};
  EXPECT_EQ(res.value, want);
  // Re-encoding gives the public record's member names and order, including the credential member
  // names as received.
  EXPECT_EQ(base::EncodeJson(ToJson(res.value), {.indent = -1}),
            R"({"publicBaseUrl":" https://t.example/ ","tunnelToken":" tok ",)"
            R"("tunnelCredentials":{"AccountTag":"acc","TunnelSecret":"sec","TunnelID":"T1","Endpoint":""},)"
            R"("tunnelId":" T1 ","tokenVersion":7,"issuedAt":"2025-01-02T03:04:05Z"})");

  // Without credentials the member is left out.
  svc.Reply(200, R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok"})");
  // A fresh client against the same server, now with an answer that has no credentials.
  const auto token_only = svc.NewTestClient().Redeem(nullptr, "c", kIdentity, "v");
  ASSERT_FALSE(token_only.err) << token_only.err.message();
  EXPECT_FALSE(token_only.value.tunnel_credentials.has_value());
  // Absent members are still encoded with their defaults, except the optional credentials.
  EXPECT_EQ(base::EncodeJson(ToJson(token_only.value), {.indent = -1}),
            R"({"publicBaseUrl":"https://t.example","tunnelToken":"tok","tunnelId":"","tokenVersion":0,"issuedAt":""})");
}

TEST(ClientAnswerTest, SubmitStatusAndBodyTable) {
  const std::string kIncomplete = "临时配置服务返回的数据不完整";
  struct Case {
    std::string name;
    int status;
    std::string body;
    Outcome want;
  } const cases[] = {
      {"accepted", 200,
       R"({"ok":true,"bootstrapCode":"12345678","status":"configured","config":{"environment":"production","apiBase":"https://h.example","source":"desktop","configuredAt":"2025-01-02T03:04:05Z"}})",
       {}},
      {"empty apiBase", 200, R"({"ok":true,"bootstrapCode":"12345678","config":{"apiBase":""}})", {kIncomplete}},
      {"blank apiBase", 200, R"({"ok":true,"config":{"apiBase":"  "}})", {kIncomplete}},
      {"config missing", 200, R"({"ok":true})", {kIncomplete}},
      {"ok false", 200, R"({"ok":false,"config":{"apiBase":"https://h.example"}})", {kIncomplete}},
      {"not JSON", 200, "nope", {"临时配置服务返回了无法解析的响应"}},
      {"config of the wrong type", 200, R"({"ok":true,"config":"https://h.example"})",
       {"临时配置服务返回了无法解析的响应"}},
      {"invalid bootstrap code", 404, R"({"code":"invalid_bootstrap_code","message":"x"})",
       {"临时配置码无效，请检查手表上的 8 位代码。",
        RedeemError{"invalid_bootstrap_code", 404, "临时配置码无效，请检查手表上的 8 位代码。"}}},
      {"expired bootstrap code", 410, R"({"code":"bootstrap_code_expired"})",
       {"临时配置码已失效，请在手表上重新获取。",
        RedeemError{"bootstrap_code_expired", 410, "临时配置码已失效，请在手表上重新获取。"}}},
      {"consumed bootstrap code", 409, R"({"code":"bootstrap_code_consumed"})",
       {"临时配置码已被手表取走，请在手表上重新获取。",
        RedeemError{"bootstrap_code_consumed", 409, "临时配置码已被手表取走，请在手表上重新获取。"}}},
      {"HTML error page", 502, "<html>Bad gateway</html>",
       {"临时配置服务暂时不可用，请稍后重试",
        RedeemError{"internal_error", 502, "临时配置服务暂时不可用，请稍后重试"}}},
      {"unknown code without message", 429, R"({"code":"rate_limited"})",
       {"兑换失败，请稍后重试。", RedeemError{"rate_limited", 429, "兑换失败，请稍后重试。"}}},
  };
  // An empty source is sent in every case; it does not affect the answer.
  FakeService svc;
  const Client client = svc.NewTestClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.Reply(c.status, c.body);
    ExpectOutcome(client.SubmitWatchBootstrapConfig(nullptr, {"12345678", "production", "https://h.example", ""}),
                  c.want);
  }

  // The first case again, this time checking every decoded member rather than just success.
  svc.Reply(200, cases[0].body);
  const auto res = client.SubmitWatchBootstrapConfig(nullptr, {"12345678", "production", "https://h.example", ""});
  ASSERT_FALSE(res.err);
  const WatchBootstrapConfigResponse want{
      "12345678", "configured", {"production", "https://h.example", "desktop", "2025-01-02T03:04:05Z"}};
  EXPECT_EQ(res.value, want);
}

TEST(ClientTransportTest, FailuresWithoutAnAnswer) {
  const std::string kRedeemConnect = "无法连接兑换服务，请检查网络后重试";
  const std::string kSubmitConnect = "无法连接临时配置服务，请检查网络后重试";
  const WatchBootstrapConfigRequest req{"12345678", "production", "https://h.example", ""};

  // A cancelled context: nothing reaches the service.
  {
    FakeService svc;
    svc.Reply(200, R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok"})");
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    const Client client = svc.NewTestClient();
    ExpectOutcome(client.Redeem(ctx, kSecretCode, kIdentity, "0.2.0"), {kRedeemConnect});
    ExpectOutcome(client.SubmitWatchBootstrapConfig(ctx, req), {kSubmitConnect});
    // Both calls failed before sending, so the fixture recorded nothing.
    EXPECT_TRUE(svc.Requests().empty());
  }

  // Nobody listens on the port any more.
  std::string gone;
  {
    // The fixture is destroyed at the end of this scope, so its port no longer has a listener.
    HttpFixture http;
    gone = http.base_url();
  }
  const Client refused = NewClientWithBaseURL(gone);
  ExpectOutcome(refused.Redeem(nullptr, kSecretCode, kIdentity, "0.2.0"), {kRedeemConnect});
  ExpectOutcome(refused.SubmitWatchBootstrapConfig(nullptr, req), {kSubmitConnect});

  // A scheme nothing can be sent over builds but cannot be sent.
  const Client unsendable = NewClientWithBaseURL("gopher://127.0.0.1:1");
  // An unsendable scheme counts as no response, not as a build failure, so callers see the connect
  // message.
  ExpectOutcome(unsendable.Redeem(nullptr, kSecretCode, kIdentity, "0.2.0"), {kRedeemConnect});
  ExpectOutcome(unsendable.SubmitWatchBootstrapConfig(nullptr, req), {kSubmitConnect});

  // A base URL no request can be built from.
  const Client unbuildable = NewClientWithBaseURL("http://127.0.0.1:1/%zz");
  // The invalid percent escape in the base URL makes the request unbuildable, the only route to
  // the build message.
  ExpectOutcome(unbuildable.Redeem(nullptr, kSecretCode, kIdentity, "0.2.0"), {"构造兑换请求失败"});
  ExpectOutcome(unbuildable.SubmitWatchBootstrapConfig(nullptr, req), {"构造临时配置提交请求失败"});
}

TEST(ClientTransportTest, CancelWhileWaitingForTheAnswer) {
  HttpFixture http;
  std::atomic<bool> arrived{false};
  // The handler marks arrival and then blocks until the server stops, so the client is still
  // waiting for the answer when cancel fires.
  http.server().Post(kRedeemPath, [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    http.HoldUntilStopped();
    res.set_content("{}", "application/json");
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ServiceResult<RedeemResponse> res;
  std::thread t([&, ctx = ctx] { res = NewClientWithBaseURL(http.base_url()).Redeem(ctx, kSecretCode, kIdentity, "v"); });
  // Cancelling only after arrival proves that the cancellation happened mid-exchange rather than
  // before sending.
  ASSERT_TRUE(testing::WaitUntil([&] { return arrived.load(); }));
  cancel();
  // The join returns only because Redeem gives up on cancellation, even though the handler is
  // still holding.
  t.join();
  // Cancelling while waiting for the answer gives the connect message, not the read message.
  ExpectOutcome(res, {"无法连接兑换服务，请检查网络后重试"});
}

TEST(ClientTransportTest, BodyThatBreaksOff) {
  HttpFixture http;
  for (const char* path : {kRedeemPath, kSubmitPath}) {
    http.server().Post(path, [](const httplib::Request&, httplib::Response& res) {
      // Announces 1000 bytes, sends a few, then drops the connection.
      res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        // The 11 bytes are a fragment of a success body; returning false then aborts the announced
        // 1000-byte body, which the client reports as a read failure.
        if (offset == 0) sink.write(R"({"ok":true,)", 11);
        return false;
      });
    });
  }
  const Client client = NewClientWithBaseURL(http.base_url());
  ExpectOutcome(client.Redeem(nullptr, kSecretCode, kIdentity, "v"), {"读取兑换服务响应失败"});
  ExpectOutcome(client.SubmitWatchBootstrapConfig(nullptr, {"1", "e", "https://h.example", ""}),
                {"读取临时配置服务响应失败"});
}

TEST(ClientConstructionTest, BaseURLFromEnvironment) {
  FakeService svc;
  svc.Reply(200, R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok"})");
  {
    // Leading space and a trailing "//  " must all be removed from the environment value.
    testing::ScopedEnv env(kAPIBaseEnv, " " + svc.http().base_url() + "//  ");
    const Client client = NewClient();
    EXPECT_EQ(client.base_url(), svc.http().base_url());
    ASSERT_TRUE(client.Redeem(nullptr, "c", kIdentity, "v").ok());
    // The same server serves every block, so the recorded requests accumulate and the next block
    // expects two.
    ASSERT_EQ(svc.Requests().size(), 1u);
    EXPECT_EQ(svc.Requests()[0].path, kRedeemPath);
  }
  {
    // Spaces between the URL and its slashes go as well.
    testing::ScopedEnv env(kAPIBaseEnv, svc.http().base_url() + "  //");
    const Client client = NewClient();
    EXPECT_EQ(client.base_url(), svc.http().base_url());
    ASSERT_TRUE(client.Redeem(nullptr, "c", kIdentity, "v").ok());
    ASSERT_EQ(svc.Requests().size(), 2u);
    EXPECT_EQ(svc.Requests()[1].path, kRedeemPath);
  }
  {
    // A value of only spaces and a slash normalises to empty and falls back to the built-in
    // endpoint.
    testing::ScopedEnv env(kAPIBaseEnv, "  / ");
    EXPECT_EQ(NewClient().base_url(), kDefaultAPIBase);
  }
  {
    auto env = testing::ScopedEnv::Unset(kAPIBaseEnv);
    const Client client = NewClient();
    EXPECT_EQ(client.base_url(), kDefaultAPIBase);
    // 20000 ms is kRequestTimeout expressed in milliseconds.
    EXPECT_EQ(client.http_client().options().timeout, std::chrono::milliseconds(20000));
  }
  // The tab, the newline and all three trailing slashes are removed.
  EXPECT_EQ(NewClientWithBaseURL("\thttps://x.example///\n").base_url(), "https://x.example");
  EXPECT_EQ(NewClientWithBaseURL("").base_url(), kDefaultAPIBase);
  // A given HTTP client is used as it is.
  auto own = std::make_shared<const base::HttpClient>(base::HttpClientOptions{.timeout = std::chrono::seconds(3)});
  // Pointer identity shows the given client is used itself, not a copy or a new one built from its
  // options.
  EXPECT_EQ(&NewClientWithBaseURL("https://x.example", own).http_client(), own.get());
}

TEST(ClientConcurrencyTest, OneClientServesParallelRequests) {
  FakeService svc;
  svc.Reply(200, R"({"ok":true,"publicBaseUrl":"https://t.example","tunnelToken":"tok","tunnelId":"T1"})");
  const Client client = svc.NewTestClient();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Eight threads share one const client, each sending a different code.
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      const auto res = client.Redeem(nullptr, "code-" + std::to_string(i), kIdentity, "v");
      // A result counts only if it both succeeded and decoded the tunnel id correctly.
      if (res.ok() && res.value.tunnel_id == "T1") ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // The server received all eight requests; none were merged or dropped.
  EXPECT_EQ(svc.Requests().size(), 8u);
}

}  // namespace
}  // namespace larkspindle::tunnel
