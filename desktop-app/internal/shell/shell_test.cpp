/*
 * Exercises the loopback shell end to end through real sockets. RunningShell builds a Shell with a
 * small asset tree, four test methods and counting lifecycle callbacks, runs it on a thread of its
 * own on a free port, and quits and joins it when the fixture ends. The tests then act as the
 * browser: testclient redeems launch codes into sessions and opens page sockets, and RawClient
 * sends hand-built bytes for requests an ordinary client would not produce. Each test starts a
 * fresh shell, so no session, code, launch page or call thread carries over between tests.
 */
#include "desktop-app/internal/shell/shell.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/raw_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::shell {
namespace {

using testclient::Page;
using testclient::Session;
using testing::WaitUntil;

// The page served as index.html. The marker metas must land straight after "<head>", ahead of the
// charset meta, as the first test checks, so the head's order here matters.
constexpr const char* kIndex =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>LarkSpindle</title></head>"
    "<body><div id=\"app\"></div></body></html>";

// A running shell on a free port with test methods, counting its lifecycle
// calls. The shell is stopped (Quit, Run returns) when the fixture ends.
class RunningShell {
 public:
  // adjust runs after the defaults are set and before the registry is handed over, so a test can
  // change any option or register more methods. The shell then starts on runner_, and the
  // constructor returns once it is listening or the wait gives up.
  explicit RunningShell(std::function<void(Options&, MethodRegistry&)> adjust = {}) {
    auto registry = std::make_shared<MethodRegistry>();
    // Returns its arguments unchanged. The "no args" case shows the shell passes an empty array
    // when a call has no args.
    registry->Register("Echo", [](const base::Json& args) -> base::Result<base::Json> { return args; });
    registry->Register("Fails", [](const base::Json&) -> base::Result<base::Json> {
      // A returned error reaches the page as {"error": <its message>}, text unchanged.
      return base::Error::New("配置码已过期");
    });
    registry->Register("Throws", [](const base::Json&) -> base::Result<base::Json> {
      // A thrown exception is answered like a returned error, with what() as the text ("boom").
      throw std::runtime_error("boom");
    });
    // Counts every run of a bound method, so a test can tell that a refused connection ran
    // nothing.
    registry->Register("Count", [this](const base::Json&) -> base::Result<base::Json> {
      return base::Json(++method_calls_);
    });
    Options opts;
    opts.assets = FileTree::FromMap({{"index.html", kIndex},
                                     {"assets/app.js", "console.log('ok')"},
                                     {"assets/app.css", "body{}"},
                                     {"assets/logo.svg", "<svg/>"}});
    // Port 0 takes any free port, so tests running side by side do not clash; with open_browser
    // false no launch page is written unless a test asks.
    opts.port = 0;
    opts.open_browser = false;
    // The fake opener only records what it is asked to open; tests read Opened() to see which
    // launch pages went to the browser.
    opener_ = std::make_shared<platform::FakeOpener>();
    opts.opener = opener_;
    // Called from the shell's thread, so lines_ is guarded by mu_; Lines() returns a copy under
    // the same lock.
    opts.print_line = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    // startup_ctx_done_ starts true, so the later check that the context was live at start-up
    // fails unless this callback actually ran.
    opts.on_startup = [this](const RuntimePtr& rt) {
      startup_thread_ = std::this_thread::get_id();
      startup_ctx_done_ = rt->Context()->Done();
      ++startups_;
    };
    opts.on_dom_ready = [this](const RuntimePtr&) {
      dom_ready_thread_ = std::this_thread::get_id();
      ++dom_readies_;
    };
    // shutdown_ctx_done_ likewise starts true; LifecycleAroundTheLoop expects it false, the
    // shell's context ending only after this returns.
    opts.on_shutdown = [this](const RuntimePtr& rt) {
      shutdown_ctx_done_ = rt->Context()->Done();
      shutdown_after_loop_ = true;
      ++shutdowns_;
    };
    // Runs before opts.bound takes the registry, since the shell only ever sees it as const.
    if (adjust) adjust(opts, *registry);
    opts.bound = registry;
    shell_ = Shell::New(std::move(opts));
    // The thread that calls Run is the one that runs the main queue, so main_thread_ is what
    // dom_ready_thread_ is compared against.
    runner_ = std::thread([this] {
      main_thread_ = std::this_thread::get_id();
      run_err_ = shell_->Run();
      ran_ = true;
    });
    // Both conditions are needed: the port is set as soon as Run binds, but the launch line comes
    // after, and LaunchURL needs it. False if the wait timed out.
    started_ = WaitUntil([this] { return shell_->Port() != 0 && !Lines().empty(); });
  }

  // Quits and joins even when a test's assertion returned early, so no shell outlives its fixture.
  ~RunningShell() { Stop(); }

  // Safe to call twice: after the first join runner_ is no longer joinable, so the destructor's
  // call returns at once.
  void Stop() {
    if (!runner_.joinable()) return;
    shell_->Quit();
    runner_.join();
  }

  bool started() const { return started_; }
  int port() const { return shell_->Port(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Takes the last line, so after Show or AnnounceLaunch it is the newest code. The fixed prefix
  // is cut by its length; with no line yet the result is "".
  std::string LaunchURL() const {
    auto lines = Lines();
    const std::string prefix = "LarkSpindle UI: ";
    return lines.empty() ? "" : lines.back().substr(prefix.size());
  }
  // The page's own origin; a socket upgrade must carry an Origin matching the Host it was sent to.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // A session through a fresh launch code.
  testclient::Session NewSession() { return testclient::Launch(port(), shell_->NewLaunchURL()); }
  // A connected page that has said it loaded.
  std::unique_ptr<Page> OpenPage(bool loaded = true) {
    // Each page gets a session of its own from a fresh launch code. A 101 means the socket upgrade
    // was accepted; with loaded false the page never sends page-loaded and so never counts as a
    // DOM-ready.
    auto page = std::make_unique<Page>();
    EXPECT_EQ(page->Connect(port(), NewSession(), Origin()), 101);
    if (loaded) page->PageLoaded();
    return page;
  }

  std::shared_ptr<Shell> shell_;
  std::shared_ptr<platform::FakeOpener> opener_;
  // Written from the shell's threads and read from the test's, hence atomic.
  std::atomic<int> startups_{0}, dom_readies_{0}, shutdowns_{0}, method_calls_{0};
  // The two ctx_done flags start true on purpose; see the lifecycle callbacks above.
  std::atomic<bool> ran_{false}, startup_ctx_done_{true}, shutdown_ctx_done_{true}, shutdown_after_loop_{false};
  std::thread::id main_thread_, startup_thread_, dom_ready_thread_;
  base::Error run_err_;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread runner_;
  bool started_ = false;
};

// A launch code redeemed once yields a redirect to the session's base with its cookie; a second
// use is refused and sets nothing.
TEST(Shell, LaunchLineAndLaunchCodeWorksOnce) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  const std::string url = s.LaunchURL();
  // rfind with position 0 is a starts-with test: the line must begin with this port's launch URL.
  ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(s.port()) + "/?launch=", 0), 0u) << url;

  // Only the path and query are sent; the host part is supplied by the test client.
  const std::string target = url.substr(url.find("/?launch="));
  auto first = testclient::Get(s.port(), target);
  // 303 so the browser follows with a GET to the session's base.
  EXPECT_EQ(first.status, 303);
  // The session's own base, under which its cookie alone is sent.
  const std::string base = first.headers["location"];
  EXPECT_EQ(base.rfind("/s/", 0), 0u) << base;
  const std::string set_cookie = first.headers["set-cookie"];
  EXPECT_EQ(set_cookie.rfind(std::string(kSessionCookieName) + "=", 0), 0u) << set_cookie;
  // The cookie is scoped to the session's base alone, hidden from scripts and withheld on
  // cross-site requests.
  for (const std::string& attr : {"; Path=" + base + ";", std::string("; HttpOnly"), std::string("; SameSite=Strict")}) {
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << set_cookie << " lacks " << attr;
  }

