// The regular local service's road, in process: access-mode rules, start
// configurations, starts and restarts of the real service, the per-mode
// health verdicts and the managed tunnel's start.

#include <gtest/gtest.h>

#include <mutex>

#include "desktop-app/app.h"
#include "desktop-app/road.h"
#include "desktop-app/road_fixture_test.h"
#include "desktop-app/lifecycle_test.h"
#include "desktop-app/internal/network/network.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/timeutil.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using roadtest::FlagValue;
using testing::WaitUntil;

// Tests the desktop app's path to its local service in process, in two parts. Stateless rule
// checks call the free functions for listen addresses, URL rewriting, labels, start configurations
// and health verdicts with fixed inputs. The RoadApp fixture then builds a real App under a
// temporary home, with a fake tunnel API, a fake bin directory and a checkout as working
// directory. Each test drives start, restart, stop, health, snapshot and redemption calls and
// inspects the spawned service children by their argv. TearDown waits for every child exit and for
// runtime preparation to end, because the fixture's environment and directories are restored after
// it.
constexpr const char* kLoopbackManifest = "http://127.0.0.1:9/channel.json";

// Only mode, port and custom URL are set; selected_ip, public_base_url and endpoints stay default
// unless a test fills them in.
BackendRequest Req(std::string mode, std::string port = "", std::string customURL = "") {
  BackendRequest r;
  r.mode = std::move(mode);
  r.port = std::move(port);
  r.custom_url = std::move(customURL);
  return r;
}

// config_path, pairing_slot and widget_listen stay empty, so tests that need the defaults pass the
// result through normalizeDesktopStartConfig.
backend::StartConfig Cfg(std::string listen, std::string publicBaseURL) {
  backend::StartConfig c;
  c.listen = std::move(listen);
  c.public_base_url = std::move(publicBaseURL);
  return c;
}

// ---- Rules without state -----------------------------------------------------

