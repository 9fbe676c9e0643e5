/*
 * Checks the network helpers with gtest. Most DetectContext tests inject interface lists through
 * ListOf, so ranking, filtering, deduplication, labels and the loopback fallback can be traced
 * exactly. One test runs the real enumeration and checks only the result's shape. Table tests
 * cover the scores and private ranges, the JSON field order, port and listen normalisation, LAN
 * base URLs, mode texts, and the order in which ValidatePublicURL applies its rules and the
 * messages it gives.
 */
#include "desktop-app/internal/network/network.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace larkspindle::network {
namespace {

using base::Result;

// An up, non-loopback interface with no address error, so it passes the interface-level filters.
SystemInterface Up(std::string name, std::vector<std::string> addresses) {
  SystemInterface s;
  s.name = std::move(name);
  s.up = true;
  s.addresses = std::move(addresses);
  return s;
}

// The lambda holds its own copy of the list and returns it on every call.
InterfaceLister ListOf(std::vector<SystemInterface> list) {
  return [list]() -> Result<std::vector<SystemInterface>> { return list; };
}

// "name ip label *" per option; * marks the recommended one.
std::vector<std::string> Describe(const Context& ctx) {
  std::vector<std::string> out;
  for (const auto& o : ctx.interfaces) {
    // The recommended option gets a trailing " *".
    out.push_back(o.name + " " + o.ip + " " + o.label + (o.recommended ? " *" : ""));
  }
  return out;
}

void ExpectFallback(const Context& ctx) {
  // ASSERT stops the test before indexing an empty vector.
  ASSERT_EQ(ctx.interfaces.size(), 1u);
  EXPECT_EQ(ctx.interfaces[0], (InterfaceOption{"loopback", "本机回环 (127.0.0.1)", "127.0.0.1", true}));
  EXPECT_EQ(ctx.recommended_ip, "127.0.0.1");
  EXPECT_EQ(ctx.recommended_tag, "本机回环 (127.0.0.1)");
}

TEST(DetectContextTest, RanksFromInjectedInterfaces) {
  struct Case {
    std::string name;
    std::vector<SystemInterface> interfaces;
    std::vector<std::string> want;
  };
  // A down interface whose private en address would otherwise rank high.
  SystemInterface down = Up("en2", {"192.168.9.9"});
  down.up = false;
  SystemInterface lo = Up("lo0", {"10.9.9.9"});
  lo.loopback = true;
  SystemInterface unreadable = Up("en3", {"192.168.7.7"});
  // Any address error skips the interface, whatever its message.
  unreadable.addresses_err = base::Error::New("route ip+net: no such network interface");

  const Case cases[] = {
      {"en0 private 192.168 beats en5 on 10/8",
       {Up("en5", {"10.1.2.3"}), Up("en0", {"192.168.1.20"})},
       {"en0 192.168.1.20 Wi-Fi (en0) — 192.168.1.20 *", "en5 10.1.2.3 Wi-Fi (en5) — 10.1.2.3"}},
      {"labels by prefix, public address ranks below private",
       {Up("eth0", {"203.0.113.9"}), Up("wlan1", {"172.31.0.4"}), Up("bond0", {"172.16.0.2"}),
        Up("en0", {"203.0.113.5"})},
       {"wlan1 172.31.0.4 WLAN (wlan1) — 172.31.0.4 *", "bond0 172.16.0.2 bond0 — 172.16.0.2",
        "en0 203.0.113.5 Wi-Fi (en0) — 203.0.113.5", "eth0 203.0.113.9 Ethernet (eth0) — 203.0.113.9"}},
      {"equal score ordered by address text, then by name",
       {Up("en1", {"10.0.0.9", "10.0.0.10"}), Up("bond1", {"10.0.0.1"}), Up("bond0", {"10.0.0.2"})},
       {"en1 10.0.0.10 Wi-Fi (en1) — 10.0.0.10 *", "en1 10.0.0.9 Wi-Fi (en1) — 10.0.0.9",
        "bond0 10.0.0.2 bond0 — 10.0.0.2", "bond1 10.0.0.1 bond1 — 10.0.0.1"}},
      {"same name and address reported twice is listed once",
       {Up("en1", {"10.0.0.5", "10.0.0.5/24"}), Up("en1", {"10.0.0.5"})},
       {"en1 10.0.0.5 Wi-Fi (en1) — 10.0.0.5 *"}},
      {"upper-case EN0 is kept but gets neither Wi-Fi label nor bonus",
       {Up("EN0", {"10.0.0.1"}), Up("en7", {"10.0.0.2"})},
       {"en7 10.0.0.2 Wi-Fi (en7) — 10.0.0.2 *", "EN0 10.0.0.1 EN0 — 10.0.0.1"}},
      {"addresses without IPv4 form, loopback, link-local and unspecified are skipped; mapped IPv6 kept",
       {Up("en1", {"fe80::1", "2001:db8::1", "127.0.0.2", "169.254.3.4", "0.0.0.0", "::ffff:10.2.3.4", "junk"})},
       {"en1 10.2.3.4 Wi-Fi (en1) — 10.2.3.4 *"}},
      {"only 169.254/16 is link-local",
       {Up("en1", {"169.255.0.1", "169.254.255.255", "169.253.9.9"})},
       {"en1 169.253.9.9 Wi-Fi (en1) — 169.253.9.9 *", "en1 169.255.0.1 Wi-Fi (en1) — 169.255.0.1"}},
      {"down, loopback-flagged and unreadable interfaces are skipped",
       {down, lo, unreadable, Up("ppp0", {"100.64.0.1"})},
       {"ppp0 100.64.0.1 ppp0 — 100.64.0.1 *"}},
      {"skip markers apply to the trimmed lower-cased name",
       {Up("docker0", {"172.17.0.1"}), Up("br-1a2b", {"172.18.0.1"}), Up("VBoxNet0", {"192.168.56.1"}),
        Up("vmnet8", {"192.168.8.1"}), Up("Tailscale0", {"100.100.1.1"}), Up("zerotier1", {"10.147.0.1"}),
        Up("llw0", {"10.5.5.5"}), Up("anpi0", {"10.6.6.6"}), Up("  ", {"10.7.7.7"}), Up("", {"10.8.8.8"}),
        Up(" en4 ", {"10.3.3.3"})},
       {" en4  10.3.3.3  en4  — 10.3.3.3 *"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx = DetectContextFrom(ListOf(c.interfaces));
    EXPECT_EQ(Describe(ctx), c.want);
    // ASSERT guards the index on the next lines.
    ASSERT_FALSE(ctx.interfaces.empty());
    EXPECT_EQ(ctx.recommended_ip, ctx.interfaces[0].ip);
    EXPECT_EQ(ctx.recommended_tag, ctx.interfaces[0].label);
  }
}

TEST(DetectContextTest, LoopbackFallback) {
  SystemInterface lo = Up("lo0", {"127.0.0.1", "::1"});
  lo.loopback = true;
  // A Mac whose only up interfaces are loopback and virtual ones.
  ExpectFallback(DetectContextFrom(ListOf({lo, Up("utun3", {"10.20.0.2"}), Up("awdl0", {"fe80::99"}),
                                           Up("bridge100", {"192.168.64.1"})})));
  ExpectFallback(DetectContextFrom(ListOf({})));
  // A lister error falls back just as an empty list does.
  ExpectFallback(DetectContextFrom(
      []() -> Result<std::vector<SystemInterface>> { return base::Error::New("route ip+net: netlinkrib"); }));
}

TEST(DetectContextTest, ScoresAndPrivateRanges) {
  struct Case {
    std::string name, ip;
    int score;
  } const cases[] = {
      {"en0", "192.168.1.20", 255}, {"en1", "10.0.0.5", 200},      {"bond0", "172.16.0.2", 180},
      {"en0", "203.0.113.5", 160},  {"wlan0", "172.31.255.1", 240}, {"en01", "172.32.0.1", 160},
      {"eth0", "192.168.0.1", 195}, {"EN0", "10.0.0.1", 180},       {"x", "172.15.0.1", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ScoreInterface(c.name, c.ip), c.score) << c.name << " " << c.ip;
  }
}

// The result depends on the machine, so only the invariants are checked.
TEST(DetectContextTest, RealEnumerationNeverEmpty) {
  // Whatever this machine has, the answer is well formed.
  const Context ctx = DetectContext();
  ASSERT_FALSE(ctx.interfaces.empty());
  EXPECT_TRUE(ctx.interfaces[0].recommended);
  for (size_t i = 1; i < ctx.interfaces.size(); i++) EXPECT_FALSE(ctx.interfaces[i].recommended);
  EXPECT_EQ(ctx.recommended_ip, ctx.interfaces[0].ip);
  for (const auto& o : ctx.interfaces) {
    if (o.name == "loopback") continue;
    EXPECT_FALSE(o.ip.starts_with("127.")) << o.name;
  }
}

TEST(ContextJsonTest, DeclarationOrder) {
  const Context ctx = DetectContextFrom(ListOf({Up("en0", {"192.168.1.20"})}));
  // Keys follow the order given in JsonFields, and the expected text is compact with the dash left
  // unescaped.
  EXPECT_EQ(base::EncodeJson(ToJson(ctx), {.indent = -1, .escape_html = false}),
            R"({"interfaces":[{"name":"en0","label":"Wi-Fi (en0) — 192.168.1.20","ip":"192.168.1.20",)"
            R"("recommended":true}],"recommendedIp":"192.168.1.20","recommendedTag":"Wi-Fi (en0) — 192.168.1.20"})");
}

TEST(NormalizePortTest, Table) {
  // Trimming removes tabs and newlines too. A sign is accepted, while hex, an inner space or an
  // overflowing number fall back.
  const std::pair<std::string, std::string> cases[] = {
      {"8787", "8787"}, {" 9000 ", "9000"}, {"\t0\n", "0"},    {"-5", "-5"},    {"+80", "+80"},
      {"99999", "99999"}, {"", "8787"},     {"   ", "8787"},   {"80a", "8787"}, {"abc", "8787"},
      {"8 0", "8787"},  {"0x50", "8787"},   {"99999999999999999999", "8787"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePort(in), want) << "'" << in << "'";
}

TEST(BuildListenTest, Table) {
  struct Case {
    std::string host, port;
    bool bind_all;
    std::string want;
  } const cases[] = {
      {"::1", "8787", false, "[::1]:8787"},
      {"", "8787", false, "127.0.0.1:8787"},
      {"  ", " 9000 ", false, "127.0.0.1:9000"},
      {"192.168.1.20", "x", false, "192.168.1.20:8787"},
      {" myhost ", "80", false, " myhost :80"},
      {"::1", "8787", true, "0.0.0.0:8787"},
      {"10.0.0.1", "bad", true, "0.0.0.0:8787"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildListen(c.host, c.port, c.bind_all), c.want) << "'" << c.host << "' '" << c.port << "'";
  }
}

TEST(BuildLANBaseURLTest, Table) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"192.168.1.20", "8787", "http://192.168.1.20:8787"},
      {"", "", "http://127.0.0.1:8787"},
      {"fe80::1", "18787", "http://[fe80::1]:18787"},
      {"10.0.0.2", " 80x", "http://10.0.0.2:8787"},
  };
  for (const auto& [addr, port, want] : cases) EXPECT_EQ(BuildLANBaseURL(addr, port), want);
}

TEST(NormalizeModeTest, Table) {
  // Matching is case-sensitive after trimming: "Public" and "TUNNEL" become lan.
  const std::pair<std::string, std::string> cases[] = {
      {"public", "public-url"}, {"public-url", "public-url"},   {" tunnel ", "managed-beta"},
      {"managed-beta", "managed-beta"}, {"lan", "lan"},           {"Public", "lan"},
      {"", "lan"},              {"TUNNEL", "lan"},              {"anything", "lan"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ModeText(NormalizeMode(in)), want) << "'" << in << "'";
}

TEST(ValidatePublicURLTest, Table) {
  const std::string kEmpty = "请填写自定义公网 URL";
  const std::string kFormat = "自定义公网 URL 格式不合法";
  const std::string kScheme = "自定义公网 URL 只支持 http 或 https";
  const std::string kHttpsOnly = "自定义公网 URL 仅支持 https；局域网调试请改用局域网模式";
  const std::string kHost = "自定义公网 URL 缺少主机名";
  const std::string kQuery = "自定义公网 URL 不能携带 query 或 fragment";
  struct Case {
    std::string raw;
    bool https;
    std::string want;  // the URL, or the error text when err is set
    bool err;
  } const cases[] = {
      {"example.org/api/", false, "https://example.org/api", false},
      {"example.org/api/", true, "https://example.org/api", false},
      {"  https://watch.example.com///  ", true, "https://watch.example.com", false},
      {"HTTPS://Host.Example:8443/a/b//", true, "https://Host.Example:8443/a/b", false},
      {"https://user:pw@h.example/x/", true, "https://user:pw@h.example/x", false},
      {"http://h.example/", false, "http://h.example", false},
      {"http://h.example/", true, kHttpsOnly, true},
      {"   ", false, kEmpty, true},
      {"", true, kEmpty, true},
      {"ftp://h.example/", false, kScheme, true},
      {"ftp://h.example/", true, kScheme, true},
      {"https://", false, kHost, true},
      {"https:///path", false, kHost, true},
      {"https://h.example/?a=1", false, kQuery, true},
      {"h.example/p#frag", false, kQuery, true},
      {"https://h.example/p?", false, kQuery, true},
      {"https://h.example:port/", false, kFormat, true},
      {"https://bad host/", false, kFormat, true},
      {"://h.example", false, kFormat, true},
      // The scheme rule comes before the HTTPS rule, the host rule before the query rule.
      {"ws://h.example/?a", true, kScheme, true},
      {"http://?a=1", true, kHttpsOnly, true},
      {"https://?a=1", true, kHost, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.raw + "' https=" + std::to_string(c.https));
    auto res = ValidatePublicURL(c.raw, c.https);
    if (c.err) {
      EXPECT_EQ(res.err.message(), c.want);
      EXPECT_EQ(res.value, "");
    } else {
      EXPECT_FALSE(res.err) << res.err.message();
      EXPECT_EQ(res.value, c.want);
    }
  }
}

TEST(NormalizePublicURLTest, LenientWithPlaceholder) {
  EXPECT_EQ(NormalizePublicURL("http://h.example/api/"), "http://h.example/api");
  EXPECT_EQ(NormalizePublicURL(" example.org "), "https://example.org");
  // Each of these fails one validation rule and gets the placeholder.
  for (const char* bad : {"", "ftp://h", "https://h/?q", "https://"}) {
    EXPECT_EQ(NormalizePublicURL(bad), kPlaceholderPublicURL) << bad;
  }
  EXPECT_TRUE(ValidatePublicURL(kPlaceholderPublicURL, true).ok());
}

}  // namespace
}  // namespace larkspindle::network