  // The same code again is refused with no cookie, so a code leaked after use opens nothing.
  auto again = testclient::Get(s.port(), target);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.headers.count("set-cookie"), 0u);

  // The name=value part of Set-Cookie, as a browser would send it back.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto page = testclient::Get(s.port(), base, cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-security-policy"], "default-src 'self'");
  // The page is handed the marker and its session's socket secret.
  const std::string secret = testclient::SocketSecretIn(page.body);
  // The socket secret has a floor on its length; its content is not examined here.
  EXPECT_GE(secret.size(), 43u);
  EXPECT_NE(page.body.find("<head><meta name=\"larkspindle-shell\" content=\"1\"><meta name=\"larkspindle-socket\" "
                           "content=\"" + secret + "\"><meta charset"),
            std::string::npos)
      << page.body;
  // Every load of the page hands it the same one.
  EXPECT_EQ(testclient::SocketSecretIn(testclient::Get(s.port(), base + "index.html", cookie).body), secret);
  // No CORS header on the page, so no other origin is granted read access to it.
  for (const auto& [name, value] : page.headers) EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos) << name;
}

// For a cross-site navigation the launch answers 200 with a page that refreshes to the base, not a
// redirect, so the next request is same-site and carries the cookie.
TEST(Shell, ALaunchFromAnotherSiteGoesOnFromAPageOfOurs) {
  // A browser that a page of another site (our launch page is a file://
  // one) sends to the launch URL would not carry a SameSite=Strict cookie
  // on a redirect; a page of ours sends it on, with the cookie.
  RunningShell s;
  ASSERT_TRUE(s.started());
  const std::string url = s.LaunchURL();
  auto res = testclient::Request(s.port(), testclient::http::verb::get, url.substr(url.find("/?launch=")),
                                 {{"Host", testclient::HostOf(s.port())},
                                  {"Sec-Fetch-Site", "cross-site"},
                                  {"Sec-Fetch-Mode", "navigate"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.count("location"), 0u);
  const std::string set_cookie = res.headers["set-cookie"];
  const size_t path = set_cookie.find("; Path=/s/");
  ASSERT_NE(path, std::string::npos) << set_cookie;
  // "; Path=" is 7 characters, so the base starts 7 past it and runs to the next ';'. For "...;
  // Path=/s/ab/; HttpOnly" it gives "/s/ab/".
  const std::string base = set_cookie.substr(path + 7, set_cookie.find(';', path + 1) - path - 7);
  EXPECT_NE(res.body.find("<meta http-equiv=\"refresh\" content=\"0;url=" + base + "\">"), std::string::npos)
      << res.body;
  EXPECT_EQ(testclient::Get(s.port(), base, set_cookie.substr(0, set_cookie.find(';'))).status, 200);
}

// The fake clock drives expiry. At exactly the lifetime the first code is already refused; a code
// made then is still good 119 s later.
TEST(Shell, LaunchCodeExpires) {
  auto clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  RunningShell s([&](Options& o, MethodRegistry&) {
    o.clock = clock;
    o.launch_code_lifetime = std::chrono::minutes(2);
  });
  ASSERT_TRUE(s.started());
  clock->Advance(std::chrono::minutes(2));
  // Launch yields an empty Session when the code is refused.
  EXPECT_TRUE(testclient::Launch(s.port(), s.LaunchURL()).empty());
  const std::string fresh = s.shell_->NewLaunchURL();
  clock->Advance(std::chrono::seconds(119));
  EXPECT_FALSE(testclient::Launch(s.port(), fresh).empty());
}

// Every way of lacking a valid session or the right Host is refused alike, for the page, its files
// and the socket path, without leaking any content.
TEST(Shell, RequestsWithoutSessionOrWithForeignHostAreRefused) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  const auto session = s.NewSession();
  ASSERT_FALSE(session.empty());
  const std::string cookie = session.cookie;
  // Another session's cookie is good under its own base only.
  const auto other = s.NewSession();
  ASSERT_FALSE(other.empty());
  ASSERT_NE(other.base, session.base);
  const std::string port = std::to_string(s.port());
  // An empty cookie or host means the test client sends none of its own or its default loopback
  // Host.
  struct Case {
    const char* name;
    std::string cookie, host;
  } cases[] = {
      {"no cookie", "", ""},
      {"unknown cookie", std::string(kSessionCookieName) + "=forged", ""},
      {"cookie under another name", "other=" + cookie.substr(cookie.find('=') + 1), ""},
      {"another session's cookie", other.cookie, ""},
      {"foreign host", cookie, "evil.example:" + port},
      {"loopback host on another port", cookie, "127.0.0.1:" + std::to_string(s.port() + 1)},
      {"host without port", cookie, "127.0.0.1"},
      {"rebinding name", cookie, "localhost.evil.example:" + port},
  };
  // Each case is tried on four targets under the session's base, the socket path among them.
  for (const auto& c : cases) {
    for (const char* rel : {"", "index.html", "assets/app.js", "__shell/ws"}) {
      const std::string target = session.base + rel;
      SCOPED_TRACE(std::string(c.name) + " " + target);
      auto res = testclient::Get(s.port(), target, c.cookie, c.host);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body.find("console.log"), std::string::npos);
      EXPECT_EQ(res.body.find("<html"), std::string::npos);
      // Even refusals carry the content security policy.
      EXPECT_EQ(res.headers["content-security-policy"], "default-src 'self'");
    }
  }
  // The accepted forms of Host.
  EXPECT_EQ(testclient::Get(s.port(), session.base, cookie, "localhost:" + port).status, 200);
  EXPECT_EQ(testclient::Get(s.port(), session.base, cookie, "LOCALHOST:" + port).status, 200);
  EXPECT_EQ(testclient::Get(s.port(), other.base, other.cookie).status, 200);
}

// Raw requests, since an ordinary client will not send a header twice. Any repeated Host, even the
// same value, or a repeated Origin on an upgrade, is a 400.
TEST(Shell, RequestsNamingTheirHostOrOriginTwiceAreRefused) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  const auto session = s.NewSession();
  const std::string& cookie = session.cookie;
  const std::string page = "GET " + session.base + " HTTP/1.1\r\n";
  const std::string socket = "GET " + session.SocketPath() + " HTTP/1.1\r\n";
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  const std::string origin = "http://" + host;
  // A complete upgrade with a fixed key and this session's protocols, so only the repeated header
  // decides the outcome.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " + session.SocketProtocols() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int want;
  } cases[] = {
      {"one host", page + "Host: " + host + "\r\nCookie: " + cookie + "\r\n\r\n", 200},
      {"two hosts", page + "Host: " + host + "\r\nHost: evil.example\r\nCookie: " + cookie + "\r\n\r\n", 400},
      {"the same host twice", page + "Host: " + host + "\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n\r\n",
       400},
      {"two origins on the upgrade",
       socket + "Host: " + host + "\r\nOrigin: " + origin + "\r\nOrigin: http://evil.example\r\n" + upgrade +
           "Cookie: " + cookie + "\r\n\r\n",
       400},
      {"one origin on the upgrade",
       socket + "Host: " + host + "\r\nOrigin: " + origin + "\r\n" + upgrade + "Cookie: " + cookie + "\r\n\r\n", 101},
  };
  // A fresh connection per case, so one case's refusal cannot affect the next.
  for (const auto& c : cases) {
    testing::RawClient client(s.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    EXPECT_EQ(testing::StatusOf(client.ReadAnswer(std::chrono::seconds(5))), c.want) << c.name;
  }
}

