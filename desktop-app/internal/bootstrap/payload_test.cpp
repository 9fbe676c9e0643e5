/*
 * Checks the bootstrap builders against fixed inputs: token shape and fingerprint, endpoint
 * normalisation and resolution, the exact JSON inside the link, query order and encoding, pair
 * URLs, both payload builders and the JSON form of the page records. FixedSources pins the random
 * bytes, and some tests also pin the clock through Sources.now, so links and fingerprints can be
 * compared whole. Every test builds its own inputs and shares no state with the others.
 */
#include "desktop-app/internal/bootstrap/payload.h"

#include <gtest/gtest.h>

#include "desktop-app/internal/network/network.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pairing/pairing.h"

namespace larkspindle::bootstrap {
namespace {

// A fixed token source: 32 bytes of 0xAB give the token below.
Sources FixedSources() {
  Sources s;
  // Returns whatever length is asked for. GenerateDeviceToken asks for 32, so every token from
  // these sources equals kFixedToken.
  s.random_bytes = [](std::size_t n) { return base::Result<std::string>(std::string(n, '\xAB')); };
  return s;
}
// The same encoding GenerateDeviceToken applies, computed here so tests can compare links and pair
// URLs exactly.
const std::string kFixedToken = base::Base64UrlEncode(std::string(32, '\xAB'));

// Only the public base URL varies. The payload functions shown read no other field of the
// configuration.
backend::StartConfig LanConfig(std::string public_base_url) {
  return backend::StartConfig{.config_path = "/x/config.json",
                              .listen = "0.0.0.0:8787",
                              .public_base_url = std::move(public_base_url),
                              .pairing_slot = "beta"};
}

// The query parameters of a link, decoded.
base::UrlValues QueryOf(const std::string& link) {
  auto parsed = base::ParseUrl(link);
  // EXPECT rather than ASSERT, so a link that fails to parse is reported and the caller's checks
  // still run on the empty query.
  EXPECT_TRUE(parsed.ok()) << link;
  return base::Query(parsed.value);
}

// Uses the real random source. Tokens must be 43 characters from the base64url alphabet, accepted
// by pairing::IsUsableToken, and their fingerprint must match the first 8 characters of
// pairing::HashToken.
TEST(BootstrapTokenTest, FreshTokensAreLongUnpaddedAndFingerprintedLikeTheirStoredHash) {
  auto a = GenerateDeviceToken();
  auto b = GenerateDeviceToken();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Two 256-bit draws colliding is not a realistic outcome, so equal values mean the source is not
  // random.
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(a.value.size(), 43u);
  for (char c : a.value) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << a.value;
  }
  EXPECT_TRUE(pairing::IsUsableToken(a.value));
  EXPECT_EQ(FingerprintToken(a.value), pairing::HashToken(a.value).substr(0, 8));
  // The fingerprint hashes the token as given, blanks included.
  EXPECT_NE(FingerprintToken(" " + a.value), FingerprintToken(a.value));
}

TEST(BootstrapTokenTest, AFailingRandomSourceFailsThePayloadWithoutItsCause) {
  Sources broken;
  broken.random_bytes = [](std::size_t) {
    return base::Result<std::string>(base::Error::New("getrandom: no entropy"));
  };
  // The entries are empty and the fallback is valid here. Since the token is drawn before anything
  // else, the fixed message comes back and the source's own text does not.
  auto regular = BuildBootstrapPayload(LanConfig("http://192.168.1.20:8787"), "w", {}, broken);
  EXPECT_EQ(regular.err.message(), "生成设备 token 失败");
  auto dev = BuildDevBootstrapPayload(DevBootstrapRequest{.base_url = "http://10.0.2.2:18787"}, broken);
  EXPECT_EQ(dev.err.message(), "生成设备 token 失败");
}

TEST(BootstrapEndpointsTest, NormalizationTable) {
  struct Case {
    std::string name;
    std::vector<Endpoint> in;
    std::string fallback;
    std::vector<Endpoint> want;
    std::string err;
  };
  // Fallback blanks and slashes are trimmed, given priorities are replaced by positions, and
  // "/relative" passes. A blank field in the second entry fails the list even though the first
  // entry is fine. In the last case the invalid second entry is reported before the fully blank
  // third, which shows that checking stops at the first failure.
  const Case cases[] = {
      {"no entries: one primary of the fallback",
       {},
       " http://192.168.1.20:8787/ ",
       {{"primary", "默认地址", "http://192.168.1.20:8787", 0}},
       ""},
      {"no entries and no fallback", {}, "  ", {}, "至少需要一个可写入的入口"},
      {"priorities become positions, order kept",
       {{" lan ", " 局域网 ", " http://192.168.1.20:8787/// ", 5}, {"public", "公网", "https://x.example/", 2}},
       "",
       {{"lan", "局域网", "http://192.168.1.20:8787", 0}, {"public", "公网", "https://x.example", 1}},
       ""},
      {"an absolute path is a request target", {{"p", "path", "/relative", 9}}, "", {{"p", "path", "/relative", 0}}, ""},
      {"a blank id", {{"lan", "a", "http://a", 0}, {" ", "b", "http://b", 1}}, "", {}, "入口配置不完整"},
      {"a blank label", {{"lan", "\t", "http://a", 0}}, "", {}, "入口配置不完整"},
      {"a blank url", {{"lan", "a", "  ", 0}}, "", {}, "入口配置不完整"},
      {"no scheme, starting with a digit", {{"lan", "a", "192.168.1.20:8787", 0}}, "", {}, "入口地址非法"},
      {"a relative path", {{"lan", "a", "watch/api", 0}}, "", {}, "入口地址非法"},
      {"the first bad entry ends the list",
       {{"lan", "a", "http://a", 0}, {"b", "b", "8787/x", 1}, {"", "", "", 2}},
       "",
       {},
       "入口地址非法"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBootstrapEndpoints(c.in, c.fallback);
    // On success err.message() is "", which matches the cases' empty err.
    EXPECT_EQ(got.err.message(), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(got.value, c.want) << c.name;
    } else {
      // A failed normalisation must not return the entries checked before the failure.
      EXPECT_TRUE(got.value.empty()) << c.name;
    }
  }
}

TEST(BootstrapEndpointsTest, ResolutionFillsLanPublicAndTunnelEntries) {
  localservice::BackendRequest req;
  req.custom_url = "watch.example.com/api/";
  // " lan " matches after trimming but keeps its spaces and priority 7 in the output. "LAN"
  // differs only by case and stays unchanged.
  req.endpoints = {{" lan ", "局域网", "http://typed-by-user:1", 7},
                   {"public", "公网", "https://kept.example", 0},
                   {"managedTunnel", "托管隧道", "https://old-tunnel.example", 0},
                   {"other", "x", "http://other", 0},
                   {"LAN", "case matters", "http://kept-too", 0}};
  const auto cfg = LanConfig("http://192.168.1.20:8787");
  auto got = ResolveBootstrapEndpoints(req, cfg, " https://t.example.net/ ");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].url, "http://192.168.1.20:8787");
  EXPECT_EQ(got[0].id, " lan ");  // fields other than the URL pass as received
  EXPECT_EQ(got[0].priority, 7);
  // The custom URL has no scheme; after normalisation it has https and no trailing slash.
  EXPECT_EQ(got[1].url, "https://watch.example.com/api");
  // The tunnel URL arrives with blanks and a trailing slash, and both are removed.
  EXPECT_EQ(got[2].url, "https://t.example.net");
  EXPECT_EQ(got[3].url, "http://other");
  EXPECT_EQ(got[4].url, "http://kept-too");

