/*
 * Exercises HttpClient against in-process httplib servers, checking how each request is classified
 * in HttpResponse::outcome (not built, no response, body failed, or a full response) and the Go
 * net/http style error text attached to it. HttpClientTest registers shared routes in SetUp and
 * counts every arriving request in hits_, so a test can prove that a request never reached the
 * server. Individual tests add further routes to the already running server. The cases cover body
 * caps, client time limits, context cancellation and deadlines, redirect rules, credential and
 * proxy handling, streaming callbacks, concurrent use of one client and certificate checks over
 * TLS.
 */
#include "internal/base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "testing/wait.h"

namespace larkspindle::base {
namespace {

using larkspindle::testing::HttpFixture;
using larkspindle::testing::HttpsFixture;
using larkspindle::testing::ScopedEnv;
using larkspindle::testing::SelfSignedCert;
using larkspindle::testing::TempDir;
using larkspindle::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

// True when needle occurs anywhere in haystack; used where only part of an error text is fixed,
// such as the libcurl wording after the URL prefix.
bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Builds a deterministic body of n lowercase letters, so a response can be compared byte for byte
// with a freshly built copy. Byte i is 'a' + (i*7 + i/251) % 26: i=0 gives 'a', i=1 gives 'h', and
// i=4 gives 28 % 26 = 2, so 'c'. The i/251 term breaks the plain 26-byte cycle, so content 26
// bytes apart differs at some positions and a slice taken from the wrong offset of a long body
// does not match.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Serves the routes the tests below share; counts the requests that arrive.
class HttpClientTest : public ::testing::Test {
 protected:
  // The pre-routing handler only counts and returns Unhandled, so httplib still dispatches the
  // request to the matching route below. hits_ therefore counts every request that reaches the
  // server, whatever its path and whether or not a route exists.
  void SetUp() override {
    auto& s = http_.server();
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hello world", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_header("X-Reason", "gone");
      res.set_content("not here", "text/plain");
    });
    // A 1 MiB body (1 << 20 = 1048576 bytes) sent with a Content-Length; the cap and streaming
    // tests compare against the same pattern.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Pattern(1 << 20), "application/octet-stream");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // Sends the 300000-byte pattern with chunked transfer encoding. Each call gets the offset
      // already sent, writes at most 16384 bytes from there and signals done once the offset
      // reaches the end: 18 full writes of 16384 cover 294912 bytes and a 19th carries the last
      // 5088.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        const std::string all = Pattern(300000);
        if (offset >= all.size()) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min<std::size_t>(16384, all.size() - offset);
        return sink.write(all.data() + offset, n);
      });
    });
    // Declares 1000 bytes, sends 100 and closes the connection.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Returning false after writing 100 of the declared 1000 bytes ends the provider, so the
      // client receives headers promising more body than arrives.
      res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write(std::string(100, 'x').data(), 100);
        return false;
      });
    });
    // Never answers.
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      // Set before the handler blocks, so a test can wait on it and know the request has reached
      // the server and is in flight.
      hang_entered_ = true;
      http_.HoldUntilStopped();
      res.set_content("late", "text/plain");
    });
    // Sends headers and part of the body, then stalls.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      // Headers with Content-Length 1000 and the first 100 bytes go out before the provider
      // blocks, so the client is already reading the body when its limit or a cancellation hits.
      res.set_content_provider(1000, "text/plain", [this](size_t, size_t, httplib::DataSink& sink) {
        sink.write(std::string(100, 's').data(), 100);
        http_.HoldUntilStopped();
        return false;
      });
    });
    // Reflects the method, body and three request headers as fixed lines. get_header_value yields
    // an empty string for an absent header, so an exact comparison of the whole text also proves a
    // header was not sent.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = "method=" + req.method + "\nbody=" + req.body + "\nx-test=" + req.get_header_value("X-Test") +
                        "\nauthorization=" + req.get_header_value("Authorization") +
                        "\ncontent-type=" + req.get_header_value("Content-Type") + "\n";
      res.set_content(out, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    // Answers with whatever follows /path/, letting a caller match a response to the request that
    // produced it.
    s.Get("/path/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1].str(), "text/plain");
    });
  }

  HttpFixture http_;
  // Requests that arrived at http_, counted before routing; tests read it to show that nothing was
  // sent.
  std::atomic<int> hits_{0};
  // Set by the /hang route once a request is inside it.
  std::atomic<bool> hang_entered_{false};
  // Default-configured client used by the tests; ManyThreadsShareOneClient calls it from eight
  // threads at once.
  HttpClient client_;
};