// A launch with a foreign Host is refused before the code is looked at, so the code stays usable;
// a POST cannot redeem one either.
TEST(Shell, LaunchWithForeignHostHasNoEffect) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  const std::string url = s.LaunchURL();
  const std::string target = url.substr(url.find("/?launch="));
  auto refused = testclient::Get(s.port(), target, "", "evil.example:" + std::to_string(s.port()));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.count("set-cookie"), 0u);
  // The code was not used up by the refused request.
  EXPECT_FALSE(testclient::Launch(s.port(), url).empty());
  // A POST cannot redeem a code either.
  const std::string fresh = s.shell_->NewLaunchURL();
  auto post = testclient::Request(s.port(), testclient::http::verb::post, fresh.substr(fresh.find("/?launch=")),
                                  {{"Host", testclient::HostOf(s.port())}});
  EXPECT_EQ(post.status, 403);
  EXPECT_FALSE(testclient::Launch(s.port(), fresh).empty());
}

// The socket opens only for a request carrying the page's exact origin, the right Host and path,
// and its own session's secret offered beside the shell's protocol. Every refused upgrade gets 403
// and runs nothing.
TEST(Shell, WebSocketUpgradeFromAnotherOriginIsRefusedAndRunsNothing) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  const auto session = s.NewSession();
  const auto other = s.NewSession();
  ASSERT_FALSE(session.secret.empty());
  const std::string& cookie = session.cookie;
  const std::string port = std::to_string(s.port());
  const std::string ours = session.SocketProtocols();
  // The secret protocol alone, without the plain "larkspindle" protocol beside it.
  const std::string secret_only = "larkspindle.secret." + session.secret;
  struct Case {
    const char* name;
    std::string cookie, origin, host, path, protocols;
  } cases[] = {
      {"page on another loopback port", cookie, "http://127.0.0.1:" + std::to_string(s.port() + 1), "", "", ours},
      {"localhost page on another port", cookie, "http://localhost:" + std::to_string(s.port() + 1), "", "", ours},
      {"foreign site", cookie, "https://evil.example", "", "", ours},
      {"https on our port", cookie, "https://127.0.0.1:" + port, "", "", ours},
      {"opaque origin", cookie, "null", "", "", ours},
      {"no origin", cookie, "", "", "", ours},
      {"origin of the other loopback name", cookie, "http://localhost:" + port, "", "", ours},
      {"no cookie and no secret", "", s.Origin(), "", "", ""},
      {"foreign host", cookie, "http://evil.example:" + port, "evil.example:" + port, "", ours},
      {"another path", cookie, s.Origin(), "", session.base + "ws", ours},
      {"the path outside the session's base", cookie, s.Origin(), "", std::string("/") + kSocketPath, ours},
      {"the path with a query", cookie, s.Origin(), "", session.SocketPath() + "?x=1", ours},
      // The cookie alone no longer opens the socket: the page's secret must
      // come with it, its own session's, offered beside our protocol.
      {"the cookie without a secret", cookie, s.Origin(), "", "", ""},
      {"the cookie with our protocol alone", cookie, s.Origin(), "", "", "larkspindle"},
      {"the cookie with a wrong secret", cookie, s.Origin(), "", "", Session::OfferedProtocols(session.secret + "x")},
      {"the cookie with a cut secret", cookie, s.Origin(), "", "", Session::OfferedProtocols(session.secret.substr(1))},
      {"the cookie with another session's secret", cookie, s.Origin(), "", "", other.SocketProtocols()},
      {"the secret without our protocol", cookie, s.Origin(), "", "", secret_only},
      {"two secrets", cookie, s.Origin(), "", "", ours + ", larkspindle.secret.x"},
      {"the cookie as the secret", cookie, s.Origin(), "", "",
       Session::OfferedProtocols(cookie.substr(cookie.find('=') + 1))},
  };
  // An empty path falls back to the session's own socket path, so each case differs from the
  // accepted upgrade only in the field it names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    EXPECT_EQ(page.Connect(s.port(), c.cookie, c.origin, c.host, c.path.empty() ? session.SocketPath() : c.path,
                           c.protocols),
              403);
  }
  // The refused upgrades left no page registered, no DOM-ready and no method run.
  EXPECT_EQ(s.shell_->ConnectedPages(), 0u);
  EXPECT_EQ(s.dom_readies_.load(), 0);
  EXPECT_EQ(s.method_calls_.load(), 0);

  // The page's own origin with its secret is let in, on either name; the
  // shell answers with our protocol, never the one holding the secret.
  for (const std::string& host : {testclient::HostOf(s.port()), "localhost:" + port}) {
    Page page;
    ASSERT_EQ(page.Connect(s.port(), session, "http://" + host, host), 101);
    EXPECT_EQ(page.ChosenProtocol(), "larkspindle");
    page.Call(1, "Count");
    const base::Json reply = page.Receive();
    EXPECT_EQ(reply.value("id", 0), 1) << reply.dump();
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
  }
  EXPECT_EQ(s.method_calls_.load(), 2);

  // A page whose cookie another port crowded out of the browser's jar still
  // opens its socket with the secret it holds.
  Page crowded_out;
  // With no cookie at all, the secret protocol alone is enough to open the socket.
  ASSERT_EQ(crowded_out.Connect(s.port(), "", s.Origin(), "", session.SocketPath(), session.SocketProtocols()), 101);
  crowded_out.Call(1, "Count");
  EXPECT_TRUE(crowded_out.Receive().contains("result"));
}

// Files are served relative to the session's base with their content types; bad paths get 404,
// paths that climb out get 403, and HEAD and POST are checked too.
TEST(Shell, ServesTheFilesWithTheirTypes) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  const auto session = s.NewSession();
  const std::string& cookie = session.cookie;
  // Relative to the session's base.
  struct Case {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"", 200, "text/html; charset=utf-8"},
      {"index.html", 200, "text/html; charset=utf-8"},
      {"?tab=logs", 200, "text/html; charset=utf-8"},
      {"assets/app.js", 200, "text/javascript; charset=utf-8"},
      {"assets/app.css", 200, "text/css; charset=utf-8"},
      {"assets/logo.svg", 200, "image/svg+xml"},
      {"assets/%61pp.js", 200, "text/javascript; charset=utf-8"},
      {"missing.js", 404, nullptr},
      {"/assets/app.js", 404, nullptr},
      {"assets/", 404, nullptr},
      {"%zz", 404, nullptr},
      // Climbing out of the base, even to come back, is leaving it.
      {"assets/../index.html", 403, nullptr},
      {"assets/%2e%2e/index.html", 403, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = testclient::Get(s.port(), session.base + c.target, cookie);
    EXPECT_EQ(res.status, c.status);
    if (c.type) {
      EXPECT_EQ(res.headers["content-type"], c.type);
    }
    EXPECT_EQ(res.headers["content-security-policy"], "default-src 'self'");
  }
  // The served index is the asset with the marker and this session's secret inserted.
  EXPECT_EQ(testclient::Get(s.port(), session.base + "index.html", cookie).body, InsertShellMarker(kIndex, session.secret));
  EXPECT_EQ(testclient::Get(s.port(), session.base + "assets/app.js", cookie).body, "console.log('ok')");

  // HEAD reports the length of the file it would send, 17 bytes of app.js, with an empty body.
  auto head = testclient::Request(s.port(), testclient::http::verb::head, session.base + "assets/app.js",
                                  {{"Host", testclient::HostOf(s.port())}, {"Cookie", cookie}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "17");
  EXPECT_EQ(head.body, "");
  // POST on a file path is 405, not 403: the session is valid, the method is not.
  auto post = testclient::Request(s.port(), testclient::http::verb::post, session.base,
                                  {{"Host", testclient::HostOf(s.port())}, {"Cookie", cookie}});
  EXPECT_EQ(post.status, 405);
}