  // An invalid custom URL gives the placeholder; no custom URL and no tunnel keep theirs.
  req.custom_url = "ftp://nope";
  // NormalizePublicURL turns a rejected custom URL into its placeholder rather than keeping the
  // old URL.
  EXPECT_EQ(ResolveBootstrapEndpoints(req, cfg, "")[1].url, network::kPlaceholderPublicURL);
  req.custom_url = " ";
  // A blank custom URL and a tunnel URL of only spaces both leave those entries' URLs as they
  // were.
  auto kept = ResolveBootstrapEndpoints(req, cfg, "  ");
  EXPECT_EQ(kept[1].url, "https://kept.example");
  EXPECT_EQ(kept[2].url, "https://old-tunnel.example");
  // No entries stay none.
  EXPECT_TRUE(ResolveBootstrapEndpoints(localservice::BackendRequest{}, cfg, "https://t").empty());
}

TEST(BootstrapLinkTest, EndpointsDecodeToTheExactJsonText) {
  // Labels and URLs carry <, >, & and quotes to show they are JSON-escaped inside the base64url
  // text while the non-ASCII text passes unescaped.
  const std::vector<Endpoint> entries = {{"lan", "局域网 <家>", "http://192.168.1.20:8787/a?x=1&y=2", 0},
                                         {"public", "公网 & \"引号\"", "https://x.example/>", 1}};
  auto link = BuildBootstrapURI(entries, kFixedToken, "My Watch");
  ASSERT_TRUE(link.ok()) << link.err.message();
  auto decoded = base::Base64UrlDecode(QueryOf(link.value).Get("endpoints"));
  ASSERT_TRUE(decoded.ok());
  // The fields appear in the order id, label, url, priority.
  EXPECT_EQ(decoded.value,
            "[{\"id\":\"lan\",\"label\":\"局域网 \\u003c家\\u003e\",\"url\":\"http://192.168.1.20:8787/a?x=1\\u0026y=2\","
            "\"priority\":0},{\"id\":\"public\",\"label\":\"公网 \\u0026 \\\"引号\\\"\",\"url\":\"https://x.example/"
            "\\u003e\",\"priority\":1}]");
  // Unpadded base64url means the encoded value holds no "=" that the query would have to escape.
  EXPECT_EQ(QueryOf(link.value).Get("endpoints").find('='), std::string::npos);
}

