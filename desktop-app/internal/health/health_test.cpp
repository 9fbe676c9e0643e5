/*
 * Exercises both health probes against a local HTTP fixture, plus the JSON form of HealthStatus
 * and the derivation of the local endpoint. Table tests register one handler per case and compare
 * ok, message, err, status code, endpoint and kept body for each. The other tests cover nested
 * decoding in any letter case, redaction, truncation at kHealthBodyLimit, redirects, refused
 * connections, deadlines, bodies that break off and requests that cannot be built. The deadline
 * tests bound a probe with a 200 ms context while the handler blocks until its fixture stops.
 */
#include "desktop-app/internal/health/health.h"


#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "testing/http_fixture.h"
#include "testing/refusing_port.h"
#include "testing/temp_dir.h"

namespace larkspindle::health {
namespace {

using testing::HttpFixture;
using testing::RefusingPort;

// A full healthy answer; the extra member is not part of the decoded record and is ignored on
// decode, but it stays in the raw body, where the redaction test looks for its token value.
constexpr const char* kFullBody =
    R"({"ok":true,"build":{"version":"1.4.0","commit":"abc1234","builtAt":"2024-05-01T10:00:00Z"},)"
    R"("config":{"listen":"127.0.0.1:8787","publicBaseUrl":"http://127.0.0.1:8787","pairingSlot":"beta",)"
    R"("paired":true,"noAuth":false},"codex":{"homeDetected":true,"authDetected":false,"sessionsDetected":true},)"
    R"("extra":{"token":"s3cr3t-value"}})";

// An answer the fixture gives for /healthz.
struct Answer {
  int status = 200;
  std::string body;
};

// The handler captures a copy of answer, so it does not depend on the caller's Answer staying
// alive while the server runs it.
void Serve(HttpFixture& http, const std::string& path, const Answer& answer) {
  http.server().Get(path, [answer](const httplib::Request&, httplib::Response& res) {
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
}

std::string Listen(int port) { return "127.0.0.1:" + std::to_string(port); }

// Built once and shared by every local probe; the decode test expects it to replace the token
// value in the raw body with [REDACTED].
const logging::Redactor& TestRedactor() {
  static const logging::Redactor redactor("/home/tester");
  return redactor;
}

TEST(HealthJson, DeclarationOrderAndOmittedMembers) {
  HealthStatus full;
  full.ok = true;
  full.message = "HTTP 200";
  full.http_code = 200;
  full.endpoint = "http://127.0.0.1:8787/healthz";
  full.build = {"1.0", "abc", "2024-01-01T00:00:00Z"};
  full.config = {"127.0.0.1:8787", "http://127.0.0.1:8787", "beta", true, false};
  full.codex = {true, true, false};
  full.raw_body = "{}";
  // With every member set, nothing is omitted and members come out in declaration order.
  EXPECT_EQ(base::EncodeJson(ToJson(full), {.indent = -1}),
            R"({"ok":true,"message":"HTTP 200","httpCode":200,"endpoint":"http://127.0.0.1:8787/healthz",)"
            R"("build":{"version":"1.0","commit":"abc","builtAt":"2024-01-01T00:00:00Z"},)"
            R"("config":{"listen":"127.0.0.1:8787","publicBaseUrl":"http://127.0.0.1:8787","pairingSlot":"beta",)"
            R"("paired":true,"noAuth":false},"codex":{"homeDetected":true,"authDetected":true,"sessionsDetected":false},)"
            R"("rawBody":"{}"})");

  // A default status with only a message: httpCode, endpoint and rawBody drop out, and build
  // becomes {} because all three of its strings are omittable, while the config booleans and every
  // codex member are still written.
  HealthStatus empty;
  empty.message = "尚未连接到 sidecar /healthz。";
  EXPECT_EQ(base::EncodeJson(ToJson(empty), {.indent = -1}),
            R"({"ok":false,"message":"尚未连接到 sidecar /healthz。","build":{},)"
            R"("config":{"paired":false,"noAuth":false},)"
            R"("codex":{"homeDetected":false,"authDetected":false,"sessionsDetected":false}})");
}

TEST(LocalHealthEndpoint, DefaultsAndWildcardHosts) {
  struct Case {
    std::string listen, want;
  } cases[] = {
      {"", "http://127.0.0.1:8787/healthz"},
      {"   ", "http://127.0.0.1:8787/healthz"},
      {"0.0.0.0:8787", "http://127.0.0.1:8787/healthz"},
      {"[::]:9000", "http://127.0.0.1:9000/healthz"},
      {"127.0.0.1:18787", "http://127.0.0.1:18787/healthz"},
      {"[::1]:8787", "http://[::1]:8787/healthz"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalHealthEndpoint(c.listen), c.want) << c.listen;
}

// Answers of a reachable service and what the local check makes of them.
TEST(ProbeLocalHealth, AnswerTable) {
  // Rows trace both local paths. A decoded answer needs ok true and a status from 200 to 299, so
  // 299 passes and 300 fails. A body that does not decode (not JSON, a string ok, a top-level
  // array) gets ok from the 2xx test alone and sets err. null decodes into an empty payload, so ok
  // is false with no error.
  struct Case {
    const char* name;
    Answer answer;
    bool want_ok;
    std::string want_message;
    bool want_err;
  } cases[] = {
      {"healthy", {200, kFullBody}, true, "HTTP 200", false},
      {"ok false", {200, R"({"ok":false})"}, false, "HTTP 200", false},
      {"ok true but 503", {503, R"({"ok":true})"}, false, "HTTP 503", false},
      {"ok true, last 2xx", {299, R"({"ok":true})"}, true, "HTTP 299", false},
      {"ok true, first past 2xx", {300, R"({"ok":true})"}, false, "HTTP 300", false},
      {"not json, 200", {200, "<html>up</html>"}, true, "healthz 返回无法解析", true},
      {"not json, last 2xx", {299, "<html>up</html>"}, true, "healthz 返回无法解析", true},
      {"not json, first past 2xx", {300, "<html>up</html>"}, false, "healthz 返回无法解析", true},
      {"not json, 500", {500, "internal error"}, false, "healthz 返回无法解析", true},
      {"ok as a string", {200, R"({"ok":"true"})"}, true, "healthz 返回无法解析", true},
      {"json array", {200, "[1,2]"}, true, "healthz 返回无法解析", true},
      {"json null", {200, "null"}, false, "HTTP 200", false},
      {"keys in another case", {200, R"({"OK":true,"Build":{"VERSION":"2.0"}})"}, true, "HTTP 200", false},
  };
  // A fresh fixture per case, so each row probes its own port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture http;
    Serve(http, "/healthz", c.answer);
    const auto probe = ProbeLocalHealth(base::Context::Background(), Listen(http.port()), TestRedactor());
    EXPECT_EQ(probe.status.ok, c.want_ok);
    EXPECT_EQ(probe.status.message, c.want_message);
    EXPECT_EQ(static_cast<bool>(probe.err), c.want_err) << probe.err.message();
    // Every row reaches an answer, so each is remembered, carries the served status and endpoint,
    // and keeps a non-empty body.
    EXPECT_TRUE(probe.remember);
    EXPECT_EQ(probe.status.http_code, c.answer.status);
    EXPECT_EQ(probe.status.endpoint, http.url("/healthz"));
    EXPECT_FALSE(probe.status.raw_body.empty());
  }
}

TEST(ProbeLocalHealth, DecodesAnswerAndRedactsRawBody) {
  HttpFixture http;
  Serve(http, "/healthz", {200, std::string(kFullBody) + "\n"});
  const auto probe = ProbeLocalHealth(nullptr, Listen(http.port()), TestRedactor());
  ASSERT_FALSE(probe.err) << probe.err.message();
  // All three nested records decode field by field from the full body.
  EXPECT_EQ(probe.status.build, (BuildInfo{"1.4.0", "abc1234", "2024-05-01T10:00:00Z"}));
  EXPECT_EQ(probe.status.config,
            (RuntimeInfo{"127.0.0.1:8787", "http://127.0.0.1:8787", "beta", true, false}));
  EXPECT_EQ(probe.status.codex, (CodexInfo{true, false, true}));
  // The token under extra must not survive into the kept body.
  EXPECT_EQ(probe.status.raw_body.find("s3cr3t-value"), std::string::npos) << probe.status.raw_body;
  EXPECT_NE(probe.status.raw_body.find("[REDACTED]"), std::string::npos) << probe.status.raw_body;
  // Redacted, not trimmed.
  EXPECT_TRUE(base::HasSuffix(probe.status.raw_body, "\n"));
}

// Member names in upper, lower and mixed case decode at the top level and inside each nested
// record; the unknown member inside CONFIG is ignored.
TEST(ProbeLocalHealth, MemberNamesMatchInAnyCaseAtEveryLevel) {
  HttpFixture http;
  Serve(http, "/healthz",
        {200, R"({"OK":true,"Build":{"VERSION":"2.0","Commit":"c1","builtat":"t"},)"
              R"("CONFIG":{"Listen":"127.0.0.1:1","PUBLICBASEURL":"http://w","pairingslot":"dev","Paired":true,)"
              R"("NOAUTH":true,"other":1},"Codex":{"HomeDetected":true,"AUTHDETECTED":true,"sessionsdetected":true}})"});
  const auto probe = ProbeLocalHealth(nullptr, Listen(http.port()), TestRedactor());
  ASSERT_FALSE(probe.err) << probe.err.message();
  EXPECT_TRUE(probe.status.ok);
  EXPECT_EQ(probe.status.build, (BuildInfo{"2.0", "c1", "t"}));
  EXPECT_EQ(probe.status.config, (RuntimeInfo{"127.0.0.1:1", "http://w", "dev", true, true}));
  EXPECT_EQ(probe.status.codex, (CodexInfo{true, true, true}));
}

TEST(ProbeLocalHealth, WildcardListenIsProbedOnLoopback) {
  HttpFixture http;
  Serve(http, "/healthz", {200, R"({"ok":true})"});
  // The wildcard host is rewritten to loopback, so the probe reaches the fixture and reports the
  // loopback endpoint.
  const auto probe = ProbeLocalHealth(nullptr, "0.0.0.0:" + std::to_string(http.port()), TestRedactor());
  EXPECT_TRUE(probe.status.ok) << probe.err.message();
  EXPECT_EQ(probe.status.endpoint, http.url("/healthz"));
}

TEST(ProbeLocalHealth, LongBodyIsCutAndTakesTheParseFailurePath) {
  HttpFixture http;
  // About 40 KiB of padding pushes the body past the 32768-byte cap; the cut JSON no longer
  // parses, yet ok stays true because the status is 200, and the kept body is exactly the first
  // 32768 bytes.
  const std::string body = R"({"ok":true,"pad":")" + std::string(40 * 1024, 'x') + R"("})";
  Serve(http, "/healthz", {200, body});
  const auto probe = ProbeLocalHealth(nullptr, Listen(http.port()), TestRedactor());
  EXPECT_TRUE(probe.status.ok);
  EXPECT_EQ(probe.status.message, "healthz 返回无法解析");
  EXPECT_TRUE(probe.err);
  EXPECT_TRUE(probe.remember);
  EXPECT_EQ(probe.status.raw_body, body.substr(0, kHealthBodyLimit));
}

TEST(ProbeLocalHealth, ConnectionRefusedIsRememberedWithoutAnswer) {
  RefusingPort port;
  // A refused connection is the no-response outcome: the no-connection message, an endpoint but no
  // status code or body, an error, and remember set.
  const auto probe = ProbeLocalHealth(nullptr, Listen(port.port()), TestRedactor());
  EXPECT_FALSE(probe.status.ok);
  EXPECT_EQ(probe.status.message, "尚未连接到 sidecar /healthz。");
  EXPECT_EQ(probe.status.endpoint, "http://" + Listen(port.port()) + "/healthz");
  EXPECT_EQ(probe.status.http_code, 0);
  EXPECT_TRUE(probe.status.raw_body.empty());
  EXPECT_TRUE(probe.remember);
  EXPECT_TRUE(probe.err);
}

TEST(ProbeLocalHealth, StalledServerEndsWithTheDeadline) {
  HttpFixture http;
  // The handler blocks until the fixture stops, so only the 200 ms deadline ends the request,
  // surfacing as the no-response outcome with a deadline-exceeded error.
  http.server().Get("/healthz", [&http](const httplib::Request&, httplib::Response& res) {
    http.HoldUntilStopped();
    res.set_content("{}", "application/json");
  });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto probe = ProbeLocalHealth(ctx, Listen(http.port()), TestRedactor());
  // Let the deadline itself end the context before releasing it.
  ctx->Wait();
  cancel();
  EXPECT_FALSE(probe.status.ok);
  EXPECT_EQ(probe.status.message, "尚未连接到 sidecar /healthz。");
  EXPECT_TRUE(probe.remember);
  EXPECT_TRUE(base::Is(probe.err, base::ErrDeadlineExceeded)) << probe.err.message();
}

TEST(ProbeLocalHealth, BodyThatBreaksOffIsNotRemembered) {
  HttpFixture http;
  http.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100 bytes, sends 10, then drops the connection.
    res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      // Writes the first 10 bytes once; returning false stops the provider, leaving 90 announced
      // bytes unsent, so the read fails after the headers have arrived.
      if (offset == 0) sink.write(R"({"ok":true)", 10);
      return false;
    });
  });
  const auto probe = ProbeLocalHealth(nullptr, Listen(http.port()), TestRedactor());
  EXPECT_FALSE(probe.status.ok);
  EXPECT_EQ(probe.status.message, "读取健康检查响应失败");
  EXPECT_EQ(probe.status.endpoint, http.url("/healthz"));
  // A failed body read is not remembered, though its endpoint is still reported.
  EXPECT_FALSE(probe.remember);
  EXPECT_TRUE(probe.err);
}