// Each call is answered with its id and either a result or an error text; messages that are not
// calls are skipped and the connection keeps working.
TEST(Shell, CallsAreAnsweredInTheirShapes) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  auto page = s.OpenPage();
  struct Case {
    const char* name;
    std::string sent;
    // The toggle case flips maximised_ from false to true, which the check after the loop relies
    // on.
    std::string want;
  } cases[] = {
      {"result", R"({"id":1,"method":"Echo","args":["a",{"mode":"lan"},true]})",
       R"({"id":1,"result":["a",{"mode":"lan"},true]})"},
      {"no args", R"({"id":2,"method":"Echo"})", R"({"id":2,"result":[]})"},
      {"error text", R"({"id":3,"method":"Fails","args":[]})", R"({"id":3,"error":"配置码已过期"})"},
      {"thrown", R"({"id":4,"method":"Throws","args":[]})", R"({"id":4,"error":"boom"})"},
      {"unknown", R"({"id":5,"method":"GetSnapshot","args":[]})", R"({"id":5,"error":"unknown method GetSnapshot"})"},
      {"toggle maximise", R"({"id":6,"method":"WindowToggleMaximise","args":[]})", R"({"id":6,"result":null})"},
      {"method not a text", R"({"id":7,"method":5})", R"({"id":7,"error":"invalid call: method must be a string"})"},
      {"no method", R"({"id":10,"args":[]})", R"({"id":10,"error":"invalid call: method is missing"})"},
      {"another type with an id", R"({"id":"x","type":"something-else"})",
       R"({"id":"x","error":"invalid call: method is missing"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->SendText(c.sent);
    EXPECT_EQ(page->Receive(), base::Json::parse(c.want));
  }
  // Set by the toggle case above; the next toggle turns it back off.
  EXPECT_TRUE(s.shell_->Maximised());
  page->Call(8, kToggleMaximiseMethod);
  EXPECT_EQ(page->Receive(), base::Json::parse(R"({"id":8,"result":null})"));
  EXPECT_FALSE(s.shell_->Maximised());

  // Messages that are not calls are ignored; the connection stays usable.
  page->SendText("not json");
  page->SendText(R"({"type":"something-else"})");
  page->SendText("[1,2]");
  page->Call(9, "Echo", {1});
  EXPECT_EQ(page->Receive(), base::Json::parse(R"({"id":9,"result":[1]})"));
}

// Only "dark" and "light" reach set_theme; another string, a missing argument or a non-string all
// get the same error and are not forwarded.
TEST(Shell, ThePageSaysWhichThemeItShows) {
  std::mutex mu;
  std::vector<std::string> themes;
  RunningShell s([&](Options& o, MethodRegistry&) {
    o.set_theme = [&](const std::string& theme) {
      std::lock_guard lock(mu);
      themes.push_back(theme);
    };
  });
  ASSERT_TRUE(s.started());
  auto page = s.OpenPage();
  struct Case {
    std::string sent;
    std::string want;
  } cases[] = {
      {R"({"id":1,"method":"WindowSetTheme","args":["light"]})", R"({"id":1,"result":null})"},
      {R"({"id":2,"method":"WindowSetTheme","args":["dark"]})", R"({"id":2,"result":null})"},
      {R"({"id":3,"method":"WindowSetTheme","args":["blue"]})", R"({"id":3,"error":"unknown theme: want \"dark\" or \"light\""})"},
      {R"({"id":4,"method":"WindowSetTheme","args":[]})", R"({"id":4,"error":"unknown theme: want \"dark\" or \"light\""})"},
      {R"({"id":5,"method":"WindowSetTheme","args":[1]})", R"({"id":5,"error":"unknown theme: want \"dark\" or \"light\""})"},
  };
  for (const auto& c : cases) {
    page->SendText(c.sent);
    EXPECT_EQ(page->Receive(), base::Json::parse(c.want)) << c.sent;
  }
  std::lock_guard lock(mu);
  // Exactly the two accepted themes, in the order sent.
  EXPECT_EQ(themes, (std::vector<std::string>{"light", "dark"}));
}

// Two calls from one page run at once rather than one after another.
TEST(Shell, TwoSlowCallsOfOnePageRunAtTheSameTime) {
  std::atomic<int> inside{0};
  RunningShell s([&](Options&, MethodRegistry& r) {
    // Each call waits until both are inside. WaitUntil returns false on timeout, so a result of
    // true proves the two overlapped.
    r.Register("Slow", [&](const base::Json&) -> base::Result<base::Json> {
      ++inside;
      // Answers true only when the other call got in while this one was
      // still running; one at a time, the first would see 1 until it gives up.
      return base::Json(WaitUntil([&] { return inside.load() >= 2; }));
    });
  });
  ASSERT_TRUE(s.started());
  auto page = s.OpenPage();
  page->Call(1, "Slow");
  page->Call(2, "Slow");
  std::set<int> ids;
  for (int i = 0; i < 2; ++i) {
    const base::Json reply = page->Receive();
    EXPECT_EQ(reply.value("result", false), true) << reply.dump();
    ids.insert(reply.value("id", 0));
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

// Counts how many calls run at once and how many call threads exist, both while blocked and while
// the queue drains.
TEST(Shell, ThousandsOfSlowCallsLeaveThePageAnsweredAndTheThreadsBounded) {
  // A page sends 2,000 calls at once that all block until released: 64 run,
  // the rest wait for a free call thread. Meanwhile the page's connection
  // still answers (a ping, the shell's own call), and once released every
  // call is answered.
  constexpr int kCalls = 2000;
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> release{false};
  RunningShell s([&](Options&, MethodRegistry& r) {
    r.Register("Block", [&](const base::Json& args) -> base::Result<base::Json> {
      // Records the highest number of calls inside at once; the compare-exchange loop retries only
      // while another thread raced a larger value in.
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // A long limit, so every call stays blocked until release is set.
      WaitUntil([&] { return release.load(); }, std::chrono::seconds(120));
      --inside;
      return args.at(0);
    });
  });
  ASSERT_TRUE(s.started());
  // Call threads of shells that earlier cases ran have ended.
  ASSERT_TRUE(WaitUntil([] { return testclient::CountThreadsNamed(kCallThreadName) == 0; }));
  auto page = s.OpenPage();
  for (int i = 0; i < kCalls; ++i) page->Call(i, "Block", {i});
  // Fills every call thread; the remaining calls stay queued.
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == static_cast<int>(kMaxCallThreads); }));
  EXPECT_EQ(testclient::CountThreadsNamed(kCallThreadName), static_cast<int>(kMaxCallThreads));

  bool pong = false;
  // The control callback fires while Receive reads, so the pong is seen even though Receive
  // returns only text messages.
  page->stream().control_callback([&](testclient::websocket::frame_type kind, testclient::beast::string_view) {
    if (kind == testclient::websocket::frame_type::pong) pong = true;
  });
  page->stream().ping({});
  // The toggle is the shell's own method and runs without a call thread, so it is answered while
  // every thread is blocked.
  page->Call(kCalls, kToggleMaximiseMethod);
  // The pong comes before the answer to the call sent after the ping.
  EXPECT_EQ(page->Receive(), base::Json::parse(R"({"id":2000,"result":null})"));
  EXPECT_TRUE(pong);
  EXPECT_EQ(release.load(), false);  // nothing above waited for the blocked calls

  // Counts the call threads while the queue drains.
  std::atomic<bool> draining{true};
  std::atomic<int> most_threads{0};
  std::thread sampler([&] {
    while (draining.load()) {
      most_threads = std::max(most_threads.load(), testclient::CountThreadsNamed(kCallThreadName));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  release = true;
  std::set<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    const base::Json reply = page->Receive();
    ASSERT_TRUE(reply.is_object()) << "reply " << i;
    // Block returns its first argument, the call's id, so each reply matches its own call.
    EXPECT_EQ(reply["result"], reply["id"]) << reply.dump();
    ids.insert(reply.value("id", -1));
  }
  draining = false;
  sampler.join();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), kCalls - 1);
  // The peak of calls inside equals the cap, never above it.
  EXPECT_EQ(most.load(), static_cast<int>(kMaxCallThreads));
  EXPECT_LE(most_threads.load(), static_cast<int>(kMaxCallThreads));
}