TEST(RoadRules, ListenAddressesAndURLs) {
  struct Loop {
    const char* listen;
    bool loopback;
  } loops[] = {
      {"127.0.0.1:8787", true}, {" 127.9.9.9:1 ", true}, {"localhost:8787", true}, {"[::1]:8787", true},
      {"LOCALHOST:8787", false}, {"0.0.0.0:8787", false}, {"192.168.1.5:8787", false},
      {"example.com:8787", false}, {"127.0.0.1", false}, {"", false},
  };
  for (const auto& c : loops) EXPECT_EQ(isLoopbackListen(c.listen), c.loopback) << c.listen;

  // The bool reports whether a non-empty port was found after the last colon; an empty port or no
  // colon gives ("", false).
  EXPECT_EQ(portFromListen("127.0.0.1:8788"), (std::pair<std::string, bool>{"8788", true}));
  EXPECT_EQ(portFromListen("[::1]:9000"), (std::pair<std::string, bool>{"9000", true}));
  EXPECT_EQ(portFromListen("127.0.0.1:"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(portFromListen("nohost"), (std::pair<std::string, bool>{"", false}));

  // The port is replaced or added, and trailing slashes are dropped ("/x/" becomes "/x"). An empty
  // port leaves the authority alone, and text that is not an absolute URL, including the empty
  // string, comes back unchanged.
  struct Rewrite {
    const char* url;
    const char* port;
    const char* want;
  } rewrites[] = {
      {"http://10.0.2.2:8787/", "8788", "http://10.0.2.2:8788"},
      {"http://10.0.2.2/", "9000", "http://10.0.2.2:9000"},
      {"http://[fe80::1]:8787/x/", "1", "http://[fe80::1]:1/x"},
      {" http://a.example/// ", "", "http://a.example"},
      {"", "8787", ""},
      {"not a url", "8787", "not a url"},
      {"/relative", "8787", "/relative"},
  };
  for (const auto& c : rewrites) EXPECT_EQ(rewriteURLPort(c.url, c.port), c.want) << c.url;

  // http follows the listen port; https never changes.
  EXPECT_EQ(rewriteConfiguredPublicBaseURL("http://10.0.2.2:8787/", "127.0.0.1:8790"), "http://10.0.2.2:8790");
  // The https URL keeps 8443 even though the listen port is 8790.
  EXPECT_EQ(rewriteConfiguredPublicBaseURL("https://w.example:8443/", "127.0.0.1:8790"), "https://w.example:8443");
  // A listen address without a port leaves the URL as given.
  EXPECT_EQ(rewriteConfiguredPublicBaseURL("http://10.0.2.2:8787", "nohost"), "http://10.0.2.2:8787");
  // A blank URL yields an empty result, not a rewritten default.
  EXPECT_EQ(rewriteConfiguredPublicBaseURL("  ", "127.0.0.1:1"), "");
}

TEST(RoadRules, VersionLabelAndPathLabel) {
  // A leading "v" is added to "1.0", while "v1.0" and "dev-7" are kept as they are.
  EXPECT_EQ(desktopVersionLabel(), "v0.2.0");
  EXPECT_EQ(desktopVersionLabelOf("v1.0"), "v1.0");
  EXPECT_EQ(desktopVersionLabelOf("dev-7"), "dev-7");
  EXPECT_EQ(desktopVersionLabelOf("1.0"), "v1.0");

  // TempHome points HOME at a fresh directory, so home-relative paths below can be predicted.
  testing::TempHome home;
  // The input is trimmed first, then the home prefix becomes "~".
  EXPECT_EQ(trimConfigPathLabel(" " + home.path() + "/.larkspindle/config.json "), "~/.larkspindle/config.json");
  // Only at a path boundary: a sibling sharing the home's text stays whole.
  EXPECT_EQ(trimConfigPathLabel(home.path() + "2/config.json"), home.path() + "2/config.json");
  EXPECT_EQ(trimConfigPathLabel("/etc/x.json"), "/etc/x.json");
  EXPECT_EQ(trimConfigPathLabel("  "), "");
}

TEST(RoadRules, NormalisedStartConfig) {
  testing::TempHome home;
  // From an empty config: the config path goes under HOME, the listen address is loopback 8787,
  // the public base URL is derived from it, and the slot is "beta".
  backend::StartConfig c = normalizeDesktopStartConfig({});
  EXPECT_EQ(c.config_path, home.path() + "/.larkspindle/config.json");
  EXPECT_EQ(c.listen, "127.0.0.1:8787");
  EXPECT_EQ(c.public_base_url, "http://127.0.0.1:8787");
  EXPECT_EQ(c.pairing_slot, "beta");
  // The fields are, in aggregate order: config path, listen, public base URL, pairing slot and
  // widget listen. The URL is trimmed and its trailing slashes dropped.
  backend::StartConfig given{"/x/c.json", "0.0.0.0:9000", " http://h:9000// ", "dev", " 127.0.0.1:0 "};
  c = normalizeDesktopStartConfig(given);
  EXPECT_EQ(c.config_path, "/x/c.json");
  EXPECT_EQ(c.public_base_url, "http://h:9000");
  EXPECT_EQ(c.pairing_slot, "dev");
  EXPECT_EQ(c.widget_listen, " 127.0.0.1:0 ");  // not touched
}

TEST(RoadRules, HealthEndpointsAndPublicURLVerdicts) {
  const auto lan = Cfg("0.0.0.0:8790", "http://192.168.1.5:8790");
  EXPECT_EQ(healthEndpointForMode(lan, Req("lan")), "http://127.0.0.1:8790/healthz");
  // With no listen address, the endpoint is derived from the default port 8787.
  EXPECT_EQ(deriveHealthEndpointFromConfig(Cfg("", "")), "http://127.0.0.1:8787/healthz");
  const auto pub = Cfg("127.0.0.1:8787", "https://w.example/");
  // "public" probes the public base URL with its trailing slash removed.
  EXPECT_EQ(healthEndpointForMode(pub, Req("public")), "https://w.example/healthz");
  // "tunnel" with a blank public base URL has no endpoint at all.
  EXPECT_EQ(healthEndpointForMode(Cfg("127.0.0.1:8787", " "), Req("tunnel")), "");

  // This baseline passes every public-URL rule: ok, HTTP 200, a build version and a configured
  // listen address.
  health::HealthStatus service;
  service.ok = true;
  service.http_code = 200;
  service.build.version = "1.2.3";
  service.config.listen = "127.0.0.1:8787";

  // Each case edits a copy of the baseline; the expected messages show which rule decides when
  // several apply.
  struct Case {
    const char* name;
    std::function<void(health::HealthStatus&)> change;
    bool ok;
    std::string message;
  } cases[] = {
      {"no answer", [](auto& h) { h = {}; }, false, "无法访问自定义公网 URL 的 /healthz"},
      {"not the service", [](auto& h) { h.build = {}; }, false,
       "自定义公网 URL 的 /healthz 不是 LarkSpindle 响应，请检查反向代理目标是否正确"},
      {"no configuration", [](auto& h) { h.config.listen = " "; }, false,
       "自定义公网 URL 的 /healthz 不是 LarkSpindle 响应，请检查反向代理目标是否正确"},
      {"no-auth beats ok", [](auto& h) { h.config.no_auth = true; }, false,
       "自定义公网 URL 对应的 LarkSpindle 后端启用了 no-auth。公开发布路径不允许这样配置"},
      {"502", [](auto& h) { h.ok = false, h.http_code = 502, h.message = "x"; }, false,
       "自定义公网 URL 的 /healthz 返回 HTTP 502"},
      // Rule 1 comes first: a blank failure without a code is "unreachable".
      {"failed, no code, blank", [](auto& h) { h.ok = false, h.http_code = 0, h.message = ""; }, false,
       "无法访问自定义公网 URL 的 /healthz"},
      {"failed, no code, message kept", [](auto& h) { h.ok = false, h.http_code = 0, h.message = "m"; }, false, "m"},
      {"verified", [](auto&) {}, true, "已验证自定义公网 URL 的 /healthz，并确认目标为 LarkSpindle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health::HealthStatus h = service;
    // The endpoint is preset elsewhere to prove constrainedHealthStatus overwrites it with the one
    // derived from the config.
    h.endpoint = "https://elsewhere/healthz";
    c.change(h);
    auto got = constrainedHealthStatus(pub, Req("public-url"), h);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.endpoint, "https://w.example/healthz");
  }
  // Outside "public-url" only the endpoint changes.
  health::HealthStatus bare;
  bare.message = "kept";
  // "Public" with a capital letter is not "public-url", so the message passes through untouched.
  auto got = constrainedHealthStatus(lan, Req("Public"), bare);
  EXPECT_EQ(got.message, "kept");
  EXPECT_EQ(got.endpoint, "http://127.0.0.1:8790/healthz");
}

TEST(RoadRules, RefusedStatusAndWaitingWithoutAService) {
  testing::TempHome home;
  // Normalising puts the config path under the temporary home, which gives the "~" label below.
  const auto cfg = normalizeDesktopStartConfig(Cfg("127.0.0.1:8787", "https://example.com"));
  // Builds an error status for a refused request without touching any service; message and
  // friendly error both carry the given text.
  auto st = invalidBackendStatus(cfg, Req("public"), "bad");
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.message, "bad");
  EXPECT_EQ(st.friendly_error, "bad");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.config_path_label, "~/.larkspindle/config.json");
  EXPECT_EQ(st.configured_listen, "127.0.0.1:8787");
  EXPECT_EQ(st.health_probe_path, "https://example.com/healthz");
  ASSERT_TRUE(st.last_health);
  EXPECT_FALSE(st.last_health->ok);
  // The record carries no build information: the public-URL rules replace the message.
  EXPECT_EQ(st.last_health->message, "自定义公网 URL 的 /healthz 不是 LarkSpindle 响应，请检查反向代理目标是否正确");
  EXPECT_EQ(st.last_health->endpoint, "https://example.com/healthz");
  // A status that never started has no startedAt key in its JSON, and a log count of zero.
  const base::Json j = backend::ToJson(st);
  EXPECT_FALSE(j.contains("startedAt"));
  EXPECT_EQ(j["recentLogCount"], 0);

  // A null manager fails at once with its own message instead of waiting out the second.
  auto none = waitForBackendHealthWithManager(nullptr, cfg, std::chrono::seconds(1));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "本机服务管理器不可用");
  // The locator points at a path that does not exist; with a zero wait, the result equals a
  // default-constructed record.
  auto manager = backend::NewManager(backend::NewBinaryLocator("/nonexistent"), logging::NewRedactor());
  auto zero = waitForBackendHealthWithManager(manager, cfg, std::chrono::nanoseconds(0));
  EXPECT_EQ(zero, health::HealthStatus{});
}

