// The real larkspindle-desktop with a temporary HOME whose runtime directory
// holds the scripted adb and a watch package: the install wizard's calls
// over the page's WebSocket.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/text.h"
#include "testing/adb_server_fake.h"
#include "testing/fake_adb.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

// Drives the whole wizard over the page's socket: status before anything, pairing and connecting,
// a device listing, an install, and a refused remote configuration, then a clean exit on SIGTERM.
TEST(InstallerProgram, PairsConnectsListsAndInstallsThroughThePage) {
  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  // The returned path is the one the status must report as apk.path and the one adb install must
  // receive.
  const std::string apk = home.WriteFile(
      ".local/share/larkspindle/runtime/watch-apk/"
      "larkspindle-watch-release.apk",
      "APK");
  testing::FakeAdb adb(testing::FakeAdb::RuntimePath(home.path()));
  // Each On scripts what one adb subcommand prints; the recorded calls are read back below through
  // CallsOf.
  adb.On("pair", {.out = "Successfully paired to 192.168.1.9:37153 [guid=adb-R3CT-x]\n"});
  adb.On("connect", {.out = "connected to 192.168.1.9:40221\n"});
  // Going by the checks below, the first status, taken before any connect, lists no device, while
  // the status after pairing lists this line, so this listing depends on connect having run.
  adb.On("devices",
         {.out = "List of devices attached\n192.168.1.9:40221 device product:rubyfish model:Pixel_Watch_2 "
                 "device:rubyfish transport_id:4\n\n"},
         "connect");
  adb.On("install", {.out = "Performing Streamed Install\nSuccess\n"});

  // No SDK and no adb on its PATH: only the fake can answer.
  childtest::DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"},
                                   .env = {{"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", ""}}});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
  const auto session = shell::testclient::Launch(port, url);
  ASSERT_FALSE(session.empty());
  shell::testclient::Page page;
  // 101 is the HTTP Switching Protocols status of an accepted WebSocket upgrade; the Origin names
  // the same loopback port.
  ASSERT_EQ(page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)), 101);
  page.PageLoaded();
  int next = 0;
  // Each call sends a fresh id and reads until the reply carrying that id, skipping other messages
  // the page receives; a discarded message ends the wait, so a failed read returns instead of
  // looping.
  auto call = [&](const std::string& method, base::Json args = base::Json::array()) {
    const int id = ++next;
    page.Call(id, method, std::move(args));
    while (true) {
      base::Json msg = page.Receive();
      if (msg.is_discarded() || (msg.contains("id") && msg["id"] == id)) return msg;
    }
  };

  base::Json st = call("GetInstallerStatus")["result"];
  EXPECT_EQ(st["adb"]["available"], true) << st.dump();
  EXPECT_EQ(st["devices"], base::Json::array());
  EXPECT_EQ(st["phase"], "idle");

  // The pairing code carries surrounding spaces, so the checks below show it is trimmed before it
  // reaches adb.
  st = call("RunADBPairing", base::Json::array({{{"pairIP", "192.168.1.9"},
                                                 {"pairPort", "37153"},
                                                 {"pairingCode", " 482913 "},
                                                 {"connectIP", "192.168.1.9"},
                                                 {"connectPort", "40221"},
                                                 {"selectedSerial", ""}}}))["result"];
  EXPECT_EQ(st["phase"], "done") << st.dump();
  EXPECT_EQ(st["message"], "ADB 连接已完成");
  EXPECT_EQ(st["selectedSerial"], "192.168.1.9:40221");
  EXPECT_EQ(st["selectedPort"], 40221);
  auto pairs = adb.CallsOf("pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].args, (std::vector<std::string>{"pair", "192.168.1.9:37153"}));
  // The code reaches adb on standard input with a newline, never on the command line, and the
  // returned status must not contain it either.
  EXPECT_EQ(pairs[0].stdin_text, "482913\n");
  EXPECT_EQ(st.dump().find("482913"), std::string::npos);
  EXPECT_EQ(adb.CallsOf("connect").at(0).args, (std::vector<std::string>{"connect", "192.168.1.9:40221"}));

  st = call("GetInstallerStatus")["result"];
  ASSERT_EQ(st["devices"].size(), 1u) << st.dump();
  EXPECT_EQ(st["devices"][0]["serial"], "192.168.1.9:40221");
  // The model "Pixel_Watch_2" has its underscores turned into spaces, and "watch" in it marks the
  // device as a watch.
  EXPECT_EQ(st["devices"][0]["displayName"], "Pixel Watch 2");
  EXPECT_EQ(st["devices"][0]["isWatch"], true);
  EXPECT_EQ(st["apk"]["path"], apk);
  EXPECT_EQ(st["apk"]["label"], "cached watch release APK");
  EXPECT_TRUE(st["runtime"].contains("resources")) << st.dump();

  st = call("InstallWatchApp", base::Json::array({"192.168.1.9:40221"}))["result"];
  EXPECT_EQ(st["phase"], "done") << st.dump();
  EXPECT_EQ(st["message"], "手表 APK 安装完成");
  EXPECT_EQ(adb.CallsOf("install").at(0).args,
            (std::vector<std::string>{"-s", "192.168.1.9:40221", "install", "-r", apk}));

  // The remote configuration refuses a blank base before anything is sent.
  base::Json refused = call(
      "SubmitRemoteWatchBootstrap",
      base::Json::array({{{"bootstrapCode", "W1"}, {"environment", "beta"}, {"apiBase", " "}, {"tunnelCode", ""}}}));
  // A refused request comes back with an "error" key instead of a "result".
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  page.Close();

  // Signal and Wait return an error value; false means none, and the program must then exit with
  // code 0.
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
}

