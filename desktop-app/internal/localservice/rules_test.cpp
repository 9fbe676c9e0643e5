// The rules of the regular local service that keep no state.

#include "desktop-app/internal/localservice/rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "desktop-app/internal/localservice/request.h"
#include "desktop-app/internal/localservice/snapshot.h"
#include "desktop-app/internal/shell/registry.h"
#include "internal/base/record.h"
#include "testing/temp_dir.h"

namespace larkspindle::localservice {
namespace {

// Only the listen address and public base URL are set, and every other field keeps its default, so
// each assertion sees only what the rule under test adds or changes.
backend::StartConfig Cfg(std::string listen, std::string public_base_url) {
  backend::StartConfig c;
  c.listen = std::move(listen);
  c.public_base_url = std::move(public_base_url);
  return c;
}

// Builds a plan the way a request would: the health endpoint is derived from the mode and
// configuration given. refused stays empty and starter stays kUser.
StartPlan PlanOf(network::Mode mode, backend::StartConfig cfg) {
  StartPlan p;
  p.mode = mode;
  p.config = std::move(cfg);
  p.health_endpoint = HealthEndpointFor(mode, p.config);
  return p;
}

// Loopback means a lower-case "localhost" or a loopback IP literal, after surrounding spaces are
// trimmed. "LOCALHOST" is not accepted, and neither is a host without a port, because the text
// cannot be split.
TEST(Rules, ListenAddressesAndURLs) {
  struct Loop {
    const char* listen;
    bool loopback;
  } loops[] = {
      {"127.0.0.1:8787", true}, {" 127.9.9.9:1 ", true}, {"localhost:8787", true}, {"[::1]:8787", true},
      {"LOCALHOST:8787", false}, {"0.0.0.0:8787", false}, {"192.168.1.5:8787", false},
      {"example.com:8787", false}, {"127.0.0.1", false}, {"", false},
  };
  // The listen text is printed with a failing row, so the table row can be found.
  for (const auto& c : loops) EXPECT_EQ(IsLoopbackListen(c.listen), c.loopback) << c.listen;

  // Brackets around an IPv6 host are removed before the port is taken. An empty port after the
  // colon gives none, the same as text with no colon at all.
  EXPECT_EQ(PortOf("127.0.0.1:8788"), "8788");
  EXPECT_EQ(PortOf("[::1]:9000"), "9000");
  EXPECT_EQ(PortOf("127.0.0.1:"), std::nullopt);
  EXPECT_EQ(PortOf("nohost"), std::nullopt);

  // A port is added where the URL had none, and the path is kept without its trailing slash. With
  // an empty port the URL is only trimmed of spaces and all trailing slashes. Empty, non-URL and
  // relative text comes back unchanged.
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
  for (const auto& c : rewrites) EXPECT_EQ(RewriteURLPort(c.url, c.port), c.want) << c.url;

  // http follows the listen port; https never changes.
  EXPECT_EQ(RewriteConfiguredPublicBaseURL("http://10.0.2.2:8787/", "127.0.0.1:8790"), "http://10.0.2.2:8790");
  // An https base URL keeps its own port 8443, even though the listen address says 8790.
  EXPECT_EQ(RewriteConfiguredPublicBaseURL("https://w.example:8443/", "127.0.0.1:8790"), "https://w.example:8443");
  // A listen address that has no port leaves the base URL as it is.
  EXPECT_EQ(RewriteConfiguredPublicBaseURL("http://10.0.2.2:8787", "nohost"), "http://10.0.2.2:8787");
  // A blank base URL becomes empty rather than being rewritten.
  EXPECT_EQ(RewriteConfiguredPublicBaseURL("  ", "127.0.0.1:1"), "");
}

TEST(Rules, RuntimeStartConfigurationKeepsOrMovesTheLoopbackAddress) {
  // The normalised configuration's config_path lies under the home directory, so a temporary home
  // makes the expected path known.
  testing::TempHome home;
  backend::DesktopStatus stopped;
  backend::DesktopStatus running;
  running.running = true;
  running.configured_listen = "127.0.0.1:8790";
  // A "lan" service on every address: it holds the loopback port as well.
  backend::DesktopStatus lan = running;
  lan.configured_listen = "0.0.0.0:8787";
  backend::DesktopStatus lan_v6 = running;
  lan_v6.configured_listen = "[::]:8789";
  backend::DesktopStatus lan_stopped = lan;
  lan_stopped.running = false;
  // A trial listen that finds 8787 to 8790 taken, 8790 by our own service
  // (or 8787 by our "lan" one), and may not listen on 9100 at all.
  auto trial = [](const std::string& address) -> base::Error {
    for (const char* taken : {"127.0.0.1:8787", "127.0.0.1:8788", "127.0.0.1:8789", "127.0.0.1:8790"}) {
      if (address == taken) return base::Error::New("listen tcp " + address + ": bind: address already in use");
    }
    // This failure is "permission denied" rather than "in use". The last case shows that the
    // wanted address is then kept.
    if (address == "127.0.0.1:9100") return base::Error::New("listen tcp " + address + ": bind: permission denied");
    return {};
  };
  struct Case {
    const char* name;
    const backend::DesktopStatus* status;
    const char* listen;
    const char* want;
  } cases[] = {
      {"taken ports are passed over", &stopped, "127.0.0.1:8787", "127.0.0.1:8791"},
      {"the running service keeps its address for the default port", &running, "127.0.0.1:8787", "127.0.0.1:8790"},
      {"and for its own address", &running, "127.0.0.1:8790", "127.0.0.1:8790"},
      {"its port counts as free when moving", &running, "127.0.0.1:8788", "127.0.0.1:8790"},
      {"another free port is taken as it is", &running, "127.0.0.1:9000", "127.0.0.1:9000"},
      {"a LAN address is never moved", &running, "0.0.0.0:8787", "0.0.0.0:8787"},
      {"the port our LAN service holds counts as free", &lan, "127.0.0.1:8787", "127.0.0.1:8787"},
      {"on every IPv6 address too", &lan_v6, "127.0.0.1:8787", "127.0.0.1:8789"},
      {"once it has stopped the holder is another", &lan_stopped, "127.0.0.1:8787", "127.0.0.1:8791"},
      {"a failed search keeps the wanted address", &stopped, "127.0.0.1:9100", "127.0.0.1:9100"},
  };
  // Traced: the stopped service wanting 8787 finds 8787 to 8790 in use and gets 8791. The running
  // service at 8790 wanting 8788 finds 8788 and 8789 in use, then takes 8790 as its own. The IPv6
  // "lan" service at 8789 is likewise reached at 8789.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "8787" is the default port, so a running service wanting 8787 keeps its own loopback
    // address. The http base URL starts on 8787 and must follow whatever port is chosen.
    auto cfg = ResolveRuntimeStartConfig(*c.status, "8787", Cfg(c.listen, "http://10.0.2.2:8787"), trial);
    EXPECT_EQ(cfg.listen, c.want);
    // The normalised configuration, the http base URL following the port.
    EXPECT_EQ(cfg.config_path, home.path() + "/.larkspindle/config.json");
    EXPECT_EQ(cfg.public_base_url, "http://10.0.2.2:" + *PortOf(c.want));
  }
}

TEST(Rules, HealthEndpointsAndPublicURLVerdicts) {
  const auto lan = PlanOf(network::Mode::kLan, Cfg("0.0.0.0:8790", "http://192.168.1.5:8790"));
  EXPECT_EQ(lan.health_endpoint, "http://127.0.0.1:8790/healthz");
  // An empty listen address falls back to port 8787.
  EXPECT_EQ(HealthEndpointFor(network::Mode::kLan, Cfg("", "")), "http://127.0.0.1:8787/healthz");
  const auto pub = PlanOf(network::Mode::kPublicURL, Cfg("127.0.0.1:8787", "https://w.example/"));
  // The base URL's trailing slash is dropped before /healthz is appended.
  EXPECT_EQ(pub.health_endpoint, "https://w.example/healthz");
  // A blank base URL leaves "managed-beta" with no endpoint at all.
  EXPECT_EQ(HealthEndpointFor(network::Mode::kManagedBeta, Cfg("127.0.0.1:8787", " ")), "");

  // An answer that passes every public-URL check: ok, HTTP 200, build information and a configured
  // listen address. Each case below changes one part of it.
  health::HealthStatus service;
  service.ok = true;
  service.http_code = 200;
  service.build.version = "1.2.3";
  service.config.listen = "127.0.0.1:8787";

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
      // A blank failure without a code is "unreachable" before anything else.
      {"failed, no code, blank", [](auto& h) { h.ok = false, h.http_code = 0, h.message = ""; }, false,
       "无法访问自定义公网 URL 的 /healthz"},
      {"failed, no code, message kept", [](auto& h) { h.ok = false, h.http_code = 0, h.message = "m"; }, false, "m"},
      {"verified", [](auto&) {}, true, "已验证自定义公网 URL 的 /healthz，并确认目标为 LarkSpindle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health::HealthStatus h = service;
    // A foreign endpoint, to show that ConstrainHealth always replaces it with the plan's own.
    h.endpoint = "https://elsewhere/healthz";
    c.change(h);
    // The verdicts are checked in this order: no answer, then not the service (no build, or a
    // blank listen address), then no-auth, which wins even when ok. A failure shows its HTTP code,
    // and without a code it keeps its message unless that is blank.
    auto got = ConstrainHealth(pub, h);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.endpoint, "https://w.example/healthz");
  }
  // Outside "public-url" only the endpoint changes.
  health::HealthStatus bare;
  bare.message = "kept";
  // "lan" plan: the message passes through untouched, and only the endpoint becomes the plan's.
  auto got = ConstrainHealth(lan, bare);
  EXPECT_EQ(got.message, "kept");
  EXPECT_EQ(got.endpoint, "http://127.0.0.1:8790/healthz");
}