TEST(RoadRules, RequestRecordsReadTheUIKeys) {
  // The UI's camelCase keys are read; the unknown "extra" key is accepted without an error.
  const base::Json args = base::Json::parse(R"([{"mode":"public","selectedIP":"10.0.0.2","port":"9000",
    "customURL":"https://w.example","tunnelCode":"C","deviceName":"Watch","publicBaseURL":"http://10.0.2.2:8787",
    "endpoints":[{"id":"lan","label":"L","url":"http://x","priority":2}],"extra":1}])");
  shell::CallArgs in(args);
  BackendRequest r;
  // The reader decodes argument 0 under that type name, and any decoding error is collected in
  // in.err().
  in.Object(0, "main.BackendRequest", [&](base::JsonObjectReader& rd) { ReadBackendRequest(rd, r); });
  ASSERT_FALSE(in.err()) << in.err().message();
  EXPECT_EQ(r.mode, "public");
  EXPECT_EQ(r.selected_ip, "10.0.0.2");
  EXPECT_EQ(r.port, "9000");
  EXPECT_EQ(r.custom_url, "https://w.example");
  EXPECT_EQ(r.tunnel_code, "C");
  EXPECT_EQ(r.device_name, "Watch");
  EXPECT_EQ(r.public_base_url, "http://10.0.2.2:8787");
  ASSERT_EQ(r.endpoints.size(), 1u);
  EXPECT_EQ(r.endpoints[0], (BootstrapEndpointRequest{"lan", "L", "http://x", 2}));
  EXPECT_EQ(ToJson(r)["endpoints"][0]["priority"], 2);
  // An empty endpoint list is left out of the JSON entirely.
  EXPECT_FALSE(ToJson(BackendRequest{}).contains("endpoints"));

  // A number where the mode string belongs must fail decoding.
  const base::Json wrong = base::Json::parse(R"([{"mode":1}])");
  shell::CallArgs bad(wrong);
  BackendRequest ignored;
  bad.Object(0, "main.BackendRequest", [&](base::JsonObjectReader& rd) { ReadBackendRequest(rd, ignored); });
  EXPECT_TRUE(bad.err());
}

// ---- The application object with the real service ----------------------------

// A public prober that trusts the test's certificate; otherwise it reads the
// answer the way the service's /healthz is read.
PublicHealthProber TrustingProber(const std::string& caFile) {
  // The client is held by shared_ptr inside the lambda, so it lives as long as any copy of the
  // prober.
  auto client = std::make_shared<base::HttpClient>(base::HttpClientOptions{.extra_ca_file = caFile});
  return [client](const base::ContextPtr& ctx, std::string_view baseURL,
                  std::string_view) -> base::Result<health::HealthStatus> {
    health::HealthStatus h;
    h.endpoint = base::TrimRight(std::string(baseURL), "/") + "/healthz";
    auto resp = client->Get(ctx, h.endpoint);
    // Without an HTTP response, the partial record goes back with its endpoint and the transport
    // error.
    if (resp.outcome != base::HttpOutcome::kResponse) return {h, resp.err};
    h.http_code = resp.status;
    // Parsed without exceptions: invalid JSON yields a discarded value, which is checked next.
    auto j = base::Json::parse(resp.body, nullptr, false);
    if (j.is_discarded()) return {h, base::Error::New("unreadable")};
    // Missing keys fall back to false or empty. A body without build.version therefore fails the
    // "not the service" rule.
    h.ok = j.value("ok", false);
    h.build.version = j["build"].value("version", "");
    h.config.listen = j["config"].value("listen", "");
    h.config.public_base_url = j["config"].value("publicBaseUrl", "");
    h.config.no_auth = j["config"].value("noAuth", false);
    return h;
  };
}

// Each test gets a fresh App wired to a fake tunnel API, fake binaries and a checkout as working
// directory. Members are built in declaration order and destroyed in reverse: tunnel_ needs home_,
// api_ needs tunnel_, and cwd_ needs checkout_.
class RoadApp : public ::testing::Test {
 protected:
  // The fake pgrep exits 1, so no other tunnel-client processes are seen. The 20-second limit
  // gives a real service time to answer its first health check.
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    bin_.Add("pgrep", "exit 1\n");
    app_ = NewApp();
    RoadOptions o;
    o.backendWaitLimit = std::chrono::seconds(20);
    app_->SetRoadOptions(o);
  }
  // Shutdown must be followed by waiting until every started process has been seen to exit;
  // otherwise children could outlive the temporary home.
  void TearDown() override {
    if (!app_) return;
    app_->shutdown(nullptr);
    auto m = app_->backendManager();
    EXPECT_TRUE(WaitUntil([&] { return m->ExitsObserved() == m->ProcessesStarted(); }));
    // Background preparation must be over before HOME is put back.
    auto rt = app_->runtimeManager();
    EXPECT_TRUE(WaitUntil([&] { return !rt->ensureRunning(); }));
  }
  // Lists this test process's children that are service processes.
  std::vector<roadtest::ChildProcess> Services() const { return roadtest::ServiceChildren(::getpid()); }
  // The one service child; fails the test when there is not exactly one.
  roadtest::ChildProcess OnlyService() const {
    // WaitUntil polls, so only is overwritten until exactly one child is found or the wait gives
    // up.
    roadtest::ChildProcess only;
    EXPECT_TRUE(WaitUntil([&] {
      auto s = Services();
      if (s.size() != 1) return false;
      only = s[0];
      return true;
    })) << "service children: " << Services().size();
    return only;
  }
  void Reconfigure(RoadOptions o) { app_->SetRoadOptions(std::move(o)); }

  testing::TempHome home_;
  // Points the runtime channel manifest at a fixed loopback address, so runtime preparation never
  // reaches a real server.
  testing::ScopedEnv manifest_{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest};
  roadtest::FakeTunnel tunnel_{home_.path()};
  // Set after tunnel_ exists, because the API base comes from the fake tunnel.
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", tunnel_.apiBase()};
  testing::FakeBinDir bin_;  // pgrep finds no other cloudflared
  roadtest::Checkout checkout_;
  roadtest::ScopedChdir cwd_{checkout_.path()};
  std::shared_ptr<App> app_;
};