// adb starts its server when none answers, and the server outlives it: the
// program ends the one its own runs started as it quits, never one that was
// already running.
TEST(InstallerProgram, QuitEndsTheAdbServerItsRunsStartedAndNoOther) {
  // Runs once without a server before the program and once with one the test started itself; the
  // expectations differ only at the end.
  for (const bool already_running : {false, true}) {
    SCOPED_TRACE(already_running ? "a server was already running" : "no server before the program");
    testing::TempDir home;
    home.WriteFile(".config/larkspindle/desktop-settings.json",
                   R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
    testing::ServerStartingAdb adb(testing::FakeAdb::RuntimePath(home.path()));
    // The program and its adb runs are pointed at this free port through ANDROID_ADB_SERVER_PORT,
    // so the check below sees only this test's server.
    const int adb_port = testing::UnusedLoopbackPort();
    if (already_running) ASSERT_TRUE(adb.StartServer(adb_port));

    childtest::DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"},
                                     .env = {{"ANDROID_HOME", ""},
                                             {"ANDROID_SDK_ROOT", ""},
                                             {"ANDROID_ADB_SERVER_PORT", std::to_string(adb_port)}}});
    ASSERT_FALSE(p.start_err_) << p.start_err_.message();
    const std::string url = p.WaitLaunchURL();
    ASSERT_FALSE(url.empty()) << p.ErrText();
    const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto session = shell::testclient::Launch(port, url);
    shell::testclient::Page page;
    ASSERT_EQ(page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)), 101);
    // The status request makes the program run adb, which, in the first round, is what starts the
    // server.
    page.Call(1, "GetInstallerStatus", base::Json::array());
    base::Json reply;
    do {
      reply = page.Receive();
    } while (!reply.is_discarded() && !(reply.contains("id") && reply["id"] == 1));
    EXPECT_EQ(reply["result"]["devices"], base::Json::array()) << reply.dump();
    // After the status, a server answers in both rounds, whoever started it.
    EXPECT_TRUE(testing::LoopbackPortAnswers(adb_port));
    page.Close();

    ASSERT_FALSE(p.proc_->Signal(SIGTERM));
    EXPECT_FALSE(p.proc_->Wait());
    EXPECT_EQ(p.proc_->exit_code(), 0);
    const auto runs = adb.Runs();
    // Whether any recorded adb run was "kill-server".
    const bool killed = std::find(runs.begin(), runs.end(), "kill-server") != runs.end();
    if (already_running) {
      EXPECT_TRUE(testing::LoopbackPortAnswers(adb_port));
      EXPECT_FALSE(killed);
    } else {
      // Shut-down has waited for "kill-server", and that for the server.
      EXPECT_FALSE(testing::LoopbackPortAnswers(adb_port));
      EXPECT_TRUE(killed);
    }
  }
}

}  // namespace
}  // namespace larkspindle::desktop
