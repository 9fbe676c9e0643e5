// The real larkspindle-desktop in a checkout with a temporary HOME: the
// watch bootstrap's calls over the page's WebSocket against the real service.

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/bootstrap/payload.h"
#include "internal/config/config.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "testing/fake_adb.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using childtest::Session;
using testing::FlagValue;
using testing::WaitUntil;

// Every file under dir with its content.
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : testing::DirEntries(dir)) {
    const std::string path = dir + "/" + name;
    auto text = base::ReadFile(path);
    if (text.ok()) {
      out[name] = text.value;
    } else {
      for (auto& [sub, content] : FilesUnder(path)) out[name + "/" + sub] = content;
    }
  }
  return out;
}

// The page drives three steps in order (preview, delivery, clear), and each later check relies on
// the service the first call started and on the token the delivery made.
TEST(BootstrapProgram, PreviewDeliveryAndClearThroughThePage) {
  testing::TempDir home;
  // With the automatic start off, the only service is the one this test starts, on a port it
  // picked.
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  // A watch paired before.
  const std::string old_hash = pairing::HashToken("tok_" + std::string(40, 'P'));
  // The old hash sits both in the beta pairing and at the top level, so the later checks show that
  // delivery replaces both fields and that clearing removes every tokenHash key.
  home.WriteFile(".larkspindle/config.json",
                 R"({"listen":"127.0.0.1:8787","betaPairing":{"tokenHash":")" + old_hash +
                     R"(","deviceName":"old"},"tokenHash":")" + old_hash + R"("})",
                 0600);
  // The scripted adb where the program looks first, one watch listed.
  const std::string serial = "192.168.1.9:40221";
  testing::FakeAdb adb(testing::FakeAdb::RuntimePath(home.path()));
  adb.On("devices", {.out = std::string(testing::kDevicesHeader) + serial +
                            " device product:rubyfish model:Pixel_Watch_2 device:rubyfish transport_id:4\n\n"});
  // The scripted am answer is a successful start, which is what lets the installer report phase
  // "done" below.
  adb.On("shell-am", {.out = "Starting: Intent { act=android.intent.action.VIEW }\n"});
  testing::Checkout checkout;
  // The empty SDK variables keep any Android SDK of the test machine out of the program's search
  // for adb.
  childtest::DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"},
                                   .env = {{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", "http://127.0.0.1:9"},
                                           {"ANDROID_HOME", ""},
                                           {"ANDROID_SDK_ROOT", ""}},
                                   .dir = checkout.path()});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  Session s;
  ASSERT_TRUE(s.Open(url));

  const std::string port = std::to_string(testing::FreePort());
  const base::Json lan = {{"mode", "lan"},     {"selectedIP", "127.0.0.1"}, {"bindAll", true},
                          {"port", port},      {"customURL", ""},           {"tunnelCode", ""},
                          {"deviceName", "表"}, {"publicBaseURL", ""}};
  base::Json st = s.Call("StartBackendWithRequest", base::Json::array({lan}))["result"];
  ASSERT_EQ(st["running"], true) << st.dump();
  // A running service may not answer yet, so health is polled until ok is true.
  ASSERT_TRUE(WaitUntil([&] {
    return s.Call("CheckHealthWithRequest", base::Json::array({lan}))["result"].value("ok", false);
  }));
  const std::string state_dir = home.Join(".larkspindle");
  // The snapshot is taken before the preview, so the comparison below shows that the preview
  // wrote, removed and changed no file under the state directory.
  const auto files_before = FilesUnder(state_dir);

  // The preview: a payload, and no file changed.
  base::Json preview = s.Call("PrepareWatchBootstrap", base::Json::array({lan}));
  ASSERT_TRUE(preview.contains("result")) << preview.dump();
  EXPECT_EQ(preview["result"]["apiBase"], "http://127.0.0.1:" + port);
  EXPECT_EQ(preview["result"]["deviceName"], "表");
  EXPECT_TRUE(base::HasPrefix(preview["result"].value("bootstrapUri", ""), "larkspindle://bootstrap?deviceName="));
  EXPECT_EQ(FilesUnder(state_dir), files_before);

  // The delivery: the watch gets the link, the service the token's hash.
  const auto first = testing::ServiceChildren(p.proc_->pid());
  ASSERT_EQ(first.size(), 1u);
  base::Json delivered = s.Call("BootstrapWatchOnDevice", base::Json::array({lan, serial}));
  ASSERT_TRUE(delivered.contains("result")) << delivered.dump();
  const base::Json& installer = delivered["result"]["installer"];
  const base::Json& payload = delivered["result"]["payload"];
  EXPECT_EQ(installer["phase"], "done") << installer.dump();
  EXPECT_EQ(installer["selectedSerial"], serial);
  const std::string link = payload.value("bootstrapUri", "");
  // Each shell-am call the fake adb received is recorded with the URI it was given, so this shows
  // that the watch got exactly the payload's link, sent to the listed serial.
  const auto am = adb.CallsOf("shell-am");
  ASSERT_EQ(am.size(), 1u);
  EXPECT_EQ(am[0].uri, link);
  EXPECT_EQ(am[0].args.at(1), serial);
  const std::string token = bootstrap::ExtractTokenFromBootstrap(link);
  ASSERT_EQ(token.size(), 43u) << link;
  EXPECT_TRUE(base::Contains(payload.dump(), token));
  // The token reached the watch's shell on adb's standard input, never on a command line.
  for (const auto& call : adb.Calls()) {
    for (const auto& arg : call.args) EXPECT_FALSE(base::Contains(arg, token)) << arg;
  }
  // The file is reloaded from disk, so the check covers what was saved and not only what the
  // program reports.
  auto cfg = config::Load(state_dir + "/config.json").config;
  ASSERT_TRUE(cfg.beta_pairing.has_value());
  EXPECT_EQ(cfg.beta_pairing->token_hash, pairing::HashToken(token));
  EXPECT_EQ(cfg.token_hash, pairing::HashToken(token));
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(first[0].pid); }));
  // The token went to the watch and back to the page in the payload, and nowhere else.
  EXPECT_FALSE(base::Contains(installer.dump(), token));
  EXPECT_FALSE(base::Contains(s.Call("GetInstallerStatus").dump(), token));
  EXPECT_FALSE(base::Contains(s.Call("GetBackendLogs").dump(), token));
  EXPECT_FALSE(base::Contains(s.Call("GetSnapshot").dump(), token));
  // Only the token's hash may appear on disk; the whole of HOME is walked, including the trace
  // file and the adb call records.
  for (const auto& [name, content] : FilesUnder(home.path())) EXPECT_FALSE(base::Contains(content, token)) << name;
  for (const auto& line : p.Out()) EXPECT_FALSE(base::Contains(line, token)) << line;
  for (const auto& line : p.Err()) EXPECT_FALSE(base::Contains(line, token)) << line;

  // Clearing while the service runs on all addresses: restarted there, healthy.
  const auto before = testing::ServiceChildren(p.proc_->pid());
  ASSERT_EQ(before.size(), 1u);
  base::Json cleared = s.Call("ClearBackendPairing");
  ASSERT_TRUE(cleared.contains("result")) << cleared.dump();
  EXPECT_EQ(cleared["result"]["running"], true);
  EXPECT_EQ(cleared["result"]["lastHealth"]["ok"], true) << cleared.dump();
  EXPECT_EQ(cleared["result"]["configuredListen"], "0.0.0.0:" + port);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(before[0].pid); }));
  auto after = testing::ServiceChildren(p.proc_->pid());
  ASSERT_EQ(after.size(), 1u);
  // The restarted child's own --listen argument is read, not only the status the page reports.
  EXPECT_EQ(FlagValue(after[0].argv, "--listen"), "0.0.0.0:" + port);
  const std::string config_text = base::ReadFile(state_dir + "/config.json").value;
  EXPECT_FALSE(base::Contains(config_text, "tokenHash")) << config_text;
  s.Close();

  // Signal and Wait return an error value, so false means the signal was sent and the program
  // ended without error.
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
}

}  // namespace
}  // namespace larkspindle::desktop