TEST_F(RoadApp, StartConfigurationsPerMode) {
  // The detected recommended IP is what "lan" advertises when the request names none.
  const std::string ip = network::DetectContext().recommended_ip;

  // The mode is trimmed; "lan" binds all interfaces on the requested port and advertises the
  // recommended IP.
  auto lan = app_->startConfigFromRequest(Req(" lan ", "9001"));
  EXPECT_EQ(lan.listen, "0.0.0.0:9001");
  EXPECT_EQ(lan.public_base_url, "http://" + ip + ":9001");
  EXPECT_EQ(lan.pairing_slot, "beta");
  EXPECT_EQ(lan.config_path, home_.path() + "/.larkspindle/config.json");
  EXPECT_EQ(lan.widget_listen, "");
  // The plain start configuration is the "lan" default on 8787.
  EXPECT_EQ(app_->backendStartConfig().listen, "0.0.0.0:8787");
  // A non-numeric port falls back to 8787.
  EXPECT_EQ(app_->startConfigFromRequest(Req("lan", "abc")).listen, "0.0.0.0:8787");
  BackendRequest chosen = Req("lan", "9001");
  // A selected IP is trimmed and advertised instead of the detected one; the listen address is not
  // affected.
  chosen.selected_ip = " 10.1.2.3 ";
  EXPECT_EQ(app_->startConfigFromRequest(chosen).public_base_url, "http://10.1.2.3:9001");
  EXPECT_EQ(app_->startConfigFromRequest(chosen).listen, "0.0.0.0:9001");

  // A capital letter is no mode: "lan", the custom URL ignored.
  auto capital = app_->startConfigFromRequest(Req("Public", "9001", "https://w.example"));
  EXPECT_EQ(capital.listen, "0.0.0.0:9001");
  EXPECT_EQ(capital.public_base_url, "http://" + ip + ":9001");

  // A taken loopback port moves on; "lan" keeps its port.
  boost::asio::io_context io;
  // Port 0 makes the OS choose a free loopback port, which stays bound while holder lives.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string taken = std::to_string(holder.local_endpoint().port());
  auto pub = app_->startConfigFromRequest(Req("public", taken, "https://w.example/"));
  ASSERT_TRUE(base::HasPrefix(pub.listen, "127.0.0.1:"));
  // Public mode moves to a higher port than the taken one.
  EXPECT_GT(std::atoi(portFromListen(pub.listen).first.c_str()), std::atoi(taken.c_str()));
  EXPECT_EQ(pub.public_base_url, "https://w.example");
  EXPECT_EQ(app_->startConfigFromRequest(Req("lan", taken)).listen, "0.0.0.0:" + taken);

  // The request's public base URL replaces the computed one and, when http,
  // follows the final loopback port.
  BackendRequest emulator = Req("public", taken, "https://w.example");
  emulator.public_base_url = "http://10.0.2.2:8787/";
  auto em = app_->startConfigFromRequest(emulator);
  // The http override drops its 8787 and takes whatever loopback port was finally chosen.
  EXPECT_EQ(em.public_base_url, "http://10.0.2.2:" + portFromListen(em.listen).first);

  // "tunnel" ignores the port; before a redemption there is no tunnel URL.
  auto tun = app_->startConfigFromRequest(Req("tunnel", "9000"));
  // "tunnel" starts from the 87xx range regardless of the requested 9000.
  EXPECT_TRUE(base::HasPrefix(tun.listen, "127.0.0.1:87")) << tun.listen;
  EXPECT_NE(tun.listen, "127.0.0.1:9000");
  // Tunnel requests are refused until a code has been redeemed.
  EXPECT_EQ(app_->validateRequest(Req("tunnel")).message(), kNeedsRedemptionMessage);
  EXPECT_EQ(app_->validateRequest(Req("public", "", "http://w.example")).message(),
            "自定义公网 URL 仅支持 https；局域网调试请改用局域网模式");
  // An https URL passes validation even when its host cannot be resolved, and an unknown mode
  // passes too.
  EXPECT_FALSE(app_->validateRequest(Req("public", "", "https://unreachable.invalid")));
  EXPECT_FALSE(app_->validateRequest(Req("whatever")));
}

TEST_F(RoadApp, LanStartRestartsOnlyWhenTheConfigurationChanges) {
  const std::string ip = network::DetectContext().recommended_ip;
  // Takes a free port so the service cannot clash with other listeners.
  const std::string port = std::to_string(roadtest::FreePort());

  auto st = app_->StartBackendWithRequest(Req("lan", port));
  EXPECT_TRUE(st.running);
  ASSERT_TRUE(st.last_health);
  EXPECT_EQ(st.last_health->endpoint, "http://127.0.0.1:" + port + "/healthz");
  // Health is checked once right after the start, so a service that is still starting may fail it;
  // the state then becomes "error" and mirrors the health message.
  if (!st.last_health->ok) {  // checked once, right after the start
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.message, st.last_health->message);
  }
  auto first = OnlyService();
  EXPECT_EQ(FlagValue(first.argv, "--listen"), "0.0.0.0:" + port);
  EXPECT_EQ(FlagValue(first.argv, "--public-base-url"), "http://" + ip + ":" + port);
  EXPECT_EQ(FlagValue(first.argv, "--pairing-slot"), "beta");
  EXPECT_EQ(FlagValue(first.argv, "--config"), home_.path() + "/.larkspindle/config.json");
  // Waiting for health first makes the repeated start below see a healthy, unchanged service.
  ASSERT_TRUE(WaitUntil([&] { return app_->CheckHealthWithRequest(Req("lan", port)).ok; }));

  // The same request again: no restart, healthy now.
  st = app_->StartBackendWithRequest(Req("lan", port));
  EXPECT_EQ(st.state, "running");
  EXPECT_TRUE(st.last_health && st.last_health->ok);
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 1u);
  EXPECT_EQ(OnlyService().pid, first.pid);

  // Another port: restarted on it.
  const std::string other = std::to_string(roadtest::FreePort());
  // A changed port restarts the service: the count reaches 2 and the old pid must go away.
  st = app_->StartBackendWithRequest(Req("lan", other));
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return roadtest::ProcessGone(first.pid); }));
  auto second = OnlyService();
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(FlagValue(second.argv, "--listen"), "0.0.0.0:" + other);

  // A restart with a request always restarts.
  (void)app_->RestartBackendWithRequest(Req("lan", other));
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 3u);

  // The plain calls: stop, then the snapshot of a stopped service.
  st = app_->StopBackend();
  EXPECT_FALSE(st.running);
  auto snap = app_->GetSnapshot();
  EXPECT_FALSE(snap.backend.running);
}