// One page's thousands of slow calls hold every call thread; another page's
// call waits only for the next thread that frees, not behind them all.
TEST(Shell, PagesTakeTurnsForTheCallThreads) {
  constexpr int kCalls = 1000;
  // Each Slow call finishes only after claiming one permit, so the test frees threads one at a
  // time.
  std::atomic<int> permits{0};
  std::mutex mu;
  // The log records when each call got a thread; a page's position in it shows the order the shell
  // gave out threads.
  std::vector<int> started;  // the calls in the order they got a thread; -1 the other page's
  auto log = [&](int id) {
    std::lock_guard lock(mu);
    started.push_back(id);
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return started.size();
  };
  RunningShell s([&](Options&, MethodRegistry& r) {
    // Each call waits for a permit of its own.
    r.Register("Slow", [&](const base::Json& args) -> base::Result<base::Json> {
      log(args.at(0).get<int>());
      WaitUntil(
          [&] {
            int have = permits.load();
            // Takes one permit if any is left; the compare-exchange loop retries when another
            // thread took one first.
            while (have > 0 && !permits.compare_exchange_weak(have, have - 1)) {
            }
            return have > 0;
          },
          std::chrono::seconds(120));
      return args.at(0);
    });
    r.Register("GetSnapshot", [&](const base::Json&) -> base::Result<base::Json> {
      log(-1);
      return base::Json("snapshot");
    });
  });
  ASSERT_TRUE(s.started());
  auto busy = s.OpenPage();
  auto other = s.OpenPage();
  // The shell's own call is answered at once, in order after the page's
  // earlier messages: once it is, the page's calls wait in their queue.
  for (int i = 0; i < kCalls; ++i) busy->Call(i, "Slow", {i});
  // Its answer comes after the page's earlier messages have been read, so all 1000 Slow calls are
  // already queued when it arrives.
  busy->Call(kCalls, kToggleMaximiseMethod);
  ASSERT_EQ(busy->Receive(), base::Json::parse(R"({"id":1000,"result":null})"));
  // Every call thread now holds a Slow call of the busy page.
  ASSERT_TRUE(WaitUntil([&] { return count() == kMaxCallThreads; }));
  other->Call(1, "GetSnapshot");
  // Once this toggle is answered, the GetSnapshot sent before it is queued too.
  other->Call(2, kToggleMaximiseMethod);
  ASSERT_EQ(other->Receive(), base::Json::parse(R"({"id":2,"result":null})"));
  // Threads free one at a time, each taking the next call in turn.
  size_t position = 0;
  // Frees up to three threads in turn, stopping as soon as the other page's call (-1) shows in the
  // log.
  for (int freed = 1; freed <= 3 && position == 0; ++freed) {
    ++permits;
    // The freed thread takes the next call in turn (after a quick one,
    // the one after that too).
    ASSERT_TRUE(WaitUntil([&] { return count() >= kMaxCallThreads + freed; }));
    std::lock_guard lock(mu);
    const auto at = std::find(started.begin(), started.end(), -1);
    if (at != started.end()) position = static_cast<size_t>(at - started.begin());
  }
  // The busy page's next call, then the other page's.
  EXPECT_EQ(position, kMaxCallThreads + 1);
  // Lets every remaining Slow call finish so both pages' replies can be read.
  permits += kCalls;
  EXPECT_EQ(other->Receive(), base::Json::parse(R"({"id":1,"result":"snapshot"})"));
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(busy->Receive().is_object()) << i;
}

// Connections that show no session (any local user can open them) are
// few and short-lived: each gets a short while for its first request, and
// beyond the cap the oldest goes at once. A page is served all the while.
TEST(Shell, ConnectionsThatShowNoSessionAreFewAndShortLived) {
  {
    SCOPED_TRACE("the first request's time limit");
    // With 300 ms for the first request, silent connections are closed well within the 5 s
    // allowed.
    RunningShell s([](Options& o, MethodRegistry&) { o.first_request_limit = std::chrono::milliseconds(300); });
    ASSERT_TRUE(s.started());
    std::vector<std::unique_ptr<testing::RawClient>> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<testing::RawClient>(s.port()));
    for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(std::chrono::seconds(5)));
    // A slow request gets no more than that either.
    testing::RawClient slow(s.port());
    // Headers without the final blank line: an unfinished request is held to the same limit as a
    // silent one.
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: " + testclient::HostOf(s.port()) + "\r\n"));
    EXPECT_TRUE(slow.ClosedWithin(std::chrono::seconds(5)));
  }
  {
    SCOPED_TRACE("the cap");
    RunningShell s([](Options& o, MethodRegistry& r) {
      // A long first-request limit so only the cap closes connections: of 20 opened, the oldest 12
      // go and the newest 8 remain.
      o.max_unproven_connections = 8;
      o.first_request_limit = std::chrono::seconds(60);
      r.Register("Echo", [](const base::Json& args) -> base::Result<base::Json> { return args.at(0); });
    });
    ASSERT_TRUE(s.started());
    std::vector<std::unique_ptr<testing::RawClient>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<testing::RawClient>(s.port()));
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(idle[i]->ClosedWithin(std::chrono::seconds(5))) << i;
    // A zero wait checks they are still open right now.
    for (int i = 12; i < 20; ++i) EXPECT_FALSE(idle[i]->ClosedWithin(std::chrono::milliseconds(0))) << i;
    // A page still gets in, and works.
    auto page = s.OpenPage();
    page->Call(1, "Echo", {7});
    EXPECT_EQ(page->Receive(), base::Json::parse(R"({"id":1,"result":7})"));
  }
}