TEST_F(HttpClientTest, AnswersCarryStatusHeadersBodyAndUrl) {
  struct Case {
    std::string path;
    int status;
    std::string header;
    std::string header_value;
    std::string body;
  };
  // Header lookups use other letter cases than the server sent (X-Answer as x-answer, X-Reason as
  // X-REASON), so Header must match names case-insensitively. A 404 is still outcome kResponse
  // with no error: any status code counts as an answer, not a failure.
  const std::vector<Case> cases = {
      {"/hello", 200, "x-answer", "42", "hello world"},
      {"/missing", 404, "X-REASON", "gone", "not here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r = client_.Get(Context::Background(), http_.url(c.path));
    EXPECT_EQ(r.outcome, HttpOutcome::kResponse);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(r.answered());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header(c.header), c.header_value);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body_bytes, c.body.size());
    EXPECT_FALSE(r.truncated);
    // With no redirect the reported URL is exactly the one requested.
    EXPECT_EQ(r.url, http_.url(c.path));
  }
  // A null context is allowed and means no cancellation.
  EXPECT_EQ(client_.Get(nullptr, http_.url("/hello")).body, "hello world");
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuiltOrSentNeverLeave) {
  struct Case {
    std::string name;
    HttpRequest req;
    HttpOutcome outcome;
    std::string text;
  };
  // Builds a request from its parts, taking the method, URL and headers as given without any
  // checks.
  auto req = [&](std::string method, std::string url, HttpHeaders headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  };
  const std::string ok = http_.url("/hello");
  // Only a bad method or a URL that does not parse fails to build; a request
  // that is built but cannot go anywhere fails as a send.
  const std::vector<Case> cases = {
      {"garbage", req("GET", "http://[::1"), HttpOutcome::kNotBuilt, "parse \"http://[::1\""},
      {"invalid escape", req("GET", "http://127.0.0.1:1/%zz"), HttpOutcome::kNotBuilt,
       "parse \"http://127.0.0.1:1/%zz\": invalid URL escape \"%zz\""},
      {"bad method", req("GE T", ok), HttpOutcome::kNotBuilt, "net/http: invalid method \"GE T\""},
      {"empty url", req("GET", ""), HttpOutcome::kNoResponse, "Get \"\": unsupported protocol scheme \"\""},
      {"no scheme", req("GET", "example.invalid"), HttpOutcome::kNoResponse,
       "Get \"example.invalid\": unsupported protocol scheme \"\""},
      {"ftp", req("GET", "ftp://127.0.0.1/x"), HttpOutcome::kNoResponse,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file", req("GET", "file:///etc/passwd"), HttpOutcome::kNoResponse, "unsupported protocol scheme \"file\""},
      {"no host", req("GET", "http:///x"), HttpOutcome::kNoResponse, "Get \"http:///x\": http: no Host in request URL"},
      {"header injection", req("GET", ok, {{"X-Test", "a\r\nX-Evil: 1"}}), HttpOutcome::kNoResponse,
       "invalid header field value for \"X-Test\""},
      {"bad header name", req("GET", ok, {{"X Test", "a"}}), HttpOutcome::kNoResponse,
       "invalid header field name \"X Test\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects an error whose text contains the listed fragment, in Go net/http wording,
    // and no answer.
    HttpResponse r = client_.Do(Context::Background(), c.req);
    EXPECT_EQ(r.outcome, c.outcome);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Contains(r.err.message(), c.text)) << r.err.message();
    EXPECT_FALSE(r.answered());
  }
  // No case may reach the server: even the header-injection request, whose value carries CR LF, is
  // refused before anything is written.
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(HttpClientTest, ClosedPortIsNoAnswer) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  HttpResponse r = client_.Get(Context::Background(), url);
  EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
  ASSERT_TRUE(r.err);
  // A failed connection is a no-response error prefixed with the method and quoted URL. The
  // "onnect" check below matches the connection failure text whether or not its first letter is
  // capitalised.
  EXPECT_TRUE(Contains(r.err.message(), "Get \"" + url + "\": ")) << r.err.message();
  // libcurl's own words follow.
  EXPECT_TRUE(Contains(r.err.message(), "onnect")) << r.err.message();
  EXPECT_FALSE(Is(r.err, ErrCanceled));
  // With no answer the status stays 0.
  EXPECT_EQ(r.status, 0);
}

TEST_F(HttpClientTest, BodyCutShortIsBodyFailureWithTheAnswerKept) {
  HttpResponse r = client_.Get(Context::Background(), http_.url("/cut"));
  EXPECT_EQ(r.outcome, HttpOutcome::kBodyFailed);
  ASSERT_TRUE(r.err);
  // A body failure keeps the status, headers and the 100 bytes that did arrive, and unlike the
  // no-response errors its text has no leading Get "url": prefix.
  EXPECT_FALSE(Contains(r.err.message(), "Get \""));
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "1000");
  EXPECT_EQ(r.body, std::string(100, 'x'));
}