TEST_F(RoadApp, SnapshotShapeAndTheNullLog) {
  // With nothing logged, the log list encodes as JSON null, not as an empty array.
  EXPECT_TRUE(backend::ToJson(app_->GetBackendLogs()).is_null());
  const base::Json j = ToJson(app_->GetSnapshot());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The test fixes both the set and the order of the snapshot's top-level keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"productVersion", "system", "codex", "backend", "tunnel", "accessMode",
                                            "networkContext", "actions", "generatedAt"}));
  EXPECT_EQ(j["productVersion"], "v0.2.0");
  EXPECT_EQ(j["accessMode"], "unconfigured");
  // These system values are expected as given, so the test assumes that platform and architecture.
  EXPECT_EQ(j["system"]["platform"], "darwin");
  EXPECT_EQ(j["system"]["architecture"], "arm64");
  EXPECT_EQ(j["system"]["desktopConfigDir"], "~/Library/Application Support/LarkSpindle");
  EXPECT_EQ(j["system"].size(), 4u);
  ASSERT_EQ(j["actions"].size(), 4u);
  const char* ids[] = {"install-watch", "start-backend", "access-mode", "logs"};
  // Only the first action, "install-watch", is primary.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(j["actions"][i]["id"], ids[i]);
    EXPECT_EQ(j["actions"][i]["primary"], i == 0);
  }
  EXPECT_EQ(j["backend"]["running"], false);
  // A stopped service gets no health check, so lastHealth is absent.
  EXPECT_FALSE(j["backend"].contains("lastHealth"));  // a stopped service is not checked
  EXPECT_FALSE(base::ParseRFC3339(j["generatedAt"].get<std::string>()).err);
  EXPECT_FALSE(j["networkContext"]["interfaces"].empty());
}

TEST_F(RoadApp, PublicURLModes) {
  // http is refused before anything starts.
  auto st = app_->StartBackendWithRequest(Req("public", "", "http://w.example"));
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.message, "自定义公网 URL 仅支持 https；局域网调试请改用局域网模式");
  EXPECT_EQ(st.friendly_error, st.message);
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 0u);

  // The HTTPS site has its own certificate, which the prober trusts through the CA file written to
  // dir.
  testing::HttpsFixture site;
  testing::TempDir dir;
  RoadOptions o;
  o.probe_public_health = TrustingProber(site.cert().WriteTo(dir).cert);
  Reconfigure(o);
  // Atomic because the handler runs on the server's thread while the test flips the value.
  std::atomic<bool> noAuth{false};
  site.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(roadtest::ServiceHealthBody(true, noAuth.load(), site.base_url()), "application/json");
  });

  const std::string port = std::to_string(roadtest::FreePort());
  // The trailing slash is trimmed before the URL reaches the service's argv.
  st = app_->StartBackendWithRequest(Req("public", port, site.base_url() + "/"));
  ASSERT_TRUE(st.last_health);
  EXPECT_TRUE(st.last_health->ok);
  EXPECT_EQ(st.last_health->message, "已验证自定义公网 URL 的 /healthz，并确认目标为 LarkSpindle");
  EXPECT_EQ(st.last_health->endpoint, site.base_url() + "/healthz");
  EXPECT_EQ(st.state, "running");
  auto svc = OnlyService();
  EXPECT_EQ(FlagValue(svc.argv, "--listen"), "127.0.0.1:" + port);
  EXPECT_EQ(FlagValue(svc.argv, "--public-base-url"), site.base_url());

  // A running loopback service keeps its address for a default-port request.
  auto reuse = app_->startConfigFromRequest(Req("public", "8787", site.base_url()));
  EXPECT_EQ(reuse.listen, "127.0.0.1:" + port);
  BackendRequest emulator = Req("public", "", site.base_url());
  emulator.public_base_url = "http://10.0.2.2:8787";
  // The emulator's http URL follows the running service's port, not its own 8787.
  EXPECT_EQ(app_->startConfigFromRequest(emulator).public_base_url, "http://10.0.2.2:" + port);

  // Same request, so there is no restart (the count stays 1), but the no-auth verdict turns the
  // state to "error" while the service runs.
  noAuth = true;
  st = app_->StartBackendWithRequest(Req("public", port, site.base_url()));
  EXPECT_EQ(st.state, "error");
  EXPECT_TRUE(st.running);  // the service keeps running
  EXPECT_EQ(st.message, "自定义公网 URL 对应的 LarkSpindle 后端启用了 no-auth。公开发布路径不允许这样配置");
  EXPECT_EQ(st.friendly_error, st.message);
  auto health = app_->CheckHealthWithRequest(Req("public", port, site.base_url()));
  EXPECT_FALSE(health.ok);
  EXPECT_EQ(health.message, st.message);
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 1u);
}