TEST(ProbeLocalHealth, RequestThatCannotBeBuiltIsNotRemembered) {
  // A host with a space makes no valid URL; nothing is sent anywhere.
  const auto probe = ProbeLocalHealth(nullptr, "bad host:8787", TestRedactor());
  EXPECT_FALSE(probe.status.ok);
  EXPECT_EQ(probe.status.message, "健康检查构造失败");
  // The not-built outcome returns before the endpoint is stored.
  EXPECT_TRUE(probe.status.endpoint.empty());
  EXPECT_FALSE(probe.remember);
  EXPECT_TRUE(probe.err);
}

TEST(ProbePublicHealth, AnswerTable) {
  const std::string cloudflare1033 =
      "<html><title>Cloudflare Tunnel error</title>error code: 1033</html>";
  // Decoded answers are judged as in the local probe, and noAuth does not affect ok; a body that
  // does not decode always leaves ok false. A blank or whitespace label falls back to the default.
  // The 1033 marker matches at any status and in any letter case, while the provider word counts
  // only from status 500 up, so 499 and 404 get the generic message.
  struct Case {
    const char* name;
    Answer answer;
    std::string label;
    bool want_ok;
    std::string want_message;
    bool want_err;
  } cases[] = {
      {"healthy", {200, kFullBody}, "隧道地址", true, "HTTP 200", false},
      {"noAuth is not judged here", {200, R"({"ok":true,"config":{"noAuth":true}})"}, "", true, "HTTP 200", false},
      {"ok false", {200, R"({"ok":false})"}, "", false, "HTTP 200", false},
      {"ok true but 503", {503, R"({"ok":true})"}, "", false, "HTTP 503", false},
      {"ok true, last 2xx", {299, R"({"ok":true})"}, "", true, "HTTP 299", false},
      {"ok true, first past 2xx", {300, R"({"ok":true})"}, "", false, "HTTP 300", false},
      {"not json, 200", {200, "hello"}, "", false, "/healthz 返回无法解析", true},
      {"ok as a string", {200, R"({"ok":"true"})"}, "", false, "/healthz 返回无法解析", true},
      {"1033 with 530", {530, cloudflare1033}, "隧道地址", false,
       "隧道地址 /healthz 返回 Cloudflare 1033：隧道没有可用的公网连接。", true},
      {"1033 with 200", {200, "Error Code: 1033"}, "  ", false,
       "公网地址 /healthz 返回 Cloudflare 1033：隧道没有可用的公网连接。", true},
      {"502 from cloudflare", {502, "<html>Bad gateway  CLOUDFLARE</html>"}, "公网入口", false,
       "公网入口 /healthz 返回 Cloudflare 错误：HTTP 502。", true},
      {"502 without cloudflare", {502, "Bad gateway"}, "公网入口", false, "/healthz 返回无法解析", true},
      {"500 from cloudflare", {500, "cloudflare"}, "公网入口", false, "公网入口 /healthz 返回 Cloudflare 错误：HTTP 500。",
       true},
      {"499 mentioning cloudflare", {499, "cloudflare"}, "", false, "/healthz 返回无法解析", true},
      {"404 mentioning cloudflare", {404, "cloudflare: not found"}, "", false, "/healthz 返回无法解析", true},
  };
  HttpFixture http;
  // One fixture serves every row under its own /c<i> prefix, with all handlers registered before
  // any probe runs.
  for (size_t i = 0; i < std::size(cases); ++i) Serve(http, "/c" + std::to_string(i) + "/healthz", cases[i].answer);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = http.url("/c" + std::to_string(i));
    const auto got = ProbePublicHealth(nullptr, base, c.label);
    EXPECT_EQ(got.value.ok, c.want_ok);
    EXPECT_EQ(got.value.message, c.want_message);
    EXPECT_EQ(static_cast<bool>(got.err), c.want_err) << got.err.message();
    EXPECT_EQ(got.value.http_code, c.answer.status);
    EXPECT_EQ(got.value.endpoint, base + "/healthz");
    // The public probe keeps the trimmed body on every row, decodable or not.
    EXPECT_EQ(got.value.raw_body, base::TrimSpace(c.answer.body));
  }
}

