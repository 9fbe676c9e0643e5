// Desktop self-update against the real program: a copy of it inside an
// application bundle with a fake updater, a loopback release channel and a
// page calling over the shell's WebSocket.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/temp_dir.h"
#include "testing/update_channel.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using shell::testclient::Page;

// Start-up must not run a service of the checkout on the default port.
void NoAutomaticStart(const testing::TempDir& home) {
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false})", 0600);
}

std::string UpdateZip(const testing::TempDir& tmp) {
  const std::string path = tmp.Join("update.zip");
  EXPECT_EQ(runtime::testdata::WriteTestArchive(
                path, "zip",
                {{"LarkSpindle.app/", "", 0755, true},
                 {"LarkSpindle.app/Contents/MacOS/larkspindle-desktop", base::RandomBytes(400 * 1024).value, 0755}}),
            "");
  return base::ReadFile(path).value;
}

// A page connected to the running program.
struct Session {
  explicit Session(const DesktopChild& p) {
    const std::string url = p.WaitLaunchURL();
    if (url.empty()) return;
    port = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto session = shell::testclient::Launch(port, url);
    connected = page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)) == 101;
    page.PageLoaded();
  }
  // The answer to call id, with every event that came before it.
  base::Json Answer(int id, std::vector<base::Json>* events = nullptr) {
    while (true) {
      base::Json msg = page.Receive();
      if (msg.is_discarded()) return msg;
      if (msg.contains("id") && msg["id"] == id) return msg;
      if (events && msg.contains("event")) events->push_back(msg);
    }
  }
  int port = 0;
  bool connected = false;
  Page page;
};

TEST(SelfUpdateProgram, InstallFromABundleHandsOverAndQuits) {
  testing::TempDir home;
  testing::TempDir tmp;
  NoAutomaticStart(home);
  const std::string bundle = tmp.Join("LarkSpindle.app");
  const std::string exe = bundle + "/Contents/MacOS/larkspindle-desktop";
  ASSERT_FALSE(base::MkdirAll(bundle + "/Contents/MacOS", 0755));
  std::filesystem::copy_file(childtest::ProgramPath(), exe);
  const std::string marker = tmp.Join("updater-done");
  const std::string args = tmp.Join("updater-args");
  const std::string go = tmp.Join("updater-go");
  // Records its arguments, outlives the program, and leaves its marker once
  // the test says so (after the program has gone), or after a minute.
  tmp.WriteFile("LarkSpindle.app/Contents/MacOS/larkspindle-updater",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + "\necho updater started\n"
                "i=0; while [ ! -f " + go + " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                "echo done > " + marker + "\n",
                0755);
  testing::UpdateChannel channel;
  const std::string zip = UpdateZip(tmp);
  channel.Publish({.version = "0.2.1", .zip = zip});

  childtest::ChildOptions options{.args = {"--no-browser", "--ui-port", "0"},
                                  .env = {{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", channel.channel_url()}},
                                  .dir = tmp.path()};
  DesktopChild p(home, options, exe);
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  Session s(p);
  ASSERT_TRUE(s.connected) << p.ErrText();

  s.page.Call(1, "InstallDesktopUpdate");
  std::vector<base::Json> events;
  const base::Json answer = s.Answer(1, &events);
  ASSERT_FALSE(answer.is_discarded()) << p.ErrText();
  EXPECT_EQ(answer, base::Json::parse(R"({"id":1,"result":{"phase":"restarting",)"
                                      R"("message":"更新程序已启动，Desktop 将自动重启","version":"0.2.1",)"
                                      R"("artifact":"LarkSpindle-0.2.1.zip"}})"));

  // Every record of the preparation, in order, before the answer.
  const int64_t size = static_cast<int64_t>(zip.size());
  std::vector<std::string> phases;
  int64_t downloaded = 0;
  for (const auto& e : events) {
    ASSERT_EQ(e["event"], "desktop-update-progress") << e.dump();
    const auto& r = e["payload"];
    if (phases.empty() || phases.back() != r["phase"]) phases.push_back(r["phase"]);
    if (r["phase"] == "downloading" && r.contains("downloadedBytes")) {
      EXPECT_GT(r["downloadedBytes"].get<int64_t>(), downloaded);
      downloaded = r["downloadedBytes"];
    }
    EXPECT_EQ(r["totalBytes"], size);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "downloaded", "extracting", "restarting"}));
  EXPECT_EQ(downloaded, size);
  EXPECT_GE(events.size(), static_cast<size_t>(size / (128 * 1024) + 4));

  // The program quits by itself and cleanly, while the updater still waits.
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.proc_->Wait()) << p.ErrText();
  EXPECT_EQ(p.proc_->exit_code(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(400));
  EXPECT_FALSE(base::PathExists(marker)) << "the updater must outlive the program";
  ASSERT_FALSE(base::WriteFile(go, "", 0600));
  ASSERT_TRUE(testing::WaitUntil([&] { return base::PathExists(marker); }));

  const std::string root = home.Join(".local/share/larkspindle/runtime/self-update");
  const std::vector<std::string> got_args = base::Split(base::TrimRight(testing::ReadAll(args), "\n"), "\n");
  ASSERT_EQ(got_args.size(), 16u);
  EXPECT_EQ(got_args[3], bundle);
  EXPECT_EQ(got_args[5], bundle);
  EXPECT_EQ(got_args[7], root + "/status.json");
  EXPECT_NE(testing::ReadAll(root + "/updater.log").find("updater started"), std::string::npos);
  EXPECT_NE(testing::ReadAll(root + "/status.json").find("\"phase\": \"restarting\""), std::string::npos);
}

TEST(SelfUpdateProgram, FromTheBuildDirectoryTheUpdateStopsBeforeTheHandOver) {
  testing::TempDir home;
  testing::TempDir tmp;
  NoAutomaticStart(home);
  testing::UpdateChannel channel;
  channel.Publish({.version = "0.2.1", .zip = UpdateZip(tmp)});
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"},
                        .env = {{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", channel.channel_url()}},
                        .dir = tmp.path()});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  Session s(p);
  ASSERT_TRUE(s.connected) << p.ErrText();

  s.page.Call(1, "InstallDesktopUpdate");
  std::vector<base::Json> events;
  EXPECT_EQ(s.Answer(1, &events),
            base::Json::parse(R"({"id":1,"error":"未找到 Desktop 更新程序：larkspindle-updater"})"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"]["phase"], "extracting");

  s.page.Call(2, "GetDesktopUpdateStatus");
  const base::Json status = s.Answer(2);
  EXPECT_EQ(status["result"]["phase"], "failed");
  EXPECT_EQ(status["result"]["message"], "未找到 Desktop 更新程序：larkspindle-updater");
  EXPECT_FALSE(p.proc_->Finished());

  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
}

}  // namespace
}  // namespace larkspindle::desktop