TEST_F(RoadApp, AServiceMovedOffATakenPortStaysWhereItIs) {
  testing::HttpsFixture site;
  testing::TempDir dir;
  RoadOptions o;
  o.probe_public_health = TrustingProber(site.cert().WriteTo(dir).cert);
  Reconfigure(o);
  site.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(roadtest::ServiceHealthBody(true, false, site.base_url()), "application/json");
  });

  // Another program holds the wanted port: the service moves up.
  boost::asio::io_context io;
  // Holds the wanted port so the first start has to move off it.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string taken = std::to_string(holder.local_endpoint().port());
  auto st = app_->StartBackendWithRequest(Req("public", taken, site.base_url()));
  ASSERT_TRUE(st.running) << st.message;
  const std::string moved = FlagValue(OnlyService().argv, "--listen");
  EXPECT_NE(moved, "127.0.0.1:" + taken);

  // The same request again keeps it there: no restart, no further move.
  EXPECT_EQ(app_->startConfigFromRequest(Req("public", taken, site.base_url())).listen, moved);
  st = app_->StartBackendWithRequest(Req("public", taken, site.base_url()));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 1u);
  EXPECT_EQ(FlagValue(OnlyService().argv, "--listen"), moved);

  // Once the wanted port is free again, the service goes back to it.
  holder.close();
  // Only the computed configuration is checked here; nothing is restarted onto the freed port.
  EXPECT_EQ(app_->startConfigFromRequest(Req("public", taken, site.base_url())).listen, "127.0.0.1:" + taken);
}

TEST_F(RoadApp, ManagedTunnelNeedsARedemptionThenStartsServiceAndCloudflared) {
  // Before redemption, both start and health check are refused without starting a process.
  auto refused = app_->StartBackendWithRequest(Req("tunnel"));
  EXPECT_EQ(refused.state, "error");
  EXPECT_EQ(refused.message, kNeedsRedemptionMessage);
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 0u);
  auto h = app_->CheckHealthWithRequest(Req("tunnel"));
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.message, kNeedsRedemptionMessage);
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 0u);

  // Redemption reaches the fake API once and reports the version without its "v".
  auto snap = app_->RedeemManagedTunnelCode("CODE-ROAD");
  ASSERT_FALSE(snap.err) << snap.err.message();
  EXPECT_EQ(snap.value.tunnel.public_base_url, tunnel_.publicURL());
  EXPECT_EQ(snap.value.product_version, "v0.2.0");
  ASSERT_EQ(tunnel_.Requests().size(), 1u);
  EXPECT_EQ(base::Json::parse(tunnel_.Requests()[0])["desktopVersion"], "0.2.0");
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 0u);  // nothing started by a redemption
  EXPECT_TRUE(tunnel_.CloudflaredPids().empty());

  // The requested port 9000 is ignored in tunnel mode.
  auto st = app_->StartBackendWithRequest(Req("tunnel", "9000"));
  ASSERT_TRUE(st.last_health);
  auto svc = OnlyService();
  const std::string listen = FlagValue(svc.argv, "--listen");
  EXPECT_TRUE(base::HasPrefix(listen, "127.0.0.1:87")) << listen;  // 8787 unless it is taken
  EXPECT_EQ(FlagValue(svc.argv, "--public-base-url"), tunnel_.publicURL());
  std::vector<std::string> argv;
  // The tunnel client starts in the background, so its argv is polled for.
  ASSERT_TRUE(WaitUntil([&] { return !(argv = tunnel_.CloudflaredArgv()).empty(); }));
  auto url = std::find(argv.begin(), argv.end(), "--url");
  ASSERT_NE(url, argv.end());
  // The tunnel forwards to the local service's listen address.
  EXPECT_EQ(*(url + 1), "http://" + listen);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--token-file"), argv.end());
  EXPECT_TRUE(app_->tunnelManager()->Status().running);
  // The public URL was probed after the start; its certificate is not
  // trusted, so the local service's healthy record is what comes back.
  auto checked = app_->tunnelManager()->Status().last_health;
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->endpoint, tunnel_.publicURL() + "/healthz");
  EXPECT_FALSE(checked->ok);
  EXPECT_TRUE(st.last_health->ok) << st.last_health->message;
  EXPECT_EQ(st.last_health->endpoint, "http://" + listen + "/healthz");
  EXPECT_EQ(st.state, "running");

  // The same request again: the running tunnel and service are kept.
  (void)app_->StartBackendWithRequest(Req("tunnel"));
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 1u);
  EXPECT_EQ(tunnel_.CloudflaredPids().size(), 1u);

  // A restart with the request: the tunnel is stopped, the service restarted
  // and the tunnel started again toward it.
  const int firstCloudflared = tunnel_.CloudflaredPids()[0];
  st = app_->RestartBackendWithRequest(Req("tunnel"));
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 2u);
  EXPECT_TRUE(st.last_health && st.last_health->ok) << (st.last_health ? st.last_health->message : "");
  ASSERT_TRUE(WaitUntil([&] { return tunnel_.CloudflaredPids().size() == 2u; }));
  EXPECT_NE(tunnel_.CloudflaredPids()[1], firstCloudflared);
  EXPECT_TRUE(WaitUntil([&] { return roadtest::ProcessGone(firstCloudflared); }));
  EXPECT_TRUE(app_->tunnelManager()->Status().running);

  // Back to "lan": the tunnel stops.
  (void)app_->StartBackendWithRequest(Req("lan", std::to_string(roadtest::FreePort())));
  EXPECT_FALSE(app_->tunnelManager()->Status().running);
}

TEST_F(RoadApp, ManagedTunnelWithAServiceThatNeverAnswers) {
  ASSERT_FALSE(app_->RedeemManagedTunnelCode("CODE").err);
  // The checkout's service is replaced by one that runs but never listens.
  const std::string svc = checkout_.path() + "/build/bin/larkspindle";
  ASSERT_EQ(::unlink(svc.c_str()), 0);
  testing::WriteScript(checkout_.path() + "/build/bin", "larkspindle", "exec sleep 1000\n");
  RoadOptions o;
  o.backendWaitLimit = std::chrono::milliseconds(0);
  Reconfigure(o);
  auto st = app_->StartBackendWithRequest(Req("tunnel"));
  ASSERT_TRUE(st.last_health);
  EXPECT_FALSE(st.last_health->ok);
  // With the local service not ready, no tunnel-client process is started.
  EXPECT_EQ(st.last_health->message, kLocalNotReadyMessage);
  EXPECT_EQ(st.state, "running");  // the supervisor's state is kept in this mode
  EXPECT_TRUE(tunnel_.CloudflaredPids().empty());
}