TEST_F(HttpClientTest, BodyCapTruncatesSilently) {
  const std::string big = Pattern(1 << 20);
  struct Case {
    std::string path;
    std::optional<std::size_t> cap;
    std::string want;
    bool truncated;
  };
  // A cap exactly at the body size (11 for "hello world") cuts nothing, so truncated stays false.
  // A cap of 0 keeps nothing yet still marks truncated, and the cap applies to an error status
  // such as 404 too. In every case the outcome stays kResponse with no error.
  const std::vector<Case> cases = {
      {"/hello", 5, "hello", true},
      {"/hello", 11, "hello world", false},  // exactly the size: nothing cut
      {"/hello", 100, "hello world", false},
      {"/hello", 0, "", true},
      {"/big", 32768, big.substr(0, 32768), true},
      {"/big", std::nullopt, big, false},
      {"/missing", 3, "not", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + (c.cap ? std::to_string(*c.cap) : "none"));
    // The third argument is the optional cap; nullopt keeps the whole body.
    HttpResponse r = client_.Get(Context::Background(), http_.url(c.path), c.cap);
    EXPECT_EQ(r.outcome, HttpOutcome::kResponse);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.body.size(), c.want.size());
    EXPECT_TRUE(r.body == c.want);
    EXPECT_EQ(r.truncated, c.truncated);
  }
}