TEST(ProbePublicHealth, BodyIsTrimmedButNotRedacted) {
  HttpFixture http;
  // Surrounding whitespace is trimmed from the kept body, while the token value stays in it
  // because the public probe does no redaction.
  Serve(http, "/healthz", {200, std::string("\n  ") + kFullBody + "  \n"});
  const auto got = ProbePublicHealth(nullptr, http.base_url(), "公网地址");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value.ok);
  EXPECT_EQ(got.value.raw_body, kFullBody);
  EXPECT_EQ(got.value.build.commit, "abc1234");
  EXPECT_TRUE(got.value.config.paired);
}

TEST(ProbePublicHealth, TrailingSlashesAndRedirects) {
  HttpFixture http;
  http.server().Get("/base/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved/healthz");
  });
  Serve(http, "/moved/healthz", {200, R"({"ok":true})"});
  // Surrounding spaces and the three trailing slashes are dropped before /healthz is appended; the
  // redirect is followed, yet the reported endpoint is the one first requested.
  const auto got = ProbePublicHealth(nullptr, "  " + http.url("/base///") + " ", "");
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value.ok);
  EXPECT_EQ(got.value.endpoint, http.url("/base/healthz"));
}

TEST(ProbePublicHealth, LongBodyIsCut) {
  HttpFixture http;
  const std::string body = R"({"ok":true,"pad":")" + std::string(40 * 1024, 'y') + R"("})";
  Serve(http, "/healthz", {200, body});
  const auto got = ProbePublicHealth(nullptr, http.base_url(), "");
  // Unlike the local probe, a cut body that fails to decode leaves ok false despite the 200
  // status.
  EXPECT_FALSE(got.value.ok);
  EXPECT_EQ(got.value.message, "/healthz 返回无法解析");
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.value.raw_body, body.substr(0, kHealthBodyLimit));
}