TEST(Rules, RefusedStatusAndWaitingThatEndsAtOnce) {
  // The temporary home makes the config path label come out as "~/.larkspindle/config.json".
  testing::TempHome home;
  backend::StartConfig refused_cfg = Cfg("127.0.0.1:8787", "https://example.com");
  // The pairing slot and widget address are set only to show that the refused status leaves them
  // out.
  refused_cfg.pairing_slot = "beta";
  refused_cfg.widget_listen = "127.0.0.1:0";
  // The configuration is normalised first, as a real plan's would be, so the status carries a
  // config path.
  const auto plan = PlanOf(network::Mode::kPublicURL, backend::NormalizeStartConfig(refused_cfg));
  auto st = RefusedStatus(plan, "bad");
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.message, "bad");
  EXPECT_EQ(st.friendly_error, "bad");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.config_path_label, "~/.larkspindle/config.json");
  EXPECT_EQ(st.configured_listen, "127.0.0.1:8787");
  EXPECT_EQ(st.health_probe_path, "https://example.com/healthz");
  // The refused status always carries a health record; here it is empty apart from the endpoint.
  ASSERT_TRUE(st.last_health);
  EXPECT_FALSE(st.last_health->ok);
  // The record carries no build information: the public-URL rules replace the message.
  EXPECT_EQ(st.last_health->message, "自定义公网 URL 的 /healthz 不是 LarkSpindle 响应，请检查反向代理目标是否正确");
  EXPECT_EQ(st.last_health->endpoint, "https://example.com/healthz");
  base::Json j = backend::ToJson(st);
  // With no start time, "startedAt" is omitted from the JSON, and the log count is encoded as 0.
  EXPECT_FALSE(j.contains("startedAt"));
  EXPECT_EQ(j["recentLogCount"], 0);
  // Only the configured listen address and public base URL are carried; no
  // binary, pairing slot, widget address or start time.
  ASSERT_TRUE(j.contains("lastHealth"));
  // lastHealth is removed so that the remaining fields can be compared as one exact single-line
  // text, key order included.
  j.erase("lastHealth");
  EXPECT_EQ(base::EncodeJson(j, {.indent = -1}),
            R"({"state":"error","message":"bad","resolvedBinary":"","binarySource":"","friendlyError":"bad",)"
            R"("running":false,"recentLogCount":0,"healthProbePath":"https://example.com/healthz",)"
            R"("configPathLabel":"~/.larkspindle/config.json","configuredListen":"127.0.0.1:8787",)"
            R"("configuredPublicBaseUrl":"https://example.com"})");

  // Counts the calls, to prove that a zero limit makes none.
  int checks = 0;
  auto never = [&checks](const base::ContextPtr&, const backend::StartConfig&) {
    ++checks;
    return health::HealthStatus{};
  };
  // With a zero limit no try is made, and the result is an empty HealthStatus.
  auto zero = WaitForHealth(never, plan.config, std::chrono::nanoseconds(0), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(1));
  EXPECT_EQ(zero, health::HealthStatus{});
  EXPECT_EQ(checks, 0);
}