// CPU time this process has spent, user and system.
std::chrono::microseconds CpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// With every descriptor taken by a flood of connections, the accept loop
// waits between its attempts rather than spinning on EMFILE; a page that is
// connected keeps working through the flood, and once it ends new
// connections are served again.
TEST(Shell, ADescriptorFloodNeitherSpinsTheAcceptLoopNorStopsThePage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors; with none left they fail.
  GTEST_SKIP() << "needs descriptors the sanitizers' checks would take";
#endif
  struct rlimit given {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  // Restores the original limit when the test leaves, including by a failed ASSERT.
  struct Restore {
    struct rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{given};
  struct rlimit low = given;
  // At most 512 descriptors, so the flood runs out quickly.
  low.rlim_cur = std::min<rlim_t>(given.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  RunningShell s([](Options&, MethodRegistry& r) {
    r.Register("Echo", [](const base::Json& args) -> base::Result<base::Json> { return args.at(0); });
  });
  ASSERT_TRUE(s.started());
  auto page = s.OpenPage();
  page->Call(1, "Echo", {1});
  ASSERT_EQ(page->Receive(), base::Json::parse(R"({"id":1,"result":1})"));

  // The flood: connections until no descriptor is left, and whatever the
  // shell lets go of is taken again at once.
  std::vector<int> held;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  while (true) {
    // Non-blocking, so connect returns at once; the loop ends when socket itself fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    held.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // The process's own limit was hit; the shell runs in this process, so its accept fails the same
  // way.
  ASSERT_EQ(errno, EMFILE);
  // Any descriptor the shell frees, such as a closed connection, is taken again at once, so the
  // shell stays out of descriptors for the whole window.
  auto take_what_is_free = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  };
  take_what_is_free();

  // Over a second of it, the shell spends a small part of a second: a loop
  // that accepted again at once would spend all of it.
  const auto cpu_before = CpuTime();
  const auto window_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Polls every 20 ms for one second of wall time.
  WaitUntil([&] {
    take_what_is_free();
    return std::chrono::steady_clock::now() >= window_end;
  }, std::chrono::seconds(2), std::chrono::milliseconds(20));
  const auto spent = CpuTime() - cpu_before;
  // Accepting again at once on EMFILE would burn about the whole second; the backoff keeps it far
  // below 300 ms.
  EXPECT_LT(spent, std::chrono::milliseconds(300)) << spent.count() << " µs of CPU in 1 s";

  // The connected page is served throughout.
  page->Call(2, "Echo", {2});
  EXPECT_EQ(page->Receive(), base::Json::parse(R"({"id":2,"result":2})"));

  // The flood ends: a new page gets in again.
  for (int fd : held) ::close(fd);
  held.clear();
  std::unique_ptr<Page> next;
  // Retries for up to 20 s, since the accept loop may be waiting between attempts and may have
  // closed connections meanwhile.
  ASSERT_TRUE(WaitUntil([&] {
    auto session = s.NewSession();
    if (session.cookie.empty()) return false;
    next = std::make_unique<Page>();
    return next->Connect(s.port(), session, s.Origin()) == 101;
  }, std::chrono::seconds(20)));
  next->Call(3, "Echo", {3});
  EXPECT_EQ(next->Receive(), base::Json::parse(R"({"id":3,"result":3})"));
}

// An event emitted while a call is blocked is delivered before that call's reply; the connection
// is not held by the pending call.
TEST(Shell, EventEmittedWhileACallIsInFlightReachesThePage) {
  std::atomic<bool> entered{false}, release{false};
  RunningShell s([&](Options&, MethodRegistry& r) {
    r.Register("Block", [&](const base::Json&) -> base::Result<base::Json> {
      entered = true;
      // Blocks until release, so the call is still in flight when the event is sent.
      WaitUntil([&] { return release.load(); }, std::chrono::seconds(60));
      return base::Json("done");
    });
  });
  ASSERT_TRUE(s.started());
  auto page = s.OpenPage();
  page->Call(1, "Block");
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  s.shell_->EmitEvent("desktop-state-changed", "backend-started");
  EXPECT_EQ(page->Receive(), base::Json::parse(R"({"event":"desktop-state-changed","payload":"backend-started"})"));
  release = true;
  EXPECT_EQ(page->Receive(), base::Json::parse(R"({"id":1,"result":"done"})"));
}

// Replies from call threads and events from another thread interleave on one connection without
// any message being split, merged or repeated.
TEST(Shell, RepliesAndEventsWrittenFromManyThreadsArriveWholeAndOnce) {
  // Replies are sent from their call threads and events from the emitting
  // thread, all on one connection: each message must arrive intact, once.
  constexpr int kCalls = 100, kEvents = 100;
  RunningShell s;
  ASSERT_TRUE(s.started());
  auto page = s.OpenPage();
  // Events emitted before the page is registered would be dropped, so the emitter waits for it.
  ASSERT_TRUE(WaitUntil([&] { return s.shell_->ConnectedPages() == 1; }));
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) s.shell_->EmitEvent("tick", i);
  });
  // Each reply carries a 40*i byte string, up to 3960 bytes, so writes of varied sizes overlap.
  for (int i = 0; i < kCalls; ++i) page->Call(i, "Echo", {i, std::string(i * 40, 'x')});
  emitter.join();
  std::set<int> ids, ticks;
  for (int i = 0; i < kCalls + kEvents; ++i) {
    const base::Json msg = page->Receive();
    ASSERT_TRUE(msg.is_object()) << "message " << i;
    if (msg.contains("event")) {
      ticks.insert(msg["payload"].get<int>());
      continue;
    }
    const int id = msg["id"].get<int>();
    EXPECT_EQ(msg["result"], base::Json({id, std::string(id * 40, 'x')}));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(ticks.size(), static_cast<size_t>(kEvents));
}

// An event reaches every connected page; one emitted with no page connected is gone for good.
TEST(Shell, EventsGoToEveryPageAndAreDroppedWithoutOne) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  // No page: dropped at once.
  s.shell_->EmitEvent("desktop-update-progress", {{"phase", "downloading"}});
  auto a = s.OpenPage();
  auto b = s.OpenPage();
  // Both pages must be registered before the event, or one would miss it.
  ASSERT_TRUE(WaitUntil([&] { return s.shell_->ConnectedPages() == 2; }));
  s.shell_->EmitEvent("desktop-update-progress", {{"phase", "ready"}, {"percent", 100}});
  const auto want = base::Json::parse(R"({"event":"desktop-update-progress","payload":{"phase":"ready","percent":100}})");
  EXPECT_EQ(a->Receive(), want);
  EXPECT_EQ(b->Receive(), want);
  // The event sent before any page connected never arrives: the next
  // message is the answer to this call.
  a->Call(1, "Echo");
  EXPECT_EQ(a->Receive(), base::Json::parse(R"({"id":1,"result":[]})"));
}

// Every page-loaded message, including a reload on the same connection, runs on_dom_ready on the
// thread that runs Run.
TEST(Shell, PageLoadedRunsOnTheMainQueueOnEveryLoad) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  {
    auto first = s.OpenPage();
    ASSERT_TRUE(WaitUntil([&] { return s.dom_readies_.load() == 1; }));
    EXPECT_EQ(s.dom_ready_thread_, s.main_thread_);
    // A second page-loaded on the same socket counts as a second load.
    first->PageLoaded();  // a reload over the same connection
    ASSERT_TRUE(WaitUntil([&] { return s.dom_readies_.load() == 2; }));
    first->Close();
  }
  auto second = s.OpenPage();
  ASSERT_TRUE(WaitUntil([&] { return s.dom_readies_.load() == 3; }));
  // A page that connected but has not said it loaded is not counted.
  auto silent = s.OpenPage(false);
  silent->Call(1, "Echo");
  silent->Receive();
  EXPECT_EQ(s.dom_readies_.load(), 3);
}

// Start-up runs off the main thread with a live context; shut-down runs once the loop ends, before
// the context is cancelled, and then every connection is closed.
TEST(Shell, LifecycleAroundTheLoop) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(WaitUntil([&] { return s.startups_.load() == 1; }));
  EXPECT_NE(s.startup_thread_, s.main_thread_);
  EXPECT_FALSE(s.startup_ctx_done_.load());
  EXPECT_EQ(s.shutdowns_.load(), 0);
  auto page = s.OpenPage();
  s.Stop();
  EXPECT_TRUE(s.ran_.load());
  EXPECT_FALSE(s.run_err_) << s.run_err_.message();
  EXPECT_EQ(s.shutdowns_.load(), 1);
  EXPECT_FALSE(s.shutdown_ctx_done_.load());  // the shell context ends only after shut-down
  EXPECT_TRUE(s.shell_->Context()->Done());
  // The page's connection is closed and the port no longer answers.
  EXPECT_TRUE(page->Receive().is_discarded());
  // Anything but an empty error means the request failed: the port is closed.
  EXPECT_FALSE(testclient::Get(s.port(), "/").error.empty());
  // Emitting after the end is dropped quietly.
  s.shell_->EmitEvent("desktop-state-changed", "late");
  // A second Run returns an error, Run running only once.
  EXPECT_TRUE(s.shell_->Run());
}

// Shut-down waits for a start-up that is still running, even one that called Quit itself.
TEST(Shell, ShutDownWaitsForAStartUpStillUnderWay) {
  std::atomic<bool> shutdown_began{false}, startup_saw_shutdown{true}, startup_ended{false};
  std::atomic<bool> ended_before_shutdown{false};
  RunningShell s([&](Options& o, MethodRegistry&) {
    o.on_startup = [&](const RuntimePtr& rt) {
      // Quits at once, then waits up to 300 ms; if shut-down had begun in that time,
      // startup_saw_shutdown would be true.
      rt->Quit();
      // Were shut-down to run now, it would begin while this is still running.
      startup_saw_shutdown = WaitUntil([&] { return shutdown_began.load(); }, std::chrono::milliseconds(300));
      startup_ended = true;
    };
    o.on_shutdown = [&](const RuntimePtr&) {
      ended_before_shutdown = startup_ended.load();
      shutdown_began = true;
    };
  });
  // Waits on ran_ rather than started(): this shell may quit before the fixture's wait sees it.
  ASSERT_TRUE(WaitUntil([&] { return s.ran_.load(); }));
  EXPECT_FALSE(startup_saw_shutdown.load());
  EXPECT_TRUE(ended_before_shutdown.load());
  EXPECT_TRUE(shutdown_began.load());
}