TEST_F(RoadApp, ManagedTunnelHealthPassStartsAStoppedServiceAndTheTunnel) {
  ASSERT_FALSE(app_->RedeemManagedTunnelCode("CODE").err);
  ASSERT_EQ(app_->backendManager()->ProcessesStarted(), 0u);

  // In tunnel mode a health check starts the stopped service and the tunnel, exactly one service
  // process.
  auto h = app_->CheckHealthWithRequest(Req("tunnel"));
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 1u);
  EXPECT_TRUE(app_->backendManager()->Status().running);
  auto svc = OnlyService();
  const std::string listen = FlagValue(svc.argv, "--listen");
  EXPECT_TRUE(base::HasPrefix(listen, "127.0.0.1:87")) << listen;
  std::vector<std::string> argv;
  ASSERT_TRUE(WaitUntil([&] { return !(argv = tunnel_.CloudflaredArgv()).empty(); }));
  EXPECT_EQ(FlagValue(argv, "--url"), "http://" + listen);
  EXPECT_TRUE(app_->tunnelManager()->Status().running);
  // The tunnel's own public record comes back, not the local one: its
  // certificate is not trusted here (or the time is used up), so it failed.
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.endpoint, tunnel_.publicURL() + "/healthz");
}

TEST_F(RoadApp, ARefusedRedemptionFailsTheCallAndConfiguresNothing) {
  // The call goes through the registered binding, so the error is checked as the UI would receive
  // it.
  shell::MethodRegistry registry;
  app_->RegisterRoad(registry);
  auto call = (*registry.Find("RedeemManagedTunnelCode"))(base::Json::array({roadtest::FakeTunnel::kWrongCode}));
  ASSERT_TRUE(call.err);
  EXPECT_EQ(call.err.message(), "配置码无效，请检查输入内容后重试。");
  EXPECT_TRUE(call.value.is_null());  // no snapshot besides the error

  auto direct = app_->RedeemManagedTunnelCode(roadtest::FakeTunnel::kWrongCode);
  ASSERT_TRUE(direct.err);
  EXPECT_EQ(direct.err.message(), call.err.message());
  EXPECT_TRUE(direct.value.product_version.empty());
  EXPECT_TRUE(direct.value.actions.empty());
  // Both the bound call and the direct call reached the fake API, each with the version label.
  ASSERT_EQ(tunnel_.Requests().size(), 2u);
  EXPECT_EQ(base::Json::parse(tunnel_.Requests()[1])["desktopVersion"], "0.2.0");

  // A refused code leaves the tunnel unconfigured, so tunnel starts are still refused.
  EXPECT_FALSE(app_->tunnelManager()->Status().configured);
  EXPECT_EQ(app_->StartBackendWithRequest(Req("tunnel")).message, kNeedsRedemptionMessage);
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 0u);
}

TEST_F(RoadApp, SnapshotChecksARunningServiceAndTheLogHoldsTheNewest120Lines) {
  // A service that writes 130 lines and then runs without ever listening.
  const std::string svc = checkout_.path() + "/build/bin/larkspindle";
  ASSERT_EQ(::unlink(svc.c_str()), 0);
  testing::WriteScript(checkout_.path() + "/build/bin", "larkspindle",
                       "i=1\nwhile [ $i -le 130 ]; do echo \"line $i\"; i=$((i+1)); done\nexec sleep 1000\n");
  auto m = app_->backendManager();
  const std::string port = std::to_string(roadtest::FreePort());
  // Started without any check: no last health yet.
  ASSERT_FALSE(m->StartBackend(app_->processContext(), app_->startConfigFromRequest(Req("lan", port))));
  EXPECT_FALSE(m->LastHealth());

  ASSERT_TRUE(WaitUntil([&] {
    auto logs = app_->GetBackendLogs();
    return !logs.empty() && logs.back().message == "line 130";
  }));
  auto logs = app_->GetBackendLogs();
  ASSERT_EQ(logs.size(), 120u);
  EXPECT_EQ(logs.front().message, "line 11");  // oldest first
  EXPECT_EQ(logs.back().message, "line 130");

  // The snapshot of a running service carries a fresh check, kept by the
  // supervisor as its last health.
  auto snap = app_->GetSnapshot();
  EXPECT_TRUE(snap.backend.running);
  ASSERT_TRUE(snap.backend.last_health);
  EXPECT_FALSE(snap.backend.last_health->ok);
  EXPECT_NE(snap.backend.last_health->message, "");
  ASSERT_TRUE(m->LastHealth());
  EXPECT_EQ(*m->LastHealth(), *snap.backend.last_health);
}

TEST_F(RoadApp, PlainStartUsesTheLanConfigurationAndLeavesARunningServiceAlone) {
  const std::string port = std::to_string(roadtest::FreePort());
  (void)app_->StartBackendWithRequest(Req("lan", port));
  auto first = OnlyService();
  // A plain start leaves a running service alone, even on a non-default port; a plain restart
  // applies the "lan" default 8787.
  auto st = app_->StartBackend();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.configured_listen, "0.0.0.0:" + port);  // untouched
  EXPECT_EQ(OnlyService().pid, first.pid);
  st = app_->RestartBackend();
  EXPECT_EQ(st.configured_listen, "0.0.0.0:8787");
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 2u);
}

TEST_F(RoadApp, BoundOperationsDecodeArgumentsAndEncodeResults) {
  shell::MethodRegistry registry;
  app_->RegisterRoad(registry);
  // The registry is expected to list its names in this alphabetical order.
  EXPECT_EQ(registry.Names(),
            (std::vector<std::string>{"CheckHealth", "CheckHealthWithRequest", "EnsureRuntimeDependencies",
                                      "GetBackendLogs", "GetSnapshot", "RedeemManagedTunnelCode", "RestartBackend",
                                      "RestartBackendWithRequest", "StartBackend", "StartBackendWithRequest",
                                      "StopBackend"}));
  auto call = [&](const char* name, base::Json args) { return (*registry.Find(name))(args); };
  // A refused start is not a call error: the status is encoded with state "error".
  auto refused = call("StartBackendWithRequest", base::Json::parse(R"([{"mode":"tunnel","port":"9000"}])"));
  ASSERT_FALSE(refused.err);
  EXPECT_EQ(refused.value["state"], "error");
  EXPECT_EQ(refused.value["message"], kNeedsRedemptionMessage);
  // A numeric port is a decoding error, not a refused start.
  auto badType = call("StartBackendWithRequest", base::Json::parse(R"([{"port":9000}])"));
  EXPECT_TRUE(badType.err);
  EXPECT_TRUE(call("GetBackendLogs", base::Json::array()).value.is_null());
  EXPECT_EQ(call("GetSnapshot", base::Json::array()).value["productVersion"], "v0.2.0");
  // EnsureRuntimeDependencies answers with a snapshot.
  EXPECT_EQ(call("EnsureRuntimeDependencies", base::Json::array()).value["accessMode"], "unconfigured");
}