TEST(BootstrapLinkTest, QueryOrderEncodingAndDeviceName) {
  const std::vector<Endpoint> one = {{"primary", "默认地址", "http://h:1", 0}};
  auto named = BuildBootstrapURI(one, kFixedToken, "My Watch");
  ASSERT_TRUE(named.ok());
  // The keys come out in sorted order (deviceName, deviceToken, endpoints, source), and the space
  // in the name is encoded as "+".
  EXPECT_TRUE(base::HasPrefix(named.value, "larkspindle://bootstrap?deviceName=My+Watch&deviceToken=" + kFixedToken +
                                               "&endpoints="))
      << named.value;
  EXPECT_TRUE(base::HasSuffix(named.value, "&source=desktop-bootstrap")) << named.value;

  // A blank name is left out of the link; a name with blanks around is kept as given.
  auto blank = BuildBootstrapURI(one, kFixedToken, "  ");
  EXPECT_TRUE(base::HasPrefix(blank.value, "larkspindle://bootstrap?deviceToken=")) << blank.value;
  auto padded = BuildDevBootstrapURI(one, kFixedToken, " w ");
  // The link builder keeps a padded name as given. Trimming happens only in the payload builders,
  // through DeviceNameOrDefault.
  EXPECT_TRUE(base::HasPrefix(padded.value, "larkspindle://dev-bootstrap?deviceName=+w+&deviceToken=")) << padded.value;
  EXPECT_TRUE(base::HasSuffix(padded.value, "&source=desktop-dev"));

  EXPECT_EQ(ExtractTokenFromBootstrap(named.value), kFixedToken);
  // A link that parses but has no deviceToken gives "".
  EXPECT_EQ(ExtractTokenFromBootstrap("larkspindle://bootstrap?source=x"), "");
  EXPECT_EQ(ExtractTokenFromBootstrap("%zz://bad link"), "");
  // A link that does not parse gives nothing, even with a token in its query.
  EXPECT_EQ(ExtractTokenFromBootstrap("larkspindle://boot strap?deviceToken=" + kFixedToken), "");
}