// The launch page the opener was handed as its index-th target, "" when that
// was not the file:// URL of one that leads to url.
std::string OpenedLaunchPage(const platform::FakeOpener& opener, size_t index, const std::string& url) {
  const auto opened = opener.Opened();
  if (opened.size() <= index) return "";
  const std::string path = testclient::LaunchPagePath(opened[index]);
  if (path.empty() || !testclient::LaunchPageLeadsTo(base::ReadFile(path).value, url)) return "";
  return path;
}

// Show opens a fresh launch page only when no page is connected. Each page goes once its own code
// is redeemed, and the rest go at shut-down.
TEST(Shell, ShowOpensAFreshLaunchPageOnlyWithoutAPage) {
  testing::TempDir run;
  RunningShell s([&](Options& o, MethodRegistry&) {
    o.open_browser = true;
    o.launch_page_dir = run.Join("larkspindle");
  });
  ASSERT_TRUE(s.started());
  // The first launch URL goes to the browser through its page, just after
  // its line is printed.
  ASSERT_TRUE(WaitUntil([&] { return s.opener_->Opened().size() == 1u; }));
  const std::string first = OpenedLaunchPage(*s.opener_, 0, s.LaunchURL());
  ASSERT_FALSE(first.empty()) << s.opener_->Opened()[0];

  s.shell_->Show();
  // Show acts at once, with no wait needed before the count is checked.
  ASSERT_EQ(s.opener_->Opened().size(), 2u);
  const std::string second = OpenedLaunchPage(*s.opener_, 1, s.LaunchURL());
  ASSERT_FALSE(second.empty()) << s.opener_->Opened()[1];
  EXPECT_NE(second, first);
  // Its code used, a page goes; the other stays until its own is.
  EXPECT_FALSE(testclient::Launch(s.port(), s.LaunchURL()).empty());
  EXPECT_FALSE(base::PathExists(second));
  EXPECT_TRUE(base::PathExists(first));

  auto page = s.OpenPage();
  ASSERT_TRUE(WaitUntil([&] { return s.shell_->ConnectedPages() == 1; }));
  // With a page connected, Show opens nothing more.
  s.shell_->Show();
  EXPECT_EQ(s.opener_->Opened().size(), 2u);

  // Shut-down takes the pages that are left.
  s.Stop();
  EXPECT_FALSE(base::PathExists(first));
}

