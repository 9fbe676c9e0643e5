/*
 * Checks NormalizeStartConfig against a temporary home directory, and the JSON forms of the
 * backend records. The first test walks blank, given and home-less inputs through the
 * normalisation. The second pins the key order and which empty members are dropped or kept.
 */
#include "desktop-app/internal/backend/records.h"

#include <gtest/gtest.h>

#include "desktop-app/internal/health/health.h"
#include "internal/base/json.h"
#include "testing/temp_dir.h"

namespace larkspindle::backend {
namespace {

std::string Compact(const base::Json& j) { return base::EncodeJson(j, {.indent = -1, .escape_html = true}); }


TEST(RecordsTest, NormalizeStartConfig) {
  testing::TempHome home;
  // With the config environment variable unset, the default config path is expected under the
  // temporary home.
  auto unset = testing::ScopedEnv::Unset("LARKSPINDLE_CONFIG");
  StartConfig blank;
  // Whitespace-only counts as blank, so the default path replaces it; the pairing slot and widget
  // listen values are only trimmed, never defaulted.
  blank.config_path = "  ";
  blank.pairing_slot = " dev ";
  blank.widget_listen = "\t127.0.0.1:0 ";
  const StartConfig got = NormalizeStartConfig(blank);
  EXPECT_EQ(got.config_path, home.path() + "/.larkspindle/config.json");
  EXPECT_EQ(got.listen, "127.0.0.1:8787");
  EXPECT_EQ(got.public_base_url, "http://127.0.0.1:8787");
  EXPECT_EQ(got.pairing_slot, "dev");
  EXPECT_EQ(got.widget_listen, "127.0.0.1:0");

  // A non-blank path and listen address pass through untouched, surrounding spaces included; only
  // the URL is normalised, here losing its spaces and trailing slashes.
  StartConfig given{" /c.json", "0.0.0.0:9000", " https://x.example.com// ", "", ""};
  const StartConfig kept = NormalizeStartConfig(given);
  EXPECT_EQ(kept.config_path, " /c.json");  // a non-blank path is kept unchanged
  EXPECT_EQ(kept.listen, "0.0.0.0:9000");
  EXPECT_EQ(kept.public_base_url, "https://x.example.com");
  EXPECT_EQ(NormalizeStartConfig(StartConfig{"/c", "0.0.0.0:9000", "", "", ""}).public_base_url, "http://127.0.0.1:9000");

  // With HOME unset as well, no default path can be resolved and the config path is left empty
  // instead of failing.
  auto no_home = testing::ScopedEnv::Unset("HOME");
  EXPECT_EQ(NormalizeStartConfig(StartConfig{}).config_path, "");
}


TEST(RecordsTest, JsonFormsKeepDeclarationOrderAndOmitEmptyMembers) {
  // Empty pairingSlot and widgetListen are dropped because they are marked kOmit; the unmarked
  // configPath, listen and publicBaseUrl stay even as empty strings, as the next case shows.
  EXPECT_EQ(Compact(ToJson(StartConfig{"/c.json", "127.0.0.1:1", "http://127.0.0.1:1", "", ""})),
            R"({"configPath":"/c.json","listen":"127.0.0.1:1","publicBaseUrl":"http://127.0.0.1:1"})");
  EXPECT_EQ(Compact(ToJson(StartConfig{"", "", "", "dev", "127.0.0.1:0"})),
            R"({"configPath":"","listen":"","publicBaseUrl":"","pairingSlot":"dev","widgetListen":"127.0.0.1:0"})");
  EXPECT_EQ(Compact(ToJson(ResolvedBinary{"bin/larkspindle", "/r/bin/larkspindle"})),
            R"({"label":"bin/larkspindle","path":"/r/bin/larkspindle"})");
  // Under Empty::kNull an empty vector encodes as null, not as an empty array.
  EXPECT_EQ(Compact(ToJson(std::vector<LogLine>{}, base::Empty::kNull)), "null");
  EXPECT_EQ(Compact(ToJson(std::vector<LogLine>{{"2026-01-02T03:04:05Z", "a<b"}}, base::Empty::kNull)),
            R"([{"at":"2026-01-02T03:04:05Z","message":"a\u003cb"}])");

  DesktopStatus minimal;
  minimal.state = "missing";
  minimal.message = "m";
  minimal.health_probe_path = "http://127.0.0.1:8787/healthz";
  // With everything else empty only the unmarked members remain, and running=false and
  // recentLogCount=0 are still written.
  EXPECT_EQ(Compact(ToJson(minimal)),
            R"({"state":"missing","message":"m","resolvedBinary":"","binarySource":"","running":false,)"
            R"("recentLogCount":0,"healthProbePath":"http://127.0.0.1:8787/healthz"})");

  DesktopStatus full = minimal;
  full.state = "running";
  full.resolved_binary = "bin/larkspindle";
  full.binary_source = "build/bin/larkspindle";
  full.friendly_error = "f";
  full.running = true;
  full.started_at = "2026-01-02T03:04:05Z";
  full.recent_log_count = 3;
  full.config_path_label = "~/c.json";
  full.configured_listen = "127.0.0.1:1";
  full.configured_public_base_url = "http://127.0.0.1:1";
  full.configured_pairing_slot = "beta";
  full.configured_widget_listen = "127.0.0.1:0";
  full.widget_endpoint = "http://127.0.0.1:5";
  auto health = std::make_shared<health::HealthStatus>();
  health->ok = true;
  health->message = "HTTP 200";
  full.last_health = health;
  const base::Json j = ToJson(full);
  std::vector<std::string> keys;
  // Keys follow declaration order; stoppedByUser is absent because its false value counts as empty
  // under its kOmit marking.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "message", "resolvedBinary", "binarySource", "friendlyError",
                                            "running", "startedAt", "recentLogCount", "healthProbePath",
                                            "configPathLabel", "configuredListen", "configuredPublicBaseUrl",
                                            "configuredPairingSlot", "configuredWidgetListen", "widgetEndpoint",
                                            "lastHealth"}));
  // The shared health record is embedded with its own JSON form.
  EXPECT_EQ(j["lastHealth"], ToJson(*health));
}

}  // namespace
}  // namespace larkspindle::backend