TEST_F(HttpClientTest, TimeLimitEndsAnExchangeBeforeHeadersAndWhileReading) {
  // A client-wide limit of 300 ms. /hang never sends headers, so the limit ends the exchange
  // before any answer and the outcome is kNoResponse.
  HttpClient limited(HttpClientOptions{.timeout = milliseconds(300)});

  HttpResponse r = limited.Get(Context::Background(), http_.url("/hang"));
  EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_EQ(r.err.message(), "Get \"" + http_.url("/hang") +
                                 "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // A 1 s limit against /stall-body: headers and 100 bytes arrive first, so the same kind of
  // deadline now ends reading the body. That gives kBodyFailed with status 200 and the partial
  // body kept, and the message, unlike the one above, has no Get prefix.
  HttpClient body_limited(HttpClientOptions{.timeout = seconds(1)});
  r = body_limited.Get(Context::Background(), http_.url("/stall-body"));
  EXPECT_EQ(r.outcome, HttpOutcome::kBodyFailed);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_EQ(r.err.message(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(100, 's'));

  // No limit unless asked for.
  EXPECT_EQ(HttpClient().options().timeout.count(), 0);
}

TEST_F(HttpClientTest, CancelEndsAHangingRequest) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The canceller waits until /hang has been entered, so the cancellation lands while the request
  // is in flight rather than before it is sent.
  std::thread canceller([&, cancel = cancel] {
    WaitUntil([&] { return hang_entered_.load(); });
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  HttpResponse r = client_.Get(ctx, http_.url("/hang"));
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_TRUE(hang_entered_.load());
  EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_EQ(r.err.message(), "Get \"" + http_.url("/hang") + "\": context canceled");
  // The upper bound on elapsed time shows that cancelling ended the wait promptly instead of
  // leaving the call waiting on /hang.
  EXPECT_LT(took, seconds(5));
}

TEST_F(HttpClientTest, CancelWhileReadingIsBodyFailure) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> got_bytes{false};
  std::thread canceller([&, cancel = cancel] {
    WaitUntil([&] { return got_bytes.load(); });
    cancel();
  });
  HttpStreamHandler handler;
  // The first chunk, the 100 bytes sent before /stall-body blocks, releases the canceller;
  // cancelling after the headers makes this a body failure rather than a missing response.
  handler.on_chunk = [&](std::string_view) {
    got_bytes = true;
    return true;
  };
  HttpRequest req;
  req.url = http_.url("/stall-body");
  HttpResponse r = client_.Stream(ctx, req, handler);
  canceller.join();
  EXPECT_EQ(r.outcome, HttpOutcome::kBodyFailed);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_TRUE(Contains(r.err.message(), "context canceled"));
  // body_bytes counts what was handed to on_chunk before the cancel.
  EXPECT_EQ(r.body_bytes, 100u);
}

TEST_F(HttpClientTest, EndedContextsStopRequests) {
  // Already cancelled: nothing is sent.
  auto [done, cancel] = Context::WithCancel(Context::Background());
  // Cancelling before the call means the context is checked before sending; hits_ staying 0 shows
  // no request left.
  cancel();
  HttpResponse r = client_.Get(done, http_.url("/hello"));
  EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_EQ(hits_.load(), 0);

  // A context deadline reads as the context's, not the client's limit.
  auto [timed, release] = Context::WithTimeout(Context::Background(), milliseconds(200));
  // A 200 ms context deadline on /hang. Its message carries no Client.Timeout note, which is how
  // it differs from the client's own limit in the time-limit test; release is called after the
  // call returns.
  r = client_.Get(timed, http_.url("/hang"));
  release();
  EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_EQ(r.err.message(), "Get \"" + http_.url("/hang") + "\": context deadline exceeded");
}

TEST_F(HttpClientTest, RequestMethodHeadersAndBodyAreSent) {
  struct Case {
    std::string method;
    std::string body;
    HttpHeaders headers;
    std::string want;
  };
  // Each expected text is the exact /echo reflection, so empty values show absent headers and
  // bodies.
  const std::vector<Case> cases = {
      {"GET", "", {{"X-Test", "one"}}, "method=GET\nbody=\nx-test=one\nauthorization=\ncontent-type=\n"},
      {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}},
       "method=POST\nbody={\"a\":1}\nx-test=\nauthorization=\ncontent-type=application/json\n"},
      // No Content-Type is invented for a body.
      {"PUT", "raw", {}, "method=PUT\nbody=raw\nx-test=\nauthorization=\ncontent-type=\n"},
      {"DELETE", "", {}, "method=DELETE\nbody=\nx-test=\nauthorization=\ncontent-type=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest req;
    req.method = c.method;
    req.url = http_.url("/echo");
    req.headers = c.headers;
    req.body = c.body;
    HttpResponse r = client_.Do(Context::Background(), req);
    ASSERT_EQ(r.outcome, HttpOutcome::kResponse) << r.err.message();
    EXPECT_EQ(r.body, c.want);
  }
  // A large body goes out without waiting for "100 Continue".
  HttpRequest req;
  req.method = "POST";
  req.url = http_.url("/echo");
  // The echoed text must contain all 200000 pattern bytes, in order, framed by the body= line.
  req.body = Pattern(200000);
  HttpResponse r = client_.Do(Context::Background(), req);
  ASSERT_EQ(r.outcome, HttpOutcome::kResponse) << r.err.message();
  EXPECT_TRUE(Contains(r.body, "body=" + req.body + "\n"));
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheRules) {
  auto& s = http_.server();
  // httplib's set_redirect uses status 302 unless given another.
  s.Get("/r/relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/path/target"); });
  s.Get("/r/absolute", [this](const httplib::Request&, httplib::Response& res) {
    // A 301 with an absolute URL to /r/relative, which redirects again: two hops to /path/target.
    res.set_redirect(http_.url("/r/relative"), 301);
  });
  s.Post("/r/303", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
  s.Post("/r/302", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
  s.Post("/r/307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  s.Put("/r/308", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 308); });
  // A 3xx status with no Location header, which the client must hand back as the answer.
  s.Get("/r/no-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("stay", "text/plain");
  });
  // /chain/n redirects to /chain/n-1 until 0 answers "end", so /chain/n costs exactly n redirects.
  s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1].str());
    if (n == 0) {
      res.set_content("end", "text/plain");
    } else {
      res.set_redirect("/chain/" + std::to_string(n - 1));
    }
  });

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string final_path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"relative", "GET", "/r/relative", "/path/target", 200, "target"},
      {"two hops", "GET", "/r/absolute", "/path/target", 200, "target"},
      {"303 turns POST into GET without body", "POST", "/r/303", "/echo", 200,
       "method=GET\nbody=\nx-test=\nauthorization=\ncontent-type=\n"},
      {"302 turns POST into GET without body", "POST", "/r/302", "/echo", 200,
       "method=GET\nbody=\nx-test=\nauthorization=\ncontent-type=\n"},
      {"307 keeps POST and body", "POST", "/r/307", "/echo", 200,
       "method=POST\nbody=payload\nx-test=\nauthorization=\ncontent-type=text/plain\n"},
      {"308 keeps PUT and body", "PUT", "/r/308", "/echo", 200,
       "method=PUT\nbody=payload\nx-test=\nauthorization=\ncontent-type=text/plain\n"},
      {"no Location is the answer", "GET", "/r/no-location", "/r/no-location", 302, "stay"},
      {"ten redirects are fine", "GET", "/chain/10", "/chain/0", 200, "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = http_.url(c.path);
    // Non-GET cases carry a body and Content-Type, so the expected echo shows whether each
    // survived the redirect: 302 and 303 drop both, 307 and 308 keep both.
    if (c.method != "GET") {
      req.body = "payload";
      req.headers = {{"Content-Type", "text/plain"}};
    }
    HttpResponse r = client_.Do(Context::Background(), req);
    ASSERT_EQ(r.outcome, HttpOutcome::kResponse) << r.err.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.url, http_.url(c.final_path));
  }

  // The eleventh redirect is refused, like Go's default policy.
  const int before = hits_.load();
  HttpResponse r = client_.Get(Context::Background(), http_.url("/chain/11"));
  EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "Get \"" + http_.url("/chain/0") + "\": stopped after 10 redirects");
  // /chain/11 down to /chain/1 are each requested once, 11 hits. The eleventh redirect, to
  // /chain/0, is refused before it is sent, which is why the error names the /chain/0 URL.
  EXPECT_EQ(hits_.load() - before, 11);
}