// Each try has a context of its own, ended once the try returns; the first
// healthy answer ends the wait, and one that never comes gives the last answer.
TEST(Rules, WaitingRetriesUntilHealthyOrTheDeadline) {
  const backend::StartConfig cfg = Cfg("127.0.0.1:8787", "");
  // 1 is healthy at the first try and 3 at the third, while 0 means no try is ever healthy.
  for (const int healthy_at : {1, 3, 0}) {
    SCOPED_TRACE(healthy_at);
    std::vector<base::ContextPtr> tries;
    auto check = [&](const base::ContextPtr& ctx, const backend::StartConfig& c) {
      EXPECT_EQ(c.listen, cfg.listen);
      EXPECT_FALSE(ctx->Done());
      EXPECT_TRUE(ctx->Deadline().has_value());
      tries.push_back(ctx);
      health::HealthStatus h;
      // Only the try whose number equals healthy_at is healthy, so for 0 none is.
      h.ok = static_cast<int>(tries.size()) == healthy_at;
      h.message = "try " + std::to_string(tries.size());
      return h;
    };
    // Without a healthy answer the loop runs until the deadline.
    const auto limit = healthy_at == 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(30))
                                       : std::chrono::nanoseconds(std::chrono::minutes(10));
    const health::HealthStatus got =
        WaitForHealth(check, cfg, limit, std::chrono::minutes(1), std::chrono::milliseconds(1));
    ASSERT_FALSE(tries.empty());
    EXPECT_EQ(got.message, "try " + std::to_string(tries.size()));
    if (healthy_at > 0) {
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(tries.size(), static_cast<size_t>(healthy_at));
    } else {
      EXPECT_FALSE(got.ok);
      // At 1 ms intervals a 30 ms limit must allow more than one try.
      EXPECT_GT(tries.size(), 1u);
    }
    // Every try's context is done once the wait returns, and no context is used twice.
    for (size_t i = 0; i < tries.size(); ++i) {
      EXPECT_TRUE(tries[i]->Done()) << "try " << i + 1;
      for (size_t j = 0; j < i; ++j) EXPECT_NE(tries[i], tries[j]);
    }
  }
}

