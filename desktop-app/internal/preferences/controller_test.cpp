/*
 * Drives Controller against a temporary HOME and CODEX_HOME, with fake xdg-open and zenity scripts
 * put on PATH through FakeBinDir. Every controller the fixture builds shares the fixture's
 * switches_ and follower_, so a test can see what Change passed on. Settings are read back from
 * desktop-settings.json under the temporary HOME, and the login entry is read from its autostart
 * file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop-app/internal/settings/platform.h"
#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/preferences/controller.h"
#include "desktop-app/internal/lifecycle/testing/fake_host.h"
#include "desktop-app/internal/preferences/testing/recording_settings_follower.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "testing/fake_exec.h"
#include "testing/fake_shell_runtime.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"

namespace larkspindle::preferences {
namespace {

using namespace std::chrono_literals;

// A temporary HOME and CODEX_HOME, an application root whose repository may
// hold the service executable, and a fake xdg-open that records its
// arguments.
class PreferencesTest : public ::testing::Test {
 public:
  // tmp_ is declared before codex_env_, so it already exists when CODEX_HOME is pointed at
  // tmp/codex; LARKSPINDLE_CONFIG is unset for the fixture's lifetime.
  PreferencesTest() : codex_env_("CODEX_HOME", tmp_.Join("codex")), config_env_(testing::ScopedEnv::Unset("LARKSPINDLE_CONFIG")) {}

  // Every controller opens folders through a real XdgFolderOpener that waits 300ms, and gets a
  // login entry for a fixed program path. The host's shell is null unless one is passed, so the
  // chooser refuses by default.
  std::shared_ptr<Controller> NewController(shell::RuntimePtr shell = nullptr) {
    return std::make_shared<Controller>(Controller::Dependencies{
        .app_root = tmp_.Join("repo/desktop-app"),
        .host = std::make_shared<testing::FakeHost>(base::Context::Background(), shell),
        .opener = std::make_shared<platform::XdgFolderOpener>(300ms),
        .autostart = std::make_shared<platform::AutostartEntry>(AutostartFile(), "/opt/lark/larkspindle-desktop"),
        .switches = switches_,
        .followers = {follower_},
    });
  }
  // Lies under HOME because XDG_CONFIG_HOME is unset.
  std::string AutostartFile() const { return home_.Join(".config/autostart/larkspindle-desktop.desktop"); }
  // The script appends each argument it gets on a line of its own to opened_, then runs exit,
  // whose status decides the outcome.
  void FakeOpener(const std::string& exit) {
    bin_.Add("xdg-open", "printf '%s\\n' \"$@\" >> " + opened_ + "\n" + exit);
  }
  std::string Opened() const { return base::ReadFile(opened_).value; }
  // Writes an executable stub where the service locator looks under app_root; LS_PLATFORM_TAG
  // joins the path by literal concatenation.
  std::string InstallService() { return tmp_.WriteFile("repo/desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle", "#!/bin/sh\n", 0755); }
  std::string SettingsFile() const { return home_.Join(".config/larkspindle/desktop-settings.json"); }

  testing::TempHome home_;
  testing::TempDir tmp_;
  // The configuration directory and the autostart directory are the HOME's own.
  testing::ScopedEnv xdg_config_ = testing::ScopedEnv::Unset("XDG_CONFIG_HOME");
  std::shared_ptr<LiveSwitches> switches_ = std::make_shared<LiveSwitches>(settings::DefaultDesktopSettings());
  std::shared_ptr<testing::RecordingSettingsFollower> follower_ =
      std::make_shared<testing::RecordingSettingsFollower>();
  testing::ScopedEnv codex_env_;
  testing::ScopedEnv config_env_;
  testing::FakeBinDir bin_;
  std::string opened_ = tmp_.Join("opened");
};

// Runs all five open calls against each of the four opener outcomes, 20 runs in all. In the "still
// running" case, sleep 3 outlasts the 300ms wait and the call still counts as success. In the
// "absent" case, PATH is replaced by an empty directory, so no opener runs and nothing is
// recorded.
TEST_F(PreferencesTest, OpenCallsByOpenerOutcome) {
  using Open = std::string (Controller::*)();
  const struct {
    const char* name;
    Open call;
    std::string path;
  } operations[] = {
      {"desktop configuration", &Controller::OpenDesktopConfigDir, home_.Join(".config/larkspindle")},
      {"diagnostics folder", &Controller::OpenDiagnosticsDir,
       home_.Join(".local/state/larkspindle/diagnostics")},
      {"directory of config.json", &Controller::OpenBackendConfigDir, home_.Join(".larkspindle")},
      {"Codex home", &Controller::OpenCodexHome, tmp_.Join("codex")},
      {"hooks.json", &Controller::OpenCodexHooksFile, tmp_.Join("codex/hooks.json")},
  };
  const struct {
    const char* name;
    std::string script;  // empty: no xdg-open on PATH
    std::string want;
  } outcomes[] = {
      {"exit 0", "exit 0", ""},
      {"exit 1", "exit 1", "打开目录失败"},
      {"still running", "exec sleep 3", ""},
      {"absent", "", "打开目录失败"},
  };
  for (const auto& outcome : outcomes) {
    testing::TempDir empty;
    std::optional<testing::ScopedEnv> path;
    if (outcome.script.empty()) {
      path.emplace("PATH", empty.path());
    } else {
      FakeOpener(outcome.script);
    }
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(op.name) + ", " + outcome.name);
      ::unlink(opened_.c_str());
      auto c = NewController();
      // Calls the member pointer on the fresh controller.
      EXPECT_EQ(((*c).*op.call)(), outcome.want);
      // Exactly one line, the resolved path, for every outcome in which a script ran.
      EXPECT_EQ(Opened(), outcome.script.empty() ? "" : op.path + "\n");
    }
  }
}

// With HOME and CODEX_HOME unset, every resolver fails before an opener is started, so nothing is
// recorded.
TEST_F(PreferencesTest, OpenCallsThatFindNothingToOpen) {
  FakeOpener("exit 0");
  testing::ScopedEnv no_home = testing::ScopedEnv::Unset("HOME");
  testing::ScopedEnv no_codex = testing::ScopedEnv::Unset("CODEX_HOME");
  auto c = NewController();
  EXPECT_EQ(c->OpenDesktopConfigDir(), "无法解析 Desktop 配置目录");
  EXPECT_EQ(c->OpenDiagnosticsDir(), "无法解析 Desktop 配置目录");
  EXPECT_EQ(c->OpenBackendConfigDir(), "未找到本机服务配置路径");
  EXPECT_EQ(c->OpenCodexHome(), "无法解析 Codex 目录");
  EXPECT_EQ(c->OpenCodexHooksFile(), "无法解析 Codex hooks.json 路径");
  EXPECT_EQ(c->OpenPath(""), "目标路径为空");
  EXPECT_EQ(Opened(), "");
}

TEST_F(PreferencesTest, OpenedPathsAreAlwaysAbsolute) {
  // A repository typed as " -x " would name "-x/.env.development".
  FakeOpener("exit 0");
  // Relative paths are resolved against this directory, so the expected lines are built from
  // getcwd.
  testing::ScopedChdir in(tmp_.path());
  ASSERT_TRUE(in.ok());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto c = NewController();
  EXPECT_EQ(c->OpenPath("-x/.env.development"), "");
  EXPECT_EQ(c->OpenPath("https:/host/x"), "");
  // Both relative paths reach xdg-open with the working directory in front, so neither begins with
  // "-" nor reads as a URL.
  EXPECT_EQ(Opened(), std::string(cwd) + "/-x/.env.development\n" + cwd + "/https:/host/x\n");
}

// Covers three cases. A chosen directory is whatever zenity prints. Exit 1 is a cancel, with an
// empty value and no error. With no zenity at all, the call fails with a message. A blank current
// value starts the dialog at RepoRoot, which is tmp/repo here.
TEST_F(PreferencesTest, RepositoryChooser) {
  const std::string args = tmp_.Join("zenity-args");
  const std::string save = "printf '%s\\n' \"$@\" > " + args + "\n";
  const struct {
    const char* name;
    std::string script;  // empty: no zenity
    std::string current;
    std::string want_path;
    std::string want_error;
    std::string want_start;
  } cases[] = {
      {"chosen", save + "echo /home/me/work", "  /home/me/old  ", "/home/me/work", "", "/home/me/old/"},
      {"cancelled", save + "exit 1", "", "", "", tmp_.Join("repo") + "/"},
      {"absent", "", "/x", "", "无法打开目录选择窗口：未找到 zenity，请手动填写目录路径", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(args.c_str());
    testing::FakeBinDir bin;  // never the system's zenity
    if (!c.script.empty()) bin.Add("zenity", c.script);
    auto shell = std::make_shared<testing::FakeShellRuntime>();
    auto got = NewController(shell)->ChooseDeveloperRepositoryDir(c.current);
    EXPECT_EQ(got.value, c.want_path);
    EXPECT_EQ(got.err.message(), c.want_error);
    if (!c.script.empty()) {
      EXPECT_EQ(base::ReadFile(args).value,
                "--file-selection\n--directory\n--title=选择开发仓库目录\n--filename=" + c.want_start + "\n");
    }
  }
  // Before start-up there is no shell to ask.
  EXPECT_TRUE(NewController()->ChooseDeveloperRepositoryDir("/x").err);
}

// The first check compares the full default state as compact JSON (indent -1). The second shows
// that a file holding only autoStartBackend is read with the floating widget off.
TEST_F(PreferencesTest, SettingsAsThePageSeesThem) {
  auto c = NewController();
  EXPECT_EQ(base::EncodeJson(base::ToJson(c->GetDesktopSettings()), {.indent = -1}),
            R"({"autoStartBackend":true,"floatingWidgetEnabled":true,"developerEnvironment":{"enabled":false,)"
            R"("mode":"workspace","baseUrl":"http://10.0.2.2:18787","deviceName":"watch","hostAlias":"10.0.2.2"},)"
            R"("launchAtLogin":false,"minimizeToTray":true,"allowUpdateChecks":true,"useSystemAdb":true})");
  // A file from before the widget existed keeps it off.
  base::MkdirAll(base::DirName(SettingsFile()), 0755);
  ASSERT_FALSE(base::WriteFile(SettingsFile(), R"({"autoStartBackend":false})", 0600));
  const DesktopSettingsState state = c->GetDesktopSettings();
  EXPECT_FALSE(state.auto_start_backend);
  EXPECT_FALSE(state.floating_widget_enabled);
}

// Each switch the program acts on is saved in desktop-settings.json, and the
// running program's switches follow at once.
TEST_F(PreferencesTest, EachSwitchIsSavedAndTheRunningProgramFollows) {
  using Set = base::Result<DesktopSettingsState> (Controller::*)(bool);
  // Pairs each JSON key with its setter and the LiveSwitches getter that must follow it.
  struct Case {
    const char* key;
    Set set;
    bool (LiveSwitches::*live)() const;
  };
  auto c = NewController();
  for (const Case& k : {Case{"minimizeToTray", &Controller::SetMinimizeToTray, &LiveSwitches::minimize_to_tray},
                        Case{"allowUpdateChecks", &Controller::SetAllowUpdateChecks, &LiveSwitches::allow_update_checks},
                        Case{"useSystemAdb", &Controller::SetUseSystemAdb, &LiveSwitches::use_system_adb}}) {
    // False comes first, so each step changes the switch away from its default of true and back.
    for (bool on : {false, true}) {
      auto got = ((*c).*k.set)(on);
      ASSERT_FALSE(got.err) << k.key;
      EXPECT_EQ(base::ToJson(got.value)[k.key], on) << k.key;
      auto file = base::ParseJson(base::ReadFile(SettingsFile()).value);
      ASSERT_TRUE(file.ok()) << k.key;
      EXPECT_EQ(file.value[k.key], on) << k.key;
      EXPECT_EQ(((*switches_).*k.live)(), on) << k.key;
      // The follower's latest SettingsSaved record carries the same value.
      EXPECT_EQ(base::ToJson(follower_->Saved().back())[k.key], on) << k.key;
    }
  }
  // The keys of the file keep their order; the new ones come last.
  auto file = base::ParseJson(base::ReadFile(SettingsFile()).value).value;
  // launchAtLogin never appears among the keys, because it lives only in the autostart file.
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"autoStartBackend", "floatingWidgetEnabled", "developerEnvironment",
                                            "minimizeToTray", "allowUpdateChecks", "useSystemAdb"}));
}

// "开机启动 LarkSpindle" is the login entry on disk, nothing else.
TEST_F(PreferencesTest, LaunchAtLoginWritesAndRemovesTheLoginEntry) {
  auto c = NewController();
  EXPECT_FALSE(c->GetDesktopSettings().launch_at_login);
  auto on = c->SetLaunchAtLogin(true);
  ASSERT_FALSE(on.err) << on.err.message();
  EXPECT_TRUE(on.value.launch_at_login);
  auto text = base::ReadFile(AutostartFile());
  ASSERT_TRUE(text.ok());
  // The Exec line quotes the program path and adds --hidden.
  EXPECT_NE(text.value.find("\nExec=\"/opt/lark/larkspindle-desktop\" --hidden\n"), std::string::npos) << text.value;
  EXPECT_TRUE(c->GetDesktopSettings().launch_at_login);
  // The settings file has no say in it.
  EXPECT_FALSE(base::PathExists(SettingsFile()));

  // Switched off by the desktop's own settings: shown as off.
  ASSERT_FALSE(base::WriteFile(AutostartFile(), text.value + "Hidden=true\n", 0644));
  // An entry marked Hidden=true still exists, yet it reads as off.
  EXPECT_FALSE(c->GetDesktopSettings().launch_at_login);

  auto off = c->SetLaunchAtLogin(false);
  ASSERT_FALSE(off.err);
  EXPECT_FALSE(off.value.launch_at_login);
  EXPECT_FALSE(base::PathExists(AutostartFile()));

  // Without an autostart entry the call is refused with kNoAutostartMessage.
  auto nowhere = std::make_shared<Controller>(Controller::Dependencies{.app_root = tmp_.path()});
  auto refused = nowhere->SetLaunchAtLogin(true);
  EXPECT_EQ(refused.err.message(), kNoAutostartMessage);
}

TEST_F(PreferencesTest, ResetBringsBackTheDefaultsAndRemovesTheLoginEntry) {
  auto c = NewController();
  ASSERT_FALSE(c->SetLaunchAtLogin(true).err);
  ASSERT_FALSE(c->SetMinimizeToTray(false).err);
  ASSERT_FALSE(c->SetUseSystemAdb(false).err);
  // These fields have no setter; the reset must clear them too.
  ASSERT_FALSE(settings::UpdateDesktopSettings([](settings::DesktopSettings& s) {
    s.floating_widget_enabled = false;
    s.developer_environment.repo_path = "/src/ls";
    return base::Error();
  }));

  auto reset = c->ResetDesktopSettings();
  ASSERT_FALSE(reset.err) << reset.err.message();
  const settings::DesktopSettings defaults = settings::DefaultDesktopSettings();
  EXPECT_EQ(reset.value, StateOf(defaults));
  EXPECT_FALSE(reset.value.launch_at_login);
  EXPECT_FALSE(base::PathExists(AutostartFile()));
  EXPECT_EQ(settings::LoadDesktopSettings().value, defaults);
  // The switches return to their defaults of true through Change.
  EXPECT_TRUE(switches_->minimize_to_tray());
  EXPECT_TRUE(switches_->use_system_adb());
  // Exactly one SettingsReset for a single reset call.
  ASSERT_EQ(follower_->Resets().size(), 1u);
  EXPECT_EQ(follower_->Resets()[0], defaults);
}

// An unparseable file is treated as the defaults; only the changed flag differs, and the file
// written back has mode 0600 even though the corrupt one was 0644.
TEST_F(PreferencesTest, AutoStartOverACorruptFileWritesTheDefaultsWithTheFlag) {
  base::MkdirAll(base::DirName(SettingsFile()), 0755);
  ASSERT_FALSE(base::WriteFile(SettingsFile(), "{not json", 0644));
  auto got = NewController()->SetAutoStartBackend(false);
  ASSERT_FALSE(got.err) << got.err.message();
  settings::DesktopSettings want = settings::DefaultDesktopSettings();
  want.auto_start_backend = false;
  EXPECT_EQ(got.value, StateOf(want));
  EXPECT_EQ(settings::LoadDesktopSettings().value, want);
  EXPECT_TRUE(want.floating_widget_enabled);
  EXPECT_FALSE(want.developer_environment.enabled);
  EXPECT_EQ(testing::ModeOf(SettingsFile()), 0600u);
}

TEST_F(PreferencesTest, AFailingSaveIsTheCallsError) {
  // A file named .config blocks the settings directory, so the save fails; the answer is the empty
  // state.
  ASSERT_FALSE(base::WriteFile(home_.Join(".config"), "a file where a directory belongs", 0644));
  auto got = NewController()->SetAutoStartBackend(true);
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.value, DesktopSettingsState{});
}

// Thread 0 changes auto_start_backend through the controller while 31 threads each append a marker
// to repo_path directly. If every marker and the flag survive, no concurrent read-modify-write was
// lost.
TEST_F(PreferencesTest, ParallelChangesOfDifferentSettingsLoseNone) {
  auto c = NewController();
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&c, i] {
      if (i == 0) {
        EXPECT_FALSE(c->SetAutoStartBackend(false).err);
        return;
      }
      EXPECT_FALSE(settings::UpdateDesktopSettings([i](settings::DesktopSettings& s) {
        s.developer_environment.repo_path += "<" + std::to_string(i) + ">";
        return base::Error();
      }));
    });
  }
  for (auto& t : threads) t.join();
  const settings::DesktopSettings got = settings::LoadDesktopSettings().value;
  EXPECT_FALSE(got.auto_start_backend);
  for (int i = 1; i < 32; ++i) {
    EXPECT_NE(got.developer_environment.repo_path.find("<" + std::to_string(i) + ">"), std::string::npos) << i;
  }
}

TEST_F(PreferencesTest, CodexHookStatus) {
  const std::string hooks = tmp_.Join("codex/hooks.json");
  const std::string friendly = backend::BinaryLocator::FriendlyError();
  const struct {
    const char* name;
    bool service;
    std::function<void(PreferencesTest&)> arrange;
    bool installed;
    std::string message;  // empty: the inspection's own
  } cases[] = {
      {"no service, no hooks", false, [](PreferencesTest&) {}, false, friendly},
      {"no service, unreadable hooks", false,
       [&](PreferencesTest& t) { t.tmp_.WriteFile("codex/hooks.json", "[1,2"); }, false, friendly},
      {"service, unreadable hooks", true, [&](PreferencesTest& t) { t.tmp_.WriteFile("codex/hooks.json", "[1,2"); },
       false, "读取 Codex hooks 状态失败："},
      {"service, no hooks", true, [](PreferencesTest&) {}, false, "尚未安装 LarkSpindle Codex hooks。"},
      {"no service, hooks installed earlier", false,
       [](PreferencesTest& t) {
         // The hooks are installed while the service exists and the service is then deleted, so
         // the status shows installed with the inspection's own message and not the locator's.
         const std::string service = t.InstallService();
         ASSERT_FALSE(codex::InstallLarkSpindleHooks(service).err);
         ::unlink(service.c_str());
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(hooks.c_str());
    ::unlink(tmp_.Join("repo/desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle").c_str());
    if (c.service) InstallService();
    c.arrange(*this);
    const codex::HookStatus got = NewController()->GetCodexHookStatus();
    EXPECT_EQ(got.installed, c.installed);
    if (c.message.empty()) {
      EXPECT_EQ(got.message, codex::InspectLarkSpindleHooks("").value.message);
      EXPECT_NE(got.message, friendly);
    } else {
      EXPECT_EQ(got.message.rfind(c.message, 0), 0u) << got.message;
    }
    // The prefix must be followed by a non-empty cause.
    if (c.message == "读取 Codex hooks 状态失败：") {
      EXPECT_GT(got.message.size(), c.message.size());
    }
  }
}

// Without the service, the install fails with the locator's not-found error and creates no codex
// directory. A user's own hooks file is left byte for byte as it was, with no other file beside
// it. Once the stub exists, the install writes the hook command that points at it.
TEST_F(PreferencesTest, InstallingHooksNeedsTheService) {
  const std::string hooks = tmp_.Join("codex/hooks.json");
  auto c = NewController();
  auto without = c->InstallCodexHooks();
  ASSERT_TRUE(without.err);
  EXPECT_EQ(without.err.message(), backend::ErrBinaryNotFound.message());
  EXPECT_FALSE(base::PathExists(tmp_.Join("codex")));
  // The user's own hooks stay as they are, byte for byte, with no backup beside them.
  const std::string own = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})";
  tmp_.WriteFile("codex/hooks.json", own);
  EXPECT_TRUE(c->InstallCodexHooks().err);
  EXPECT_EQ(base::ReadFile(hooks).value, own);
  EXPECT_EQ(testing::DirEntries(tmp_.Join("codex")), std::vector<std::string>{"hooks.json"});

  const std::string service = InstallService();
  auto with = c->InstallCodexHooks();
  ASSERT_FALSE(with.err) << with.err.message();
  EXPECT_TRUE(with.value.installed);
  EXPECT_TRUE(with.value.changed);
  EXPECT_EQ(with.value.command, codex::HookCommand(service));
  EXPECT_NE(base::ReadFile(hooks).value.find("codex-compact-hook"), std::string::npos);
  EXPECT_TRUE(c->GetCodexHookStatus().installed);
}

}  // namespace
}  // namespace larkspindle::preferences