TEST_F(HttpClientTest, RedirectsToOtherSchemesAreRefused) {
  auto& s = http_.server();
  s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/to-ftp", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"/to-file", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r = client_.Get(Context::Background(), http_.url(c.path));
    EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
    ASSERT_TRUE(r.err);
    // The error names the refused redirect target rather than the URL asked for.
    EXPECT_EQ(r.err.message(), c.text);
    // Neither the redirect's status nor its body is returned once the redirect is refused.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  auto& s = http_.server();
  s.Get("/same-host", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
  s.Get("/other-host", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(http_.port()) + "/echo");
  });
  struct Case {
    std::string path;
    std::string authorization;
  };
  for (const Case& c : std::vector<Case>{{"/same-host", "Bearer t"}, {"/other-host", ""}}) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.url = http_.url(c.path);
    req.headers = {{"Authorization", "Bearer t"}, {"X-Test", "kept"}};
    HttpResponse r = client_.Do(Context::Background(), req);
    ASSERT_EQ(r.outcome, HttpOutcome::kResponse) << r.err.message();
    // Authorization survives the same-host redirect and is dropped on the other-host one, while
    // X-Test is kept both times.
    EXPECT_TRUE(Contains(r.body, "\nauthorization=" + c.authorization + "\n")) << r.body;
    EXPECT_TRUE(Contains(r.body, "\nx-test=kept\n")) << r.body;
  }
}

