// The settings page's switches through the real larkspindle-desktop and a
// page of its own: each shows its effect outside the page (a file on disk,
// which adb runs, which requests reach the release channel).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "desktop-app/desktop_child_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using childtest::Session;

constexpr const char* kSettingsFile = ".config/larkspindle/desktop-settings.json";

bool Traced(const testing::TempDir& home, const std::string& step) {
  auto lines = childtest::TraceLines(home);
  return std::find(lines.begin(), lines.end(), step) != lines.end();
}

void Quit(DesktopChild& p) {
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
}

// "开机启动 LarkSpindle": the login entry in $XDG_CONFIG_HOME/autostart starts
// this very program hidden; switched off, it is gone.
TEST(SettingsProgram, TheLoginSwitchWritesAndRemovesTheAutostartEntry) {
  testing::TempDir home;
  home.WriteFile(kSettingsFile, R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  // The configuration directory is the test's HOME's (.config).
  const std::string entry = home.Join(".config/autostart/larkspindle-desktop.desktop");
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port=0"}});
  ASSERT_FALSE(p.start_err_);
  Session page;
  ASSERT_TRUE(page.Open(p.WaitLaunchURL())) << p.ErrText();
  EXPECT_EQ(page.Call("GetDesktopSettings")["result"]["launchAtLogin"], false);
  EXPECT_FALSE(base::PathExists(entry));

  base::Json on = page.Call("SetLaunchAtLogin", base::Json::array({true}));
  EXPECT_EQ(on["result"]["launchAtLogin"], true) << on.dump();
  auto text = base::ReadFile(entry);
  ASSERT_TRUE(text.ok()) << entry;
  const std::string program = std::filesystem::canonical(childtest::ProgramPath()).string();
  EXPECT_NE(text.value.find("\nExec=\"" + program + "\" --hidden\n"), std::string::npos) << text.value;
  EXPECT_NE(text.value.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text.value;
  EXPECT_EQ(page.Call("GetDesktopSettings")["result"]["launchAtLogin"], true);
  // The settings file says nothing about it: the entry on disk is the answer.
  EXPECT_EQ(base::ReadFile(home.Join(kSettingsFile)).value.find("launchAtLogin"), std::string::npos);

  base::Json off = page.Call("SetLaunchAtLogin", base::Json::array({false}));
  EXPECT_EQ(off["result"]["launchAtLogin"], false);
  EXPECT_FALSE(base::PathExists(entry));
  page.Close();
  Quit(p);
}

// What the entry starts: with --hidden the browser face opens nothing (and
// without it, it does).
TEST(SettingsProgram, StartedHiddenTheBrowserIsNotOpened) {
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "--hidden" : "shown");
    testing::TempDir home;
    home.WriteFile(kSettingsFile, R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
    testing::ToolDir bin;
    bin.Add("xdg-open", "printf '%s\\n' \"$1\" >> \"$HOME/opened\"\n");
    std::vector<std::string> args = {"--ui=browser", "--ui-port=0"};
    if (hidden) args.push_back("--hidden");
    DesktopChild p(home, {.args = args, .env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, .path = bin.path()});
    ASSERT_FALSE(p.start_err_);
    ASSERT_FALSE(p.WaitLaunchURL().empty()) << p.ErrText();
    if (hidden) {
      // The browser would be opened before start-up begins.
      ASSERT_TRUE(testing::WaitUntil([&] { return Traced(home, "startup: prepare runtime resources"); })) << p.ErrText();
      EXPECT_FALSE(base::PathExists(home.Join("opened")));
    } else {
      EXPECT_FALSE(childtest::WaitOpenedURL(home).empty());
    }
    Quit(p);
  }
}

// "使用系统 PATH 中的 adb": off, an adb found only on PATH is not used (nor run).
TEST(SettingsProgram, AdbOnPathIsACandidateOnlyWhileTheSwitchIsOn) {
  testing::TempDir home;
  home.WriteFile(kSettingsFile, R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  testing::ToolDir bin;
  const std::string adb = bin.Add("adb",
                                  "echo \"$*\" >> \"$HOME/adb-runs\"\n"
                                  "case \"$1\" in version) echo 'Android Debug Bridge version 1.0.41';; "
                                  "devices) printf 'List of devices attached\\n\\n';; esac\n");
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port=0"},
                        .env = {{"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", ""}},
                        .path = bin.path()});
  ASSERT_FALSE(p.start_err_);
  Session page;
  ASSERT_TRUE(page.Open(p.WaitLaunchURL())) << p.ErrText();
  base::Json st = page.Call("GetInstallerStatus")["result"];
  EXPECT_EQ(st["adb"]["available"], true) << st.dump();
  EXPECT_EQ(st["adb"]["path"], adb);

  EXPECT_EQ(page.Call("SetUseSystemAdb", base::Json::array({false}))["result"]["useSystemAdb"], false);
  const std::string runs = base::ReadFile(home.Join("adb-runs")).value;
  st = page.Call("GetInstallerStatus")["result"];
  EXPECT_EQ(st["adb"]["available"], false) << st.dump();
  EXPECT_EQ(base::ReadFile(home.Join("adb-runs")).value, runs);
  auto saved = base::ParseJson(base::ReadFile(home.Join(kSettingsFile)).value);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value["useSystemAdb"], false);

  EXPECT_EQ(page.Call("SetUseSystemAdb", base::Json::array({true}))["result"]["useSystemAdb"], true);
  EXPECT_EQ(page.Call("GetInstallerStatus")["result"]["adb"]["available"], true);
  page.Close();
  Quit(p);
}