TEST(BootstrapLinkTest, PairURLTable) {
  struct Case {
    std::string base, name, want;
  };
  const Case cases[] = {
      {"http://192.168.1.20:8787", "My Watch", "http://192.168.1.20:8787/pair?deviceName=My+Watch&deviceToken=T"},
      {"http://192.168.1.20:8787///", "My Watch", "http://192.168.1.20:8787/pair?deviceName=My+Watch&deviceToken=T"},
      {"https://x.example/api/", " ", "https://x.example/api/pair?deviceToken=T"},
      {"https://x.example", "表 & <1>", "https://x.example/pair?deviceName=%E8%A1%A8+%26+%3C1%3E&deviceToken=T"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildPairURL(c.base, "T", c.name), c.want) << c.base;
}

TEST(BootstrapPayloadTest, RegularPayloadFromTheStartConfiguration) {
  Sources s = FixedSources();
  s.now = [] { return std::chrono::system_clock::from_time_t(1767225600); };  // 2026-01-01T00:00:00Z
  // With no entries and a blank name, the configured URL becomes the one "primary" entry and the
  // name becomes "watch".
  auto p = BuildBootstrapPayload(LanConfig("http://192.168.1.20:8787/"), "  ", {}, s);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value.api_base, "http://192.168.1.20:8787");
  EXPECT_EQ(p.value.device_name, "watch");
  EXPECT_TRUE(base::HasPrefix(p.value.bootstrap_uri,
                              "larkspindle://bootstrap?deviceName=watch&deviceToken=" + kFixedToken + "&endpoints="));
  EXPECT_EQ(p.value.pair_url, "http://192.168.1.20:8787/pair?deviceName=watch&deviceToken=" + kFixedToken);
  EXPECT_EQ(p.value.adb_command,
            "adb shell am start -a android.intent.action.VIEW -d \"" + p.value.bootstrap_uri + "\"");
  EXPECT_TRUE(base::HasSuffix(p.value.adb_command, p.value.bootstrap_uri + "\""));
  EXPECT_EQ(p.value.token_fingerprint, pairing::HashToken(kFixedToken).substr(0, 8));
  // The clock is pinned, so created_at must be that instant's local RFC 3339 text.
  EXPECT_EQ(p.value.created_at, base::FormatRFC3339Local(s.now()));

  // The encoded entries must decode to JSON whose keys keep their declared order and whose
  // priority is a number, not a string.
  auto entries = base::ParseJson(base::Base64UrlDecode(QueryOf(p.value.bootstrap_uri).Get("endpoints")).value);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries.value[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "url", "priority"}));
  EXPECT_EQ(entries.value[0]["id"], "primary");
  EXPECT_EQ(entries.value[0]["url"], "http://192.168.1.20:8787");
  EXPECT_TRUE(entries.value[0]["priority"].is_number());

  // The first entry gives the API base; an entry failure is the payload's.
  auto two = BuildBootstrapPayload(LanConfig("http://fallback:1"), "My Watch",
                                   {{"public", "公网", "https://x.example/base//", 3}, {"lan", "局域网", "http://l:2", 1}}, s);
  ASSERT_TRUE(two.ok());
  // The first entry (public) supplies the API base, and both trailing slashes of "base//" are
  // removed.
  EXPECT_EQ(two.value.api_base, "https://x.example/base");
  EXPECT_EQ(two.value.pair_url, "https://x.example/base/pair?deviceName=My+Watch&deviceToken=" + kFixedToken);
  auto bad = BuildBootstrapPayload(LanConfig("http://fallback:1"), "w", {{"lan", "x", "192.168.1.20:8787", 0}}, s);
  // The normalisation message passes through BuildBootstrapPayload unchanged.
  EXPECT_EQ(bad.err.message(), "入口地址非法");
  // An empty configured URL with no entries leaves nothing to fall back on.
  EXPECT_EQ(BuildBootstrapPayload(LanConfig(""), "w", {}, s).err.message(), "至少需要一个可写入的入口");
}

TEST(BootstrapPayloadTest, DeveloperPayloadHasOneDevPrimaryEntry) {
  // Both the base URL and the name arrive padded, and both are trimmed in the payload. The
  // non-ASCII name is percent-encoded as UTF-8 in the link and the pair URL.
  auto p = BuildDevBootstrapPayload(DevBootstrapRequest{.base_url = " http://10.0.2.2:18787/ ", .device_name = " 表 "},
                                    FixedSources());
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value.api_base, "http://10.0.2.2:18787");
  EXPECT_EQ(p.value.device_name, "表");
  EXPECT_TRUE(base::HasPrefix(p.value.bootstrap_uri, "larkspindle://dev-bootstrap?deviceName=%E8%A1%A8&deviceToken="));
  auto entries = base::Base64UrlDecode(QueryOf(p.value.bootstrap_uri).Get("endpoints"));
  // The priority is 0 although the dev entry never sets it.
  EXPECT_EQ(entries.value, R"([{"id":"dev-primary","label":"开发环境","url":"http://10.0.2.2:18787","priority":0}])");
  EXPECT_EQ(QueryOf(p.value.bootstrap_uri).Get("source"), "desktop-dev");
  EXPECT_EQ(p.value.pair_url, "http://10.0.2.2:18787/pair?deviceName=%E8%A1%A8&deviceToken=" + kFixedToken);

  // The base URL's own validation message comes back unchanged.
  auto bad = BuildDevBootstrapPayload(DevBootstrapRequest{.base_url = "http://h/?q=1"}, FixedSources());
  EXPECT_EQ(bad.err.message(), network::ValidatePublicURL("http://h/?q=1", false).err.message());
  EXPECT_FALSE(bad.err.message().empty());
}