TEST_F(HttpClientTest, LoopbackIsNeverAskedThroughAProxy) {
  // A proxy named by the environment that answers every request itself.
  HttpFixture proxy;
  std::atomic<int> proxied{0};
  // Returns Handled, so the proxy answers every request itself and no route runs; a request that
  // went through it could never come back as "hello world".
  proxy.server().set_pre_routing_handler([&proxied](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("from the proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  const ScopedEnv http_proxy("http_proxy", proxy.base_url());
  // Both spellings of no_proxy are unset, so no environment setting exempts loopback and bypassing
  // the proxy is up to the client.
  const ScopedEnv no_proxy = ScopedEnv::Unset("no_proxy");
  const ScopedEnv no_proxy_upper = ScopedEnv::Unset("NO_PROXY");
  const std::string port = std::to_string(http_.port());
  // Every spelling of this machine's loopback address, and a redirect to one.
  http_.server().Get("/to-mapped", [port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://[::ffff:127.0.0.1]:" + port + "/hello");
  });
  for (const std::string url : {"http://127.0.0.1:" + port + "/hello", "http://localhost:" + port + "/hello",
                                "http://[::ffff:127.0.0.1]:" + port + "/hello",
                                "http://[::ffff:7f00:1]:" + port + "/hello", "http://127.0.0.1:" + port + "/to-mapped"}) {
    SCOPED_TRACE(url);
    // Reset for each URL, so a failure points at the one spelling that went through the proxy.
    proxied = 0;
    HttpRequest req;
    req.url = url;
    HttpResponse r = client_.Do(Context::Background(), req);
    ASSERT_EQ(r.outcome, HttpOutcome::kResponse) << r.err.message();
    EXPECT_EQ(r.body, "hello world");
    EXPECT_EQ(proxied.load(), 0);
  }
}

TEST_F(HttpClientTest, StreamingHandsOverEveryByte) {
  for (const std::string path : {"/chunked", "/big"}) {
    SCOPED_TRACE(path);
    std::string got;
    int chunks = 0;
    int head_status = 0;
    HttpStreamHandler handler;
    // on_headers must run before any chunk, which the check on chunks enforces.
    handler.on_headers = [&](const HttpResponse& head) {
      head_status = head.status;
      EXPECT_EQ(chunks, 0);
      return true;
    };
    handler.on_chunk = [&](std::string_view piece) {
      got.append(piece);
      ++chunks;
      return true;
    };
    HttpRequest req;
    req.url = http_.url(path);
    HttpResponse r = client_.Stream(Context::Background(), req, handler);
    ASSERT_EQ(r.outcome, HttpOutcome::kResponse) << r.err.message();
    const std::string want = path == "/big" ? Pattern(1 << 20) : Pattern(300000);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(r.body_bytes, want.size());
    // In streaming mode bytes go only to the handler: body stays empty while body_bytes still
    // counts them.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(head_status, 200);
    // More than one chunk shows the body arrives in pieces, both for the chunked route and for the
    // Content-Length one.
    EXPECT_GT(chunks, 1);
  }
}

TEST_F(HttpClientTest, StreamingReceiverCanStop) {
  HttpRequest req;
  req.url = http_.url("/big");

  // Stopping in the middle of the body is a body failure.
  HttpStreamHandler abort_handler;
  std::uint64_t seen = 0;
  // Refusing the first chunk stops the transfer: the outcome is a body failure with
  // ErrHttpBodyAborted, status still 200, and fewer bytes seen than the 1 MiB body.
  abort_handler.on_chunk = [&](std::string_view piece) {
    seen += piece.size();
    return false;
  };
  HttpResponse r = client_.Stream(Context::Background(), req, abort_handler);
  EXPECT_EQ(r.outcome, HttpOutcome::kBodyFailed);
  EXPECT_TRUE(Is(r.err, ErrHttpBodyAborted));
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 1u << 20);

  // Declining the body after the headers is a complete answer, body unread.
  HttpStreamHandler decline;
  bool chunk_called = false;
  // on_headers returns false here for any status, declining the body; that yields kResponse with
  // no error, and on_chunk is never called.
  decline.on_headers = [](const HttpResponse& head) { return head.status == 200 && false; };
  decline.on_chunk = [&](std::string_view) { return chunk_called = true; };
  req.url = http_.url("/missing");
  r = client_.Stream(Context::Background(), req, decline);
  EXPECT_EQ(r.outcome, HttpOutcome::kResponse);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(chunk_called);

  // A cap applies to streams too.
  req.url = http_.url("/big");
  // max_body on the request does for Stream what the cap argument does for Get: on_chunk receives
  // only the first 1000 bytes and truncated is set, with no error.
  req.max_body = 1000;
  std::string got;
  HttpStreamHandler capped;
  capped.on_chunk = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  r = client_.Stream(Context::Background(), req, capped);
  EXPECT_EQ(r.outcome, HttpOutcome::kResponse);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(got, Pattern(1 << 20).substr(0, 1000));
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 8 threads times 10 requests, 80 in all, go through client_. Every tag is distinct, so a body
  // delivered to the wrong caller fails the body == tag check and lowers the count.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        HttpResponse r = client_.Get(Context::Background(), http_.url("/path/" + tag));
        if (r.outcome == HttpOutcome::kResponse && r.body == tag) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(HttpClientTlsTest, VerifiesCertificatesAndNeverRedirectsDownToHttp) {
  HttpsFixture tls;
  // rfind with position 0 is a prefix check: the fixture must serve https on 127.0.0.1.
  ASSERT_EQ(tls.base_url().rfind("https://127.0.0.1:", 0), 0u);
  TempDir dir;
  // Writes the fixture's self-signed certificate and key into dir; files.cert is then given to a
  // client as an extra CA.
  const SelfSignedCert::Files files = tls.cert().WriteTo(dir);

  HttpFixture plain;
  std::atomic<int> plain_hits{0};
  plain.server().Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("plain", "text/plain");
  });
  tls.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  // An https route redirecting down to the plain server.
  tls.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/ok")); });
  tls.server().Get("/to-https", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
  // A plain route redirecting up to the https server.
  plain.server().Get("/up", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(tls.url("/ok")); });

  HttpClient trusting(HttpClientOptions{.extra_ca_file = files.cert});
  HttpClient strict;

  // strict has no extra CA, so the self-signed certificate fails verification and no answer comes
  // back.
  HttpResponse r = strict.Get(Context::Background(), tls.url("/ok"));
  EXPECT_EQ(r.outcome, HttpOutcome::kNoResponse);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Contains(r.err.message(), "Get \"" + tls.url("/ok") + "\": ")) << r.err.message();

  struct Case {
    std::string url;
    HttpOutcome outcome;
    std::string body;
    std::string final_url;
  };
  // A direct fetch, an https-to-https redirect and an http-to-https upgrade all end at the TLS
  // /ok. An https-to-http redirect is refused, leaving the URL at /to-http and the body empty.
  const std::vector<Case> cases = {
      {tls.url("/ok"), HttpOutcome::kResponse, "secure", tls.url("/ok")},
      {tls.url("/to-https"), HttpOutcome::kResponse, "secure", tls.url("/ok")},
      {plain.url("/up"), HttpOutcome::kResponse, "secure", tls.url("/ok")},
      {tls.url("/to-http"), HttpOutcome::kNoResponse, "", tls.url("/to-http")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    r = trusting.Get(Context::Background(), c.url);
    EXPECT_EQ(r.outcome, c.outcome) << r.err.message();
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.url, c.final_url);
  }
  // r still holds the last case, the refused downgrade; its error names the plain URL it declined.
  EXPECT_EQ(r.err.message(), "Get \"" + plain.url("/ok") + "\": redirect from https to http refused");
  // The plain /ok route was never hit, so the downgrade was refused before any request left.
  EXPECT_EQ(plain_hits.load(), 0);
}