// Launch pages are written only into a directory that is a real directory of the current user,
// narrowed to 0700 if needed; links, files and others' directories are refused.
TEST(Shell, LaunchPagesGoOnlyIntoAPrivateDirectoryOfOurs) {
  testing::TempDir tmp;
  const std::string elsewhere = tmp.Join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string dir;
    std::function<void(const std::string&)> prepare;
    bool opened;
  };
  // A missing directory is made with its parents, and a 0755 one of ours is accepted and narrowed,
  // as the mode check below shows.
  std::vector<Case> cases = {
      {"missing, with its parents", tmp.Join("a/b/launch"), nullptr, true},
      {"ours with another mode", tmp.Join("wide"), [](const std::string& d) { ::mkdir(d.c_str(), 0755); }, true},
      {"a link to a private directory of ours", tmp.Join("link"),
       [&](const std::string& d) { (void)!::symlink(elsewhere.c_str(), d.c_str()); }, false},
      {"a regular file", tmp.Join("file"), [&](const std::string&) { tmp.WriteFile("file", "x", 0600); }, false},
      {"below a regular file", tmp.Join("parent/launch"), [&](const std::string&) { tmp.WriteFile("parent", "x", 0600); },
       false},
      {"none", "", nullptr, false},
  };
  // Only root can make a directory another user's.
  if (::geteuid() == 0) {
    // The directory is given to another uid and gid.
    cases.push_back({"another user's", tmp.Join("theirs"),
                     [](const std::string& d) {
                       ::mkdir(d.c_str(), 0700);
                       (void)!::chown(d.c_str(), 65534, 65534);
                     },
                     false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is prepared before its own shell starts.
    if (c.prepare) c.prepare(c.dir);
    RunningShell s([&](Options& o, MethodRegistry&) {
      o.open_browser = true;
      o.launch_page_dir = c.dir;
    });
    ASSERT_TRUE(s.started());
    // Start-up begins once the first launch has gone to the browser or failed.
    ASSERT_TRUE(WaitUntil([&] { return s.startups_.load() == 1; }));
    if (!c.opened) {
      EXPECT_EQ(s.opener_->Opened(), std::vector<std::string>{});
      // Nothing was written through the link into the directory it points at.
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
      if (c.name == std::string("another user's")) {
        EXPECT_TRUE(std::filesystem::is_empty(c.dir));
      }
      continue;
    }
    // The page file is a regular 0600 file directly in the directory, which is now a 0700
    // directory owned by us.
    const std::string page = OpenedLaunchPage(*s.opener_, 0, s.LaunchURL());
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(base::DirName(page), c.dir);
    struct stat st {};
    ASSERT_EQ(::lstat(page.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(c.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// A directory that is refused does not cost the browser: the page goes
// into the private one under the configuration directory instead.
TEST(Shell, ARefusedLaunchPageDirectoryFallsBackToThePrivateOne) {
  testing::TempDir tmp;
  const std::string elsewhere = tmp.Join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
  };
  std::vector<Case> cases = {
      {"a link to a private directory of ours", [&](const std::string& d) { (void)!::symlink(elsewhere.c_str(), d.c_str()); }},
      {"a regular file", [&](const std::string& d) { (void)base::WriteFile(d, "x", 0600); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [](const std::string& d) {
                       ::mkdir(d.c_str(), 0700);
                       (void)!::chown(d.c_str(), 65534, 65534);
                     }});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.Join("refused-" + std::to_string(n));
    // A separate fallback per case, so no page from one case can satisfy another.
    const std::string fallback = tmp.Join("config-" + std::to_string(n++) + "/runtime/browser-launch");
    c.prepare(dir);
    RunningShell s([&](Options& o, MethodRegistry&) {
      o.open_browser = true;
      o.launch_page_dir = dir;
      o.launch_page_fallback_dir = fallback;
    });
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(WaitUntil([&] { return s.opener_->Opened().size() == 1u; }));
    const std::string page = OpenedLaunchPage(*s.opener_, 0, s.LaunchURL());
    ASSERT_FALSE(page.empty()) << s.opener_->Opened()[0];
    EXPECT_EQ(base::DirName(page), fallback);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // The code still redeems, and redeeming removes the page from the fallback.
    EXPECT_FALSE(testclient::Launch(s.port(), s.LaunchURL()).empty());
    EXPECT_FALSE(base::PathExists(page));
  }
}

// Pages a killed run left behind go at the next start, from both
// directories, once their codes would have expired; nothing else there is
// touched.
TEST(Shell, LaunchPagesAKilledRunLeftAreSweptAtTheStart) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("run/larkspindle");
  const std::string fallback = tmp.Join("config/browser-launch");
  const std::string target = tmp.WriteFile("target.html", "kept", 0600);
  const auto old = std::chrono::system_clock::now() - std::chrono::minutes(10);
  // Sets both timestamps to ten minutes back without following links, so a link itself is aged,
  // not its target.
  auto age = [&](const std::string& path) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  std::vector<std::string> gone, kept;
  for (const std::string& d : {dir, fallback}) {
    ASSERT_FALSE(base::MkdirAll(d, 0700));
    // WriteFile takes a path relative to the temp dir, hence the directory's prefix is cut off.
    gone.push_back(tmp.WriteFile(d.substr(tmp.path().size() + 1) + "/launch-old.html", "x", 0600));
    age(gone.back());
    kept.push_back(tmp.WriteFile(d.substr(tmp.path().size() + 1) + "/launch-new.html", "x", 0600));
    kept.push_back(tmp.WriteFile(d.substr(tmp.path().size() + 1) + "/notes.html", "x", 0600));
    age(kept.back());
    kept.push_back(d + "/launch-dir.html");
    ASSERT_EQ(::mkdir(kept.back().c_str(), 0700), 0);
    age(kept.back());
    kept.push_back(d + "/launch-link.html");
    ASSERT_EQ(::symlink(target.c_str(), kept.back().c_str()), 0);
    age(kept.back());
  }
  RunningShell s([&](Options& o, MethodRegistry&) {
    o.launch_page_dir = dir;
    o.launch_page_fallback_dir = fallback;
  });
  ASSERT_TRUE(s.started());
  for (const auto& path : gone) EXPECT_FALSE(base::PathExists(path)) << path;
  for (const auto& path : kept) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  }
  // The link's target is untouched.
  EXPECT_EQ(testing::ReadAll(target), "kept");
}

// A launch page whose code expires unused is removed, and the code is refused afterwards.
TEST(Shell, ALaunchPageNobodyUsesGoesWhenItsCodeExpires) {
  testing::TempDir run;
  RunningShell s([&](Options& o, MethodRegistry&) {
    o.open_browser = true;
    o.launch_page_dir = run.Join("larkspindle");
    o.launch_code_lifetime = std::chrono::milliseconds(50);
  });
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(WaitUntil([&] { return s.opener_->Opened().size() == 1u; }));
  const std::string page = testclient::LaunchPagePath(s.opener_->Opened()[0]);
  ASSERT_FALSE(page.empty()) << s.opener_->Opened()[0];
  EXPECT_TRUE(WaitUntil([&] { return !base::PathExists(page); }));
  EXPECT_TRUE(testclient::Launch(s.port(), s.LaunchURL()).empty());
}

// When the opener fails, the page written for it is removed, yet the printed launch URL still
// redeems.
TEST(Shell, ABrowserThatCannotBeOpenedLeavesNoPageBehind) {
  testing::TempDir run;
  RunningShell s([&](Options& o, MethodRegistry&) {
    o.open_browser = true;
    o.launch_page_dir = run.Join("larkspindle");
    // FailWith makes every open fail; the opener still records the target it was given.
    std::static_pointer_cast<platform::FakeOpener>(o.opener)->FailWith(base::Error::New("no opener"));
  });
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(WaitUntil([&] { return s.opener_->Opened().size() == 1u; }));
  const std::string page = testclient::LaunchPagePath(s.opener_->Opened()[0]);
  ASSERT_FALSE(page.empty()) << s.opener_->Opened()[0];
  EXPECT_TRUE(WaitUntil([&] { return !base::PathExists(page); }));
  // The launch line still works.
  EXPECT_FALSE(testclient::Launch(s.port(), s.LaunchURL()).empty());
}

// Every kind of answer, successes and refusals alike, including 400, 403 and the 101 upgrade,
// carries Referrer-Policy: no-referrer.
TEST(Shell, EveryAnswerSaysNoReferrer) {
  RunningShell s;
  ASSERT_TRUE(s.started());
  const auto session = s.NewSession();
  const std::string launch = s.shell_->NewLaunchURL();
  const std::string host = testclient::HostOf(s.port());
  const std::string head = "Host: " + host + "\r\nCookie: " + session.cookie + "\r\n";
  const std::string upgrade =
      "Origin: http://" + host +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " + session.SocketProtocols() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"the launch", "GET " + launch.substr(launch.find("/?launch=")) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 303},
      {"a used launch", "GET " + launch.substr(launch.find("/?launch=")) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       403},
      {"the page", "GET " + session.base + " HTTP/1.1\r\n" + head + "\r\n", 200},
      {"a missing file", "GET " + session.base + "missing.js HTTP/1.1\r\n" + head + "\r\n", 404},
      {"a post", "POST " + session.base + " HTTP/1.1\r\n" + head + "Content-Length: 0\r\n\r\n", 405},
      {"outside the base", "GET / HTTP/1.1\r\n" + head + "\r\n", 403},
      {"two hosts", "GET " + session.base + " HTTP/1.1\r\n" + head + "Host: " + host + "\r\n\r\n", 400},
      {"the socket", "GET " + session.SocketPath() + " HTTP/1.1\r\n" + head + upgrade + "\r\n", 101},
      {"the socket outside the base", "GET /__shell/ws HTTP/1.1\r\n" + head + upgrade + "\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawClient client(s.port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadAnswer(std::chrono::seconds(5));
    EXPECT_EQ(testing::StatusOf(answer), c.status) << answer;
    // Only the header block, compared in lower case so the header name's case does not matter.
    const std::string lower = base::ToLowerAscii(answer.substr(0, answer.find("\r\n\r\n")));
    EXPECT_NE(lower.find("\r\nreferrer-policy: no-referrer\r\n"), std::string::npos) << answer;
  }
}

// OpenDirectoryDialog forwards its options to the configured chooser and returns its answer.
TEST(Shell, DirectoryDialogGoesThroughTheChooser) {
  auto chooser = std::make_shared<platform::FakeDirectoryChooser>();
  chooser->AnswerWith(std::string("/home/me/repo"));
  RunningShell s([&](Options& o, MethodRegistry&) { o.chooser = chooser; });
  auto got = s.shell_->OpenDirectoryDialog({"选择开发仓库目录", "/start", true});
  EXPECT_EQ(got.value, "/home/me/repo");
  ASSERT_EQ(chooser->Requests().size(), 1u);
  EXPECT_EQ(chooser->Requests()[0].title, "选择开发仓库目录");
}

// With the chosen port taken, the shell binds a later one, within 100 ports of it.
TEST(Shell, PortInUseMovesOnToTheNextFreeOne) {
  testclient::net::io_context io;
  // The acceptor holds the port until the test ends.
  testclient::tcp::acceptor taken(io, {testclient::net::ip::address_v4::loopback(), 0});
  const int busy = taken.local_endpoint().port();
  RunningShell s([&](Options& o, MethodRegistry&) { o.port = busy; });
  ASSERT_TRUE(s.started());
  EXPECT_GT(s.port(), busy);
  EXPECT_LE(s.port(), busy + 100);
}

// With port 65535 unavailable and no port after it, Run fails at once: nothing printed, no
// start-up.
TEST(Shell, NoPortToListenOnFailsBeforeAnythingRuns) {
  testclient::net::io_context io;
  testclient::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(testclient::tcp::v4(), ec);
  // Bind errors are ignored: whether this test or another process holds the port, the shell cannot
  // bind it.
  holder.bind({testclient::net::ip::address_v4::loopback(), 65535}, ec);
  if (!ec) holder.listen(16, ec);
  // Taken by us or by someone else: either way 65535 cannot be had and there
  // is no port after it.
  Options opts;
  opts.port = 65535;
  std::atomic<int> startups{0};
  opts.on_startup = [&](const RuntimePtr&) { ++startups; };
  std::vector<std::string> lines;
  opts.print_line = [&](const std::string& l) { lines.push_back(l); };
  auto shell = Shell::New(std::move(opts));
  const base::Error err = shell->Run();
  ASSERT_TRUE(err);
  // The error names the address and the failing system call.
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:65535: bind: address already in use");
  EXPECT_EQ(startups.load(), 0);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace larkspindle::shell
