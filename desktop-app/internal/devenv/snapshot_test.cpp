#include "desktop-app/internal/devenv/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/devenv/workspace.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::devenv {
namespace {

// Each row gives a page request and the full Config expected from DeveloperConfigFromRequest with
// repo_root "/root".
TEST(Conversions, RequestToConfiguration) {
  struct Case {
    const char* name;
    DeveloperEnvironmentRequest req;
    Config want;
  };
  // The rows cover: defaults alone; a blank base URL built from a padded alias; an IPv6 alias that
  // needs brackets; and given values that are trimmed, with trailing slashes removed.
  const Case cases[] = {
      {"defaults",
       {.enabled = true},
       {.enabled = true, .mode = "workspace", .repo_path = "/root", .base_url = "http://10.0.2.2:18787",
        .device_name = "watch", .host_alias = "10.0.2.2"}},
      {"alias names the host of a blank base URL",
       {.mode = "external", .base_url = " ", .host_alias = " 192.168.1.5 "},
       {.mode = "workspace", .repo_path = "/root", .base_url = "http://192.168.1.5:18787", .device_name = "watch",
        .host_alias = "192.168.1.5"}},
      {"IPv6 alias",
       {.host_alias = "fd00::1"},
       {.mode = "workspace", .repo_path = "/root", .base_url = "http://[fd00::1]:18787", .device_name = "watch",
        .host_alias = "fd00::1"}},
      {"given values kept, trailing slashes dropped",
       {.enabled = true, .repo_path = " /src/app ", .base_url = " http://localhost:19000/// ", .device_name = " w ",
        .managed_tunnel_enabled = true},
       {.enabled = true, .mode = "workspace", .repo_path = "/src/app", .base_url = "http://localhost:19000",
        .device_name = "w", .managed_tunnel_enabled = true, .host_alias = "10.0.2.2"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure message, so a failing row can be found in the table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeveloperConfigFromRequest(c.req, "/root"), c.want);
  }
}

TEST(Conversions, SettingsAndRequests) {
  // An enabled preference with a checkout, URL and tunnel set, and blank mode, device and alias.
  const settings::DeveloperEnvironmentSettings saved{.enabled = true, .repo_path = "/src/app",
                                                     .base_url = "http://h:1", .managed_tunnel_enabled = true};
  // Saved preferences fill a snapshot request's blanks and enable it.
  EXPECT_EQ(SnapshotRequestWithSavedPreferences({.enabled = false, .repo_path = " ", .device_name = "mine"}, saved),
            (DeveloperEnvironmentRequest{.enabled = true, .repo_path = "/src/app", .base_url = "http://h:1",
                                         .device_name = "mine", .managed_tunnel_enabled = true}));
  // A disabled copy of the same preference must leave even a whitespace field unchanged.
  settings::DeveloperEnvironmentSettings off = saved;
  off.enabled = false;
  EXPECT_EQ(SnapshotRequestWithSavedPreferences({.repo_path = " "}, off), (DeveloperEnvironmentRequest{.repo_path = " "}));

  // Empty settings produce a request made entirely of defaults, plus the enabled argument.
  EXPECT_EQ(DeveloperRequestFromSettings({}, true, "/root"),
            (DeveloperEnvironmentRequest{.enabled = true, .mode = "workspace", .repo_path = "/root",
                                         .base_url = "http://10.0.2.2:18787", .device_name = "watch",
                                         .host_alias = "10.0.2.2"}));
  // The request is enabled, but the enabled argument is false, so false wins. The URL's trailing
  // slash is dropped on the way through the Config.
  EXPECT_EQ(DeveloperSettingsFromRequest({.enabled = true, .base_url = "http://h:2/"}, false, "/root"),
            (settings::DeveloperEnvironmentSettings{.enabled = false, .mode = "workspace", .repo_path = "/root",
                                                    .base_url = "http://h:2", .device_name = "watch",
                                                    .host_alias = "10.0.2.2"}));

  // The status has a blank nested config, so the rebuilt request must fall back to the top-level
  // resolved path, URL, alias and tunnel flag.
  Status status;
  status.resolved_repo_path = "/resolved";
  status.base_url = "http://status:3";
  status.host_alias = "10.0.3.2";
  status.managed_tunnel_enabled = true;
  EXPECT_EQ(DeveloperRequestFromStatus(false, status, "/root"),
            (DeveloperEnvironmentRequest{.enabled = false, .mode = "workspace", .repo_path = "/resolved",
                                         .base_url = "http://status:3", .device_name = "watch",
                                         .host_alias = "10.0.3.2", .managed_tunnel_enabled = true}));
}

TEST(Conversions, DeveloperLoopbackListen) {
  EXPECT_EQ(LoopbackListenForBaseURL("http://10.0.2.2:19000/"), "127.0.0.1:19000");
  EXPECT_EQ(LoopbackListenForBaseURL("https://dev.example.test"), "127.0.0.1:18787");
  EXPECT_EQ(LoopbackListenForBaseURL("  "), "127.0.0.1:18787");
  EXPECT_EQ(LoopbackListenForBaseURL("http://bad host:1"), "127.0.0.1:18787");
}

TEST(Conversions, TunnelIsWantedOnlyForARunningOrHealthyWorkspace) {
  // The capitalised "Workspace" checks that mode is matched regardless of case.
  const Config wanted{.enabled = true, .mode = "Workspace", .managed_tunnel_enabled = true};
  Status running;
  running.running = true;
  Status healthy;
  healthy.last_health = Health{.ok = true};
  Status down;
  // A probe that is present but not ok, with running false, must not bring up the tunnel.
  down.last_health = Health{.ok = false};
  EXPECT_TRUE(ShouldEnsureDeveloperTunnel(wanted, running));
  EXPECT_TRUE(ShouldEnsureDeveloperTunnel(wanted, healthy));
  EXPECT_FALSE(ShouldEnsureDeveloperTunnel(wanted, down));
  Config unwanted = wanted;
  unwanted.managed_tunnel_enabled = false;
  EXPECT_FALSE(ShouldEnsureDeveloperTunnel(unwanted, running));
  Config disabled = wanted;
  disabled.enabled = false;
  EXPECT_FALSE(ShouldEnsureDeveloperTunnel(disabled, running));
}

TEST(Conversions, MergedLogKeepsTheNewestLinesByTime) {
  // Turns a count of seconds into a timestamp in one fixed format, so the timestamps compare in
  // order as strings. For example, 74 gives minute 01 and second 14.
  auto at = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-05-01T10:%02d:%02d+08:00", i / 60, i % 60);
    return std::string(buf);
  };
  std::vector<LogLine> env;
  // 150 environment lines, two seconds apart, at seconds 0 to 298.
  for (int i = 0; i < 150; ++i) env.push_back({at(i * 2), "env " + std::to_string(i)});
  std::vector<tunnel::LogLine> tun;
  for (int i = 0; i < 10; ++i) tun.push_back({at(i * 30 + 1), i == 3 ? "   " : " tunnel " + std::to_string(i) + " "});
  // Shares second 298 with env 149, which tests that the stable sort keeps the environment line
  // first.
  tun.push_back({at(298), "same time as env 149"});
  auto merged = CombineDeveloperLogs(env, tun, 120);
  ASSERT_EQ(merged.size(), 120u);
  EXPECT_EQ(merged.back().message, "same time as env 149");
  EXPECT_EQ(merged[merged.size() - 2].message, "env 149");
  // Every neighbouring pair must be in non-decreasing time order.
  for (size_t i = 1; i < merged.size(); ++i) EXPECT_LE(merged[i - 1].at, merged[i].at);
  int tunnel_lines = 0;
  for (const auto& l : merged) {
    EXPECT_FALSE(l.message.empty());
    // rfind at position 0 is a prefix test. It matches only because the leading space was trimmed
    // from the tunnel messages.
    if (l.message.rfind("tunnel ", 0) == 0) ++tunnel_lines;
  }
  // 159 lines without the blank one: the newest 120 begin with env 37 (1:14), so
  // tunnel lines 4 to 9 remain, trimmed.
  EXPECT_EQ(merged.front(), (LogLine{at(74), "env 37"}));
  EXPECT_EQ(tunnel_lines, 6);
  // A tunnel line says where it comes from; an environment line says nothing.
  EXPECT_TRUE(std::find(merged.begin(), merged.end(), LogLine{at(121), "tunnel 4", "tunnel"}) != merged.end());
  EXPECT_EQ(merged.front().source, "");
  // A set source is written, and an empty one is omitted from the encoded line.
  EXPECT_EQ(base::EncodeJson(base::ToJson(LogLine{"t", "m", "tunnel"}), {.indent = -1}),
            R"({"at":"t","message":"m","source":"tunnel"})");
  EXPECT_EQ(base::EncodeJson(base::ToJson(LogLine{"t", "m"}), {.indent = -1}), R"({"at":"t","message":"m"})");
}

// The developer form as the page sends it: every key always present, each
// read into its own field.
TEST(PageRecords, TheDeveloperRequestReadsEveryKeyOfThePage) {
  // No field of the request is marked for omission, so even defaults produce every key. The URL
  // key is "baseURL" here.
  EXPECT_EQ(base::EncodeJson(base::ToJson(DeveloperEnvironmentRequest{}), {.indent = -1}),
            R"({"enabled":false,"mode":"","repoPath":"","baseURL":"","deviceName":"","hostAlias":"",)"
            R"("managedTunnelEnabled":false})");
  DeveloperEnvironmentRequest read;
  // FromJson's result tests false when the read succeeds.
  ASSERT_FALSE(base::FromJson(base::ParseJson(R"({"enabled":true,"mode":"external","repoPath":"/src/app",)"
                                              R"("baseURL":"http://10.0.2.2:19000","deviceName":"Pixel",)"
                                              R"("hostAlias":"192.168.1.5","managedTunnelEnabled":true})")
                                  .value,
                              read));
  // mode keeps "external" as read; only the later conversions replace it with the workspace mode.
  EXPECT_EQ(read, (DeveloperEnvironmentRequest{.enabled = true,
                                               .mode = "external",
                                               .repo_path = "/src/app",
                                               .base_url = "http://10.0.2.2:19000",
                                               .device_name = "Pixel",
                                               .host_alias = "192.168.1.5",
                                               .managed_tunnel_enabled = true}));
}

}  // namespace
}  // namespace larkspindle::devenv