TEST(Rules, VersionLabel) {
  EXPECT_EQ(VersionLabel("0.2.0"), "v0.2.0");
  // A leading "v" is kept as it is, and "dev-7" gets no "v" because it starts with "dev".
  EXPECT_EQ(VersionLabel("v1.0"), "v1.0");
  EXPECT_EQ(VersionLabel("dev-7"), "dev-7");
}

TEST(Rules, RequestRecordsReadTheUIKeys) {
  // The page sends camelCase keys. The unknown "extra" key is ignored rather than refused.
  auto args = base::ParseJson(R"({"mode":"public","selectedIP":"10.0.0.2","port":"9000",
    "customURL":"https://w.example","tunnelCode":"C","deviceName":"Watch","publicBaseURL":"http://10.0.2.2:8787",
    "endpoints":[{"id":"lan","label":"L","url":"http://x","priority":2}],"extra":1})");
  ASSERT_FALSE(args.err);
  BackendRequest r;
  // FromJson returns an empty error on success.
  ASSERT_FALSE(base::FromJson(args.value, r));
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
  // A request without endpoints leaves the key out of its JSON.
  EXPECT_FALSE(ToJson(BackendRequest{}).contains("endpoints"));

  BackendRequest ignored;
  // A type mismatch fails with a message naming the record, the field path and the wanted type, as
  // in the nested endpoints.priority case below.
  EXPECT_EQ(base::FromJson(base::ParseJson(R"({"mode":1})").value, ignored).message(),
            "json: cannot unmarshal number into Go struct field BackendRequest.mode of type string");
  EXPECT_EQ(base::FromJson(base::ParseJson(R"({"endpoints":[{"priority":"x"}]})").value, ignored).message(),
            "json: cannot unmarshal string into Go struct field BootstrapEndpointRequest.endpoints.priority of type "
            "int64");
}

}  // namespace
}  // namespace larkspindle::localservice