TEST(ProbePublicHealth, FailuresBeforeAnAnswer) {
  RefusingPort port;
  const std::string refused = "http://127.0.0.1:" + std::to_string(port.port());
  // A blank label gives the default label in the no-connection message.
  auto got = ProbePublicHealth(nullptr, refused, "");
  EXPECT_FALSE(got.value.ok);
  EXPECT_EQ(got.value.message, "无法连接公网地址 /healthz");
  EXPECT_EQ(got.value.endpoint, refused + "/healthz");
  EXPECT_TRUE(got.err);

  // A request that builds but cannot be sent, and one that cannot be built.
  struct Case {
    std::string base, message;
  } cases[] = {
      {"ftp://127.0.0.1:21", "无法连接隧道 /healthz"},
      {"example.invalid", "无法连接隧道 /healthz"},
      {"http://127.0.0.1:1/%zz", "构造隧道 /healthz 请求失败"},
  };
  // The ftp base and the base with no scheme are expected to build but not connect; the invalid
  // percent escape is expected to fail construction. Because the public probe stores its endpoint
  // first, even the not-built case reports base plus /healthz.
  for (const auto& c : cases) {
    got = ProbePublicHealth(nullptr, c.base, "隧道");
    EXPECT_FALSE(got.value.ok) << c.base;
    EXPECT_EQ(got.value.message, c.message) << c.base;
    EXPECT_EQ(got.value.endpoint, c.base + "/healthz");
    EXPECT_TRUE(got.err);
  }

  {
    HttpFixture stalled;
    stalled.server().Get("/healthz",
                         [&stalled](const httplib::Request&, httplib::Response&) { stalled.HoldUntilStopped(); });
    // As in the local test, only the 200 ms deadline ends the request; the message names the label
    // and the error is deadline-exceeded.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    got = ProbePublicHealth(ctx, stalled.base_url(), "隧道");
    ctx->Wait();
    cancel();
    EXPECT_EQ(got.value.message, "无法连接隧道 /healthz");
    EXPECT_TRUE(base::Is(got.err, base::ErrDeadlineExceeded)) << got.err.message();
  }
  {
    HttpFixture broken;
    broken.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(R"({"ok":true)", 10);
        return false;
      });
    });
    got = ProbePublicHealth(nullptr, broken.base_url(), "隧道");
    EXPECT_EQ(got.value.message, "读取隧道 /healthz 响应失败");
    // The read fails before the status code is stored, so http_code stays 0.
    EXPECT_EQ(got.value.http_code, 0);
    EXPECT_TRUE(got.err);
  }
}

}  // namespace
}  // namespace larkspindle::health