// The certificate and key files serve TLS on their own, and the certificate
// holds for both loopback names a test may use.
TEST(HttpsFixtureTest, WrittenCertificateServesAndVerifiesForLoopbackNames) {
  SelfSignedCert cert;
  TempDir dir;
  const SelfSignedCert::Files files = cert.WriteTo(dir);
  // HttpFixture wraps an httplib SSLServer built directly from the written files, with https as
  // its URL scheme.
  HttpFixture https(std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str()), "https");
  https.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });

  HttpClient trusting(HttpClientOptions{.extra_ca_file = files.cert});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string url = "https://" + host + ":" + std::to_string(https.port()) + "/ok";
    HttpResponse r = trusting.Get(Context::Background(), url);
    EXPECT_EQ(r.outcome, HttpOutcome::kResponse) << r.err.message();
    EXPECT_EQ(r.body, "secure");
  }
}

TEST(HttpFixtureTest, ServesHandlersAddedAfterStart) {
  HttpFixture http;
  EXPECT_EQ(http.base_url(), "http://127.0.0.1:" + std::to_string(http.port()));
  EXPECT_GT(http.port(), 0);
  // The route is added after the fixture is already serving, and a new default client still
  // reaches it.
  http.server().Get("/late", [](const httplib::Request&, httplib::Response& res) { res.set_content("late", "text/plain"); });
  HttpResponse r = HttpClient().Get(Context::Background(), http.url("/late"));
  EXPECT_EQ(r.outcome, HttpOutcome::kResponse);
  EXPECT_EQ(r.body, "late");
}

}  // namespace
}  // namespace larkspindle::base