// The records as the page reads and sends them: keys, their order, and which
// are left out when empty.
TEST(BootstrapRecordsTest, PageRecordsKeepTheirKeysOrderAndBlanks) {
  // Every field is filled, so the compact JSON shows each camelCase key in declared order.
  const BootstrapPayload payload{.api_base = "http://h:1",
                                 .pair_url = "http://h:1/pair?deviceToken=T",
                                 .bootstrap_uri = "larkspindle://bootstrap?deviceToken=T",
                                 .adb_command = "adb shell",
                                 .device_name = "watch",
                                 .token_fingerprint = "0123abcd",
                                 .created_at = "2026-01-01T08:00:00+08:00"};
  EXPECT_EQ(base::EncodeJson(base::ToJson(payload), {.indent = -1}),
            R"({"apiBase":"http://h:1","pairUrl":"http://h:1/pair?deviceToken=T",)"
            R"("bootstrapUri":"larkspindle://bootstrap?deviceToken=T","adbCommand":"adb shell","deviceName":"watch",)"
            R"("tokenFingerprint":"0123abcd","createdAt":"2026-01-01T08:00:00+08:00"})");
  // A failed delivery's payload keeps every key, empty.
  const std::string empty_payload =
      R"({"apiBase":"","pairUrl":"","bootstrapUri":"","adbCommand":"","deviceName":"","tokenFingerprint":"",)"
      R"("createdAt":""})";
  // An empty payload keeps all seven keys with empty strings and omits none.
  EXPECT_EQ(base::EncodeJson(base::ToJson(BootstrapPayload{}), {.indent = -1}), empty_payload);
  // The apply result lists installer before payload, and an empty payload inside it encodes the
  // same as empty_payload.
  const base::Json applied = base::ToJson(BootstrapApplyResult{});
  std::vector<std::string> keys;
  for (auto it = applied.begin(); it != applied.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installer", "payload"}));
  EXPECT_TRUE(applied["installer"].is_object());
  EXPECT_EQ(base::EncodeJson(applied["payload"], {.indent = -1}), empty_payload);

  // The developer request: base URL and name always, the rest only when set.
  EXPECT_EQ(base::EncodeJson(base::ToJson(DevBootstrapRequest{}), {.indent = -1}), R"({"baseURL":"","deviceName":""})");
  // With mode, repo path, host alias and tunnel flag set, those keys follow baseURL and deviceName
  // in this order.
  const DevBootstrapRequest full{.base_url = "http://10.0.2.2:18787",
                                 .device_name = "w",
                                 .mode = "workspace",
                                 .repo_path = "/src/app",
                                 .host_alias = "10.0.2.2",
                                 .managed_tunnel_enabled = true};
  EXPECT_EQ(base::EncodeJson(base::ToJson(full), {.indent = -1}),
            R"({"baseURL":"http://10.0.2.2:18787","deviceName":"w","mode":"workspace","repoPath":"/src/app",)"
            R"("hostAlias":"10.0.2.2","managedTunnelEnabled":true})");
  // What the page sends reads back field by field.
  DevBootstrapRequest read;
  // In the input, mode comes last, which shows that reading does not depend on key order.
  // FromJson's result must be falsy on success, and the ASSERT stops the test otherwise.
  ASSERT_FALSE(base::FromJson(base::ParseJson(R"({"baseURL":"http://10.0.2.2:18787","deviceName":"w",)"
                                              R"("repoPath":"/src/app","hostAlias":"10.0.2.2",)"
                                              R"("managedTunnelEnabled":true,"mode":"workspace"})")
                                  .value,
                              read));
  // Equality covers every field, so a key that fails to read shows up here.
  EXPECT_EQ(read, full);
}

}  // namespace
}  // namespace larkspindle::bootstrap