// "允许检查更新": the program asks the release channel by itself (the update
// check reads the release notes, which nothing else asks for) only while the
// switch is on; switched on while it runs, it asks at once.
TEST(SettingsProgram, TheProgramChecksForUpdatesByItselfOnlyWhileAllowed) {
  testing::HttpFixture channel;
  std::atomic<int> notes{0};
  const std::string manifest =
      R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":")" + channel.url("/runtime.json") +
      R"(","manifestSha256":"ab"},"release":{"tag":"v0.3.0","notesUrl":")" + channel.url("/notes.json") +
      R"("},"desktop":{"version":"0.3.0","platforms":{}}})";
  channel.server().Get("/channel.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  channel.server().Get("/notes.json", [&](const httplib::Request&, httplib::Response& res) {
    ++notes;
    res.set_content(R"({"schemaVersion":1,"channel":"beta","entries":[]})", "application/json");
  });

  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed at start" : "not allowed at start");
    notes = 0;
    testing::TempDir home;
    home.WriteFile(kSettingsFile, std::string(R"({"autoStartBackend":false,"floatingWidgetEnabled":false,"allowUpdateChecks":)") +
                                      (allowed ? "true}" : "false}"));
    DesktopChild p(home, {.args = {"--no-browser", "--ui-port=0"},
                          .env = {{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", channel.url("/channel.json")}}});
    ASSERT_FALSE(p.start_err_);
    Session page;
    ASSERT_TRUE(page.Open(p.WaitLaunchURL())) << p.ErrText();
    ASSERT_TRUE(testing::WaitUntil([&] { return Traced(home, "startup: prepare runtime resources"); }));
    if (allowed) {
      EXPECT_TRUE(testing::WaitUntil([&] { return notes.load() >= 1; }));
      EXPECT_TRUE(testing::WaitUntil([&] {
        return page.Call("GetLastUpdateCheck")["result"].value("latestDesktopVersion", "") == "0.3.0";
      }));
    } else {
      // Start-up has passed the check's place: no check was started.
      EXPECT_FALSE(Traced(home, "startup: check for updates"));
      EXPECT_EQ(page.Call("GetLastUpdateCheck")["result"].value("checkedAt", ""), "");
      EXPECT_EQ(notes.load(), 0);
      EXPECT_EQ(page.Call("SetAllowUpdateChecks", base::Json::array({true}))["result"]["allowUpdateChecks"], true);
      EXPECT_TRUE(testing::WaitUntil([&] { return notes.load() >= 1; }));
      EXPECT_TRUE(testing::WaitUntil([&] {
        return page.Call("GetLastUpdateCheck")["result"].value("desktopUpdateAvailable", false);
      }));
    }
    page.Close();
    Quit(p);
  }
}

}  // namespace
}  // namespace larkspindle::desktop