// ---- Start-up and shut-down around the service --------------------------------

using testsupport::NoShell;
using testsupport::StepLog;

TEST_F(RoadApp, StartUpStartsTheLanServiceUnlessSwitchedOffAndShutDownStopsIt) {
  // The settings file lives under the temporary home, which is shared by all cases.
  const std::string dir = home_.Join("Library/Application Support/LarkSpindle");
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file
    bool starts;
  } cases[] = {
      {"missing settings", nullptr, true},
      {"unreadable settings", "{not json", true},
      {"automatic start off", R"({"autoStartBackend":false,"floatingWidgetEnabled":true})", false},
  };
  // Cases run in order, so "missing settings" runs before any file is written; later cases
  // overwrite the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      ASSERT_FALSE(base::MkdirAll(dir, 0755));
      ASSERT_FALSE(base::WriteFileAtomic(dir + "/desktop-settings.json", c.file));
    }
    // A separate App per case leaves the fixture's app_ to TearDown.
    auto app = NewApp();
    StepLog log;
    app->SetStepObserver(log.Observer());
    app->startup(std::make_shared<NoShell>());
    // Start-up steps in order; the local-service start appears only when the settings allow it,
    // and unreadable settings count as "on".
    std::vector<std::string> want = {"startup: keep shell context", "startup: create process context",
                                     c.starts ? "startup: load settings (automatic start on)"
                                              : "startup: load settings (automatic start off)"};
    if (c.starts) want.push_back("startup: start local service");
    want.push_back("startup: prepare runtime resources");
    EXPECT_EQ(log.Steps(), want);

    auto m = app->backendManager();
    EXPECT_EQ(m->ProcessesStarted(), c.starts ? 1u : 0u);
    if (c.starts) {
      // The "lan" configuration, started under the process context.
      EXPECT_EQ(m->LastStartConfig().listen, "0.0.0.0:8787");
      EXPECT_EQ(m->LastStartConfig().pairing_slot, "beta");
      EXPECT_EQ(m->LastStartConfig().public_base_url,
                "http://" + network::DetectContext().recommended_ip + ":8787");
      // Start-up starts the service without checking its health.
      EXPECT_FALSE(m->LastHealth());  // no health check at start-up
    }
    app->shutdown(nullptr);
    EXPECT_TRUE(WaitUntil([&] { return !app->runtimeManager()->ensureRunning(); }));
    EXPECT_FALSE(m->Status().running);
    EXPECT_TRUE(WaitUntil([&] { return m->ExitsObserved() == m->ProcessesStarted(); }));
    const auto steps = log.Steps();
    // Shutdown stops the tunnels and services in this order, cancelling the process context last.
    EXPECT_EQ(std::vector<std::string>(steps.end() - 5, steps.end()),
              (std::vector<std::string>{"shutdown: stop managed tunnel", "shutdown: stop local service",
                                        "shutdown: stop developer service", "shutdown: stop developer tunnel",
                                        "shutdown: cancel process context"}));
  }
}

TEST_F(RoadApp, ShutDownStopsTheRunningTunnelAndServiceAndEndsTheProcessContext) {
  // Redemption comes before start-up so the tunnel request below can start the tunnel.
  ASSERT_FALSE(app_->RedeemManagedTunnelCode("CODE").err);
  app_->startup(std::make_shared<NoShell>());
  auto processCtx = app_->processContext();
  auto st = app_->StartBackendWithRequest(Req("tunnel"));
  ASSERT_TRUE(app_->tunnelManager()->Status().running) << (st.last_health ? st.last_health->message : "");
  auto svc = OnlyService();
  std::vector<int> cloudflared;
  ASSERT_TRUE(WaitUntil([&] { return !(cloudflared = tunnel_.CloudflaredPids()).empty(); }));
  app_->shutdown(nullptr);
  // Shutdown ends the process context captured before it.
  EXPECT_TRUE(processCtx->Done());
  EXPECT_FALSE(app_->tunnelManager()->Status().running);
  EXPECT_FALSE(app_->backendManager()->Status().running);
  // Both the service and the tunnel-client processes must actually exit.
  EXPECT_TRUE(WaitUntil([&] { return roadtest::ProcessGone(svc.pid) && roadtest::ProcessGone(cloudflared[0]); }));
}

TEST_F(RoadApp, AServiceStartedBeforeStartUpOutlivesTheProcessContextButNotShutDown) {
  const std::string port = std::to_string(roadtest::FreePort());
  (void)app_->StartBackendWithRequest(Req("lan", port));
  auto svc = OnlyService();
  ASSERT_TRUE(WaitUntil([&] { return app_->CheckHealthWithRequest(Req("lan", port)).ok; }));

  auto rt = std::make_shared<NoShell>();
  app_->startup(rt);
  // Start-up's automatic start found the service running and started nothing new.
  EXPECT_EQ(app_->backendManager()->ProcessesStarted(), 1u);  // the automatic start found it running
  // Ending the shell runtime ends the process context.
  rt->End();
  ASSERT_TRUE(app_->processContext()->Done());
  // A kill bound to the process context is sent as it ends; the service
  // still answers a request made after that.
  EXPECT_TRUE(app_->CheckHealthWithRequest(Req("lan", port)).ok);
  EXPECT_EQ(OnlyService().pid, svc.pid);
  EXPECT_TRUE(app_->backendManager()->Status().running);

  // Shutdown still stops it, even though the context has already ended.
  app_->shutdown(rt);
  EXPECT_FALSE(app_->backendManager()->Status().running);
  EXPECT_TRUE(WaitUntil([&] { return roadtest::ProcessGone(svc.pid); }));
}

}  // namespace
}  // namespace larkspindle::desktop
