// The floating widget in the composition root: an in-memory credential store,
// a script standing in for the helper, and the real service.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "desktop-app/app.h"
#include "desktop-app/internal/platform/memory_keychain.h"
#include "desktop-app/internal/widgetauth/system_store.h"
#include "desktop-app/lifecycle_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/pairing/pairing.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using namespace std::chrono_literals;

// Records each run's arguments and, once its input has ended, its stdin;
// then stays until killed.
constexpr const char* kScriptHelper = R"SH(
d="$LS_TEST_WIDGET_RECORD"
printf '%s\n' "$@" > "$d/$$.args"
cat > "$d/$$.stdin.tmp" && mv "$d/$$.stdin.tmp" "$d/$$.stdin"
exec sleep 120
)SH";

struct HelperRun {
  int pid = 0;
  std::vector<std::string> args;
  std::string input;
};

class DesktopWidget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    bin_.Add("pgrep", "exit 1\n");
    testing::WriteScript(checkout_.BundledDir(), "larkspindle-widget", kScriptHelper);
    // The service is started on a free port by each test (the automatic
    // start takes the default port, which other programs on this machine may hold).
    WriteSettings(R"({"autoStartBackend":false,"floatingWidgetEnabled":true})");
  }
  void TearDown() override {
    if (app_) {
      app_->Shutdown();
      EXPECT_TRUE(testing::WaitUntil([&] { return !app_->runtime_manager()->EnsureRunning(); }));
    }
  }

  // The automatic start takes the port of the service configuration's
  // listen address: a free one, never the default another program may hold.
  int AutomaticStartOnAFreePort() {
    const int port = testing::FreePort();
    home_.WriteFile(".larkspindle/config.json", R"({"listen":"127.0.0.1:)" + std::to_string(port) + R"("})", 0600);
    return port;
  }
  void WriteSettings(const std::string& json) {
    const std::string dir = home_.Join(".config/larkspindle");
    ASSERT_FALSE(base::MkdirAll(dir, 0755));
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/desktop-settings.json", json));
  }
  // Runs start-up; the credential is still being prepared on its own task.
  App& Launch(std::chrono::milliseconds endpoint_wait = 5s, widget::Sleep retry_sleep = {}) {
    App::Options options;
    options.widget_store = store_;
    options.widget_endpoint_wait = endpoint_wait;
    options.widget_retry_sleep = std::move(retry_sleep);
    app_ = App::New(options);
    app_->Startup(std::make_shared<testsupport::NoShell>());
    return *app_;
  }
  // Runs start-up and waits for the credential's outcome: ready (the widget
  // listen address) or failed (the status's message).
  App& Start(std::chrono::milliseconds endpoint_wait = 5s, widget::Sleep retry_sleep = {}) {
    Launch(endpoint_wait, std::move(retry_sleep));
    EXPECT_TRUE(testing::WaitUntil([&] {
      return !app_->widget()->WidgetListenAddress().empty() ||
             base::HasPrefix(app_->widget()->GetFloatingWidgetStatus().message, "准备悬浮球凭据失败");
    }));
    return *app_;
  }
  // A "lan" start on the test's port, as the page asks for it.
  void StartService() { (void)app_->local_service()->StartBackendWithRequest(lan_); }

  // Runs of the helper that have read their input, oldest first.
  std::vector<HelperRun> Runs() const {
    std::vector<HelperRun> runs;
    DIR* d = ::opendir(record_.path().c_str());
    if (!d) return runs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!base::HasSuffix(name, ".stdin")) continue;
      HelperRun run;
      run.pid = std::atoi(name.c_str());
      run.input = base::ReadFile(record_.Join(name)).value;
      run.args = base::Split(base::TrimRight(base::ReadFile(record_.Join(std::to_string(run.pid) + ".args")).value, "\n"),
                             "\n");
      runs.push_back(run);
    }
    ::closedir(d);
    std::sort(runs.begin(), runs.end(), [](const HelperRun& a, const HelperRun& b) { return a.pid < b.pid; });
    return runs;
  }
  testing::ChildProcess OnlyService() const {
    testing::ChildProcess only;
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto s = testing::ServiceChildren(::getpid());
      if (s.size() != 1) return false;
      only = s[0];
      return true;
    }));
    return only;
  }
  std::string ServiceLog() const {
    std::string text;
    for (const auto& line : app_->backend_manager()->GetBackendLogs(50)) text += line.message + "\n";
    return text + app_->widget()->GetFloatingWidgetStatus().message;
  }
  std::string StoredToken() const {
    return keychain_->Item(widgetauth::kKeychainService, widgetauth::kKeychainAccount).value_or("");
  }
  std::string HashInConfig() const {
    return config::Load(home_.Join(".larkspindle/config.json")).config.widget_token_hash;
  }

  testing::TempHome home_;
  testing::ScopedEnv no_config_{"LARKSPINDLE_CONFIG", ""};
  testing::ScopedEnv manifest_{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", "http://127.0.0.1:9/channel.json"};
  testing::FakeBinDir bin_;
  testing::Checkout checkout_;
  testing::ScopedChdir cwd_{checkout_.path()};
  testing::TempDir record_;
  testing::ScopedEnv record_env_{"LS_TEST_WIDGET_RECORD", record_.path()};
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<widgetauth::SecretStore> store_ = std::make_shared<widgetauth::SystemStore>(keychain_);
  const localservice::BackendRequest lan_{.mode = "lan", .port = std::to_string(testing::FreePort())};
  std::shared_ptr<App> app_;
};

// The keyring may ask the user for its password before it answers (a keyring
// still to be created, or locked): start-up starts the service without
// waiting for that, and once the credential is ready restarts it once, with
// its widget listener, when the widget is on; the helper follows.
TEST_F(DesktopWidget, StartUpStartsTheServiceWithoutWaitingForTheKeyringAndAddsTheListenerOnce) {
  for (const bool widget_on : {true, false}) {
    SCOPED_TRACE(widget_on ? "widget on" : "widget off");
    WriteSettings(std::string(R"({"autoStartBackend":true,"floatingWidgetEnabled":)") + (widget_on ? "true" : "false") +
                  "}");
    const int port = AutomaticStartOnAFreePort();
    keychain_->Hold();
    App& app = Launch();
    ASSERT_TRUE(testing::WaitUntil([&] { return keychain_->Waiting() == 1; }));
    const auto first = OnlyService();
    EXPECT_EQ(testing::FlagValue(first.argv, "--widget-listen"), "");
    EXPECT_EQ(testing::FlagValue(first.argv, "--listen"), "0.0.0.0:" + std::to_string(port));
    EXPECT_TRUE(testing::WaitUntil([&] { return app.local_service()->CheckHealth().ok; })) << ServiceLog();
    EXPECT_EQ(app.widget()->WidgetListenAddress(), "");

    keychain_->Release();
    ASSERT_TRUE(testing::WaitUntil([&] { return !app.widget()->WidgetListenAddress().empty(); }));
    EXPECT_EQ(HashInConfig(), pairing::HashToken(StoredToken()));
    if (widget_on) {
      EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(first.pid); }));
      const auto second = OnlyService();
      EXPECT_EQ(testing::FlagValue(second.argv, "--widget-listen"), "127.0.0.1:0");
      ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; })) << ServiceLog();
      EXPECT_EQ(Runs()[0].args, (std::vector<std::string>{"--endpoint", app.backend_manager()->WidgetEndpoint()}));
      EXPECT_FALSE(testing::WaitUntil([&] { return testing::ProcessGone(second.pid); }, 500ms)) << "one restart";
    } else {
      EXPECT_FALSE(testing::WaitUntil([&] { return testing::ProcessGone(first.pid); }, 500ms)) << "no restart";
      EXPECT_TRUE(Runs().empty());
    }
    app.Shutdown();
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ServiceChildren(::getpid()).empty(); }));
    for (const auto& run : Runs()) EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(run.pid); }));
    for (const auto& entry : std::filesystem::directory_iterator(record_.path())) std::filesystem::remove(entry);
    app_.reset();
  }
}

// Quitting does not wait for the keyring's answer either, and an answer that
// comes after shut-down has begun restarts nothing.
TEST_F(DesktopWidget, ShutDownDoesNotWaitForTheKeyringAndALateAnswerStartsNothing) {
  WriteSettings(R"({"autoStartBackend":true,"floatingWidgetEnabled":true})");
  (void)AutomaticStartOnAFreePort();
  keychain_->Hold();
  App& app = Launch();
  ASSERT_TRUE(testing::WaitUntil([&] { return keychain_->Waiting() == 1; }));
  const auto svc = OnlyService();
  app.Shutdown();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(svc.pid); }));
  keychain_->Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return !app.widget()->WidgetListenAddress().empty(); }));
  EXPECT_FALSE(testing::WaitUntil([&] { return !testing::ServiceChildren(::getpid()).empty(); }, 500ms));
  EXPECT_TRUE(Runs().empty());
}

TEST_F(DesktopWidget, StartUpPreparesTheCredentialAndTheHelperFollowsTheStartedService) {
  App& app = Start();
  StartService();
  const std::string token = StoredToken();
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(HashInConfig(), pairing::HashToken(token));

  auto svc = OnlyService();
  EXPECT_EQ(testing::FlagValue(svc.argv, "--widget-listen"), "127.0.0.1:0");
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; }));
  const HelperRun run = Runs()[0];
  const std::string endpoint = app.backend_manager()->WidgetEndpoint();
  ASSERT_FALSE(endpoint.empty());
  EXPECT_EQ(run.args, (std::vector<std::string>{"--endpoint", endpoint}));
  EXPECT_EQ(run.input, token + "\n");

  widget::Status st = app.widget()->GetFloatingWidgetStatus();
  EXPECT_TRUE(st.enabled);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.endpoint, endpoint);
  EXPECT_EQ(st.message, "");

  // Two starts in quick succession while the service runs: one hand-over,
  // the helper is neither doubled nor restarted.
  std::thread other([&] { StartService(); });
  StartService();
  other.join();
  EXPECT_FALSE(testing::WaitUntil([&] { return Runs().size() > 1; }, 500ms));
  EXPECT_FALSE(testing::ProcessGone(run.pid));

  // A stop of the service stops the helper too.
  (void)app.local_service()->StopBackend();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(run.pid); }));
  EXPECT_EQ(app.widget()->GetFloatingWidgetStatus().message, "本机服务未运行，悬浮球将在服务启动后显示");
}

TEST_F(DesktopWidget, RepairRestartsTheServiceWithTheNewHashAndEnablesTheHelper) {
  App& app = Start();
  StartService();
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; }));
  const std::string old_token = StoredToken();
  const int old_service = OnlyService().pid;

  auto repaired = app.widget()->RepairFloatingWidgetCredential();
  ASSERT_FALSE(repaired.err) << repaired.err.message();
  const std::string token = StoredToken();
  EXPECT_NE(token, old_token);
  EXPECT_EQ(HashInConfig(), pairing::HashToken(token));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(old_service); }));
  auto svc = OnlyService();
  EXPECT_NE(svc.pid, old_service);
  EXPECT_EQ(testing::FlagValue(svc.argv, "--widget-listen"), "127.0.0.1:0");

  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 2; })) << ServiceLog();
  const HelperRun run = Runs()[1];
  EXPECT_EQ(run.input, token + "\n");
  EXPECT_EQ(run.args, (std::vector<std::string>{"--endpoint", app.backend_manager()->WidgetEndpoint()}));
  EXPECT_TRUE(testing::ProcessGone(Runs()[0].pid));
  ASSERT_TRUE(testing::WaitUntil([&] { return app.widget()->GetFloatingWidgetStatus().running; }));
  EXPECT_EQ(app.widget()->GetFloatingWidgetStatus().restart_attempts, 0);
}

TEST_F(DesktopWidget, SwitchingOffStopsTheHelperAndSavesKeepingTheService) {
  App& app = Start();
  StartService();
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; }));
  const int service = OnlyService().pid;

  auto off = app.widget()->SetFloatingWidgetEnabled(false);
  ASSERT_FALSE(off.err) << off.err.message();
  EXPECT_FALSE(off.value.floating_widget_enabled);
  EXPECT_FALSE(off.value.auto_start_backend) << "the other settings stay as they were";
  EXPECT_FALSE(settings::LoadDesktopSettings().value.floating_widget_enabled);
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(Runs()[0].pid); }));
  EXPECT_FALSE(testing::ProcessGone(service));
  widget::Status st = app.widget()->GetFloatingWidgetStatus();
  EXPECT_FALSE(st.enabled);
  EXPECT_FALSE(st.running);

  EXPECT_EQ(st.message, "");

  // A later start does not bring the helper back.
  StartService();
  EXPECT_FALSE(testing::WaitUntil([&] { return Runs().size() > 1; }, 500ms));

  // The setting saved on behind the program's back (a hand edit): the service
  // runs, the helper does not, and nothing else is known about it.
  WriteSettings(R"({"autoStartBackend":false,"floatingWidgetEnabled":true})");
  st = app.widget()->GetFloatingWidgetStatus();
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.message, "悬浮球正在等待本机服务");

  // Switching on again hands the running service's endpoint over at once.
  auto on = app.widget()->SetFloatingWidgetEnabled(true);
  ASSERT_FALSE(on.err) << on.err.message();
  EXPECT_TRUE(on.value.floating_widget_enabled);
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 2; }));
  EXPECT_EQ(OnlyService().pid, service) << "the service kept its widget listener";
}

TEST_F(DesktopWidget, CredentialFailureAtStartUpLeavesTheServiceWithoutAListenerUntilFixed) {
  keychain_->FailReads(-25291);
  App& app = Start();
  StartService();
  auto svc = OnlyService();
  EXPECT_EQ(testing::FlagValue(svc.argv, "--widget-listen"), "");
  const std::string want =
      "准备悬浮球凭据失败: 读取密钥环（Secret Service）中的悬浮球凭据失败: 会话中没有可用的密钥环服务（Secret Service）";
  EXPECT_EQ(app.widget()->GetFloatingWidgetStatus().message, want);
  EXPECT_TRUE(app.widget()->WidgetListenAddress().empty());

  auto again = app.widget()->SetFloatingWidgetEnabled(true);
  EXPECT_EQ(again.err.message(), want);
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(HashInConfig(), "");

  // The keyring answers again: switching on restarts the service with a
  // widget listener and the helper follows.
  keychain_->FailReads(0);
  auto on = app.widget()->SetFloatingWidgetEnabled(true);
  ASSERT_FALSE(on.err) << on.err.message();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(svc.pid); }));
  EXPECT_EQ(testing::FlagValue(OnlyService().argv, "--widget-listen"), "127.0.0.1:0");
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; })) << ServiceLog();
  EXPECT_EQ(Runs()[0].input, StoredToken() + "\n");
  EXPECT_EQ(app.widget()->GetFloatingWidgetStatus().message, "");
}

// No keyring yet: start-up makes none (its password prompt would come before
// the page has said why) and the card says so; "重新授权" makes it.
TEST_F(DesktopWidget, WithoutAKeyringStartUpWaitsForTheUsersRepair) {
  keychain_->RemoveDefaultKeyring();
  App& app = Start();
  StartService();
  EXPECT_EQ(testing::FlagValue(OnlyService().argv, "--widget-listen"), "");
  EXPECT_EQ(app.widget()->GetFloatingWidgetStatus().message,
            "准备悬浮球凭据失败: 系统密钥环（Secret Service）尚未创建：点击“重新授权”后，系统会请你为新的密钥环设置密码，"
            "悬浮球凭据将保存在其中");
  EXPECT_EQ(keychain_->ItemCount(), 0u);

  auto repaired = app.widget()->RepairFloatingWidgetCredential();
  ASSERT_FALSE(repaired.err) << repaired.err.message();
  EXPECT_EQ(HashInConfig(), pairing::HashToken(StoredToken()));
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; })) << ServiceLog();
  EXPECT_EQ(app.widget()->GetFloatingWidgetStatus().message, "");
}

// A locked keyring at start: it is asked to unlock (its own prompt), and the
// widget follows as usual once it is.
TEST_F(DesktopWidget, ALockedKeyringAtStartUpIsAskedToUnlock) {
  keychain_->Put(widgetauth::kKeychainService, widgetauth::kKeychainAccount, std::string(42, 'A') + "Q");
  keychain_->Lock();
  App& app = Start();
  EXPECT_EQ(keychain_->Unlocks(), 1);
  StartService();
  EXPECT_EQ(testing::FlagValue(OnlyService().argv, "--widget-listen"), "127.0.0.1:0");
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; })) << ServiceLog();
  EXPECT_EQ(app.widget()->GetFloatingWidgetStatus().message, "");
}

TEST_F(DesktopWidget, SwitchingOnWithoutAServiceWaitsForTheNextStart) {
  WriteSettings(R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  App& app = Start(/*endpoint_wait=*/200ms);
  auto on = app.widget()->SetFloatingWidgetEnabled(true);
  ASSERT_FALSE(on.err) << on.err.message();
  EXPECT_TRUE(on.value.floating_widget_enabled);
  EXPECT_TRUE(settings::LoadDesktopSettings().value.floating_widget_enabled);
  EXPECT_TRUE(testing::ServiceChildren(::getpid()).empty()) << "no service is started for the widget";
  widget::Status st = app.widget()->GetFloatingWidgetStatus();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.message, "本机服务未运行，悬浮球将在服务启动后显示");

  // The wait has long expired when the service starts; the start hands over.
  EXPECT_FALSE(testing::WaitUntil([&] { return !Runs().empty(); }, 400ms));
  StartService();
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; })) << ServiceLog();
  EXPECT_TRUE(testing::WaitUntil([&] { return app.widget()->GetFloatingWidgetStatus().running; }));
}

// A restart that switching on or a repair needs and that fails is the call's
// error; what the call changed before it stays: the saved switch, the new
// credential with its hash.
TEST_F(DesktopWidget, AFailedRestartIsTheCallsErrorAndKeepsTheSwitchOrTheNewCredential) {
  WriteSettings(R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  const std::string service = checkout_.ServicePath();
  const std::string aside = service + ".aside";
  // While the service binary is away, no start or restart can succeed.
  auto take_service_away = [&] { ASSERT_EQ(::rename(service.c_str(), aside.c_str()), 0); };
  auto bring_service_back = [&] { ASSERT_EQ(::rename(aside.c_str(), service.c_str()), 0); };

  // Switching on restarts a service that runs without a widget listener.
  keychain_->FailReads(-25291);
  App& app = Start();
  StartService();
  const int first = OnlyService().pid;
  keychain_->FailReads(0);
  take_service_away();
  auto on = app.widget()->SetFloatingWidgetEnabled(true);
  ASSERT_TRUE(on.err);
  EXPECT_EQ(on.err.message(), "backend sidecar not found");
  EXPECT_TRUE(settings::LoadDesktopSettings().value.floating_widget_enabled);
  EXPECT_EQ(app.widget()->WidgetListenAddress(), "127.0.0.1:0");
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(first); }));
  EXPECT_FALSE(app.backend_manager()->Status().running);

  // The next start carries the widget listener and the helper follows.
  bring_service_back();
  StartService();
  EXPECT_EQ(testing::FlagValue(OnlyService().argv, "--widget-listen"), "127.0.0.1:0");
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; })) << ServiceLog();

  // A repair replaces the credential, then cannot restart the service.
  const std::string old_token = StoredToken();
  take_service_away();
  auto repaired = app.widget()->RepairFloatingWidgetCredential();
  ASSERT_TRUE(repaired.err);
  EXPECT_EQ(repaired.err.message(), "backend sidecar not found");
  const std::string token = StoredToken();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(token, old_token);
  EXPECT_EQ(HashInConfig(), pairing::HashToken(token));
  EXPECT_EQ(app.widget()->WidgetListenAddress(), "127.0.0.1:0");
  EXPECT_EQ(repaired.value.message, "本机服务未运行，悬浮球将在服务启动后显示");
  bring_service_back();
}

// Switching on first prepares the credential, then saves: a preparation that
// fails saves nothing, and a save that fails touches neither the service nor
// the helper.
TEST_F(DesktopWidget, SwitchingOnThatCannotPrepareOrSaveLeavesServiceAndHelperAlone) {
  WriteSettings(R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  keychain_->FailReads(-25291);
  App& app = Start();
  StartService();
  const auto svc = OnlyService();
  EXPECT_EQ(testing::FlagValue(svc.argv, "--widget-listen"), "");

  auto refused = app.widget()->SetFloatingWidgetEnabled(true);
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(refused.value.floating_widget_enabled) << "the settings as they were loaded";
  EXPECT_FALSE(settings::LoadDesktopSettings().value.floating_widget_enabled);

  // The settings file cannot be replaced: a directory stands in its place.
  keychain_->FailReads(0);
  const std::string file = home_.Join(".config/larkspindle/desktop-settings.json");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(file + "/in-the-way", 0755));
  auto unsaved = app.widget()->SetFloatingWidgetEnabled(true);
  ASSERT_TRUE(unsaved.err);
  EXPECT_EQ(unsaved.value, preferences::DesktopSettingsState{});
  // The credential prepared before the save stays.
  EXPECT_EQ(StoredToken().size(), 43u);
  EXPECT_EQ(HashInConfig(), pairing::HashToken(StoredToken()));

  EXPECT_FALSE(testing::WaitUntil([&] { return testing::ProcessGone(svc.pid) || !Runs().empty(); }, 500ms));
  EXPECT_EQ(OnlyService().pid, svc.pid) << "no restart for a widget listener";
}

// A repair does not look at the switch: with the widget off it still replaces
// the credential and restarts the running service, and no helper starts.
TEST_F(DesktopWidget, RepairWithTheWidgetOffRestartsTheServiceAndStartsNoHelper) {
  WriteSettings(R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  App& app = Start();
  StartService();
  const int old_service = OnlyService().pid;
  const std::string old_token = StoredToken();

  auto repaired = app.widget()->RepairFloatingWidgetCredential();
  ASSERT_FALSE(repaired.err) << repaired.err.message();
  EXPECT_FALSE(repaired.value.enabled);
  EXPECT_EQ(repaired.value.message, "");
  const std::string token = StoredToken();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(token, old_token);
  EXPECT_EQ(HashInConfig(), pairing::HashToken(token));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(old_service); }));
  EXPECT_EQ(testing::FlagValue(OnlyService().argv, "--widget-listen"), "127.0.0.1:0");
  EXPECT_FALSE(testing::WaitUntil([&] { return !Runs().empty(); }, 500ms));
  EXPECT_FALSE(settings::LoadDesktopSettings().value.floating_widget_enabled);
}

// The helper cannot be found: neither a start nor the switch fails for it,
// and the widget's status shows the supervisor's own words, not the waiting text.
TEST_F(DesktopWidget, HelperProblemsAreNoCallsErrorAndShowInTheStatus) {
  ASSERT_EQ(::unlink((checkout_.BundledDir() + "/larkspindle-widget").c_str()), 0);
  App& app = Start(5s, [](std::chrono::milliseconds) {});
  const auto st = app.local_service()->StartBackendWithRequest(lan_);
  EXPECT_TRUE(st.running) << st.message;
  const auto gave_up = [&] { return app.widget()->GetFloatingWidgetStatus().message == widget::kGaveUpMessage; };
  ASSERT_TRUE(testing::WaitUntil(gave_up)) << ServiceLog();

  auto on = app.widget()->SetFloatingWidgetEnabled(true);
  ASSERT_FALSE(on.err) << on.err.message();
  EXPECT_TRUE(on.value.floating_widget_enabled);
  ASSERT_TRUE(testing::WaitUntil(gave_up)) << ServiceLog();
  const widget::Status status = app.widget()->GetFloatingWidgetStatus();
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(DesktopWidget, UnreadableSettingsStopFollowingAndTheSwitchStartsFromTheDefaults) {
  App& app = Start();
  StartService();
  ASSERT_TRUE(testing::WaitUntil([&] { return Runs().size() == 1; })) << ServiceLog();
  WriteSettings("{not json");
  // A new start does not hand over while the settings cannot be read; the
  // status keeps the supervisor's own flag.
  const int before = OnlyService().pid;
  const localservice::BackendRequest moved{.mode = "lan", .port = std::to_string(testing::FreePort())};
  (void)app.local_service()->StartBackendWithRequest(moved);
  ASSERT_TRUE(testing::WaitUntil([&] { return !app.backend_manager()->WidgetEndpoint().empty(); })) << ServiceLog();
  EXPECT_NE(OnlyService().pid, before) << "the service moved to its new port";
  EXPECT_FALSE(testing::WaitUntil([&] { return Runs().size() > 1; }, 500ms));
  EXPECT_TRUE(app.widget()->GetFloatingWidgetStatus().enabled);

  auto off = app.widget()->SetFloatingWidgetEnabled(false);
  ASSERT_FALSE(off.err) << off.err.message();
  EXPECT_FALSE(off.value.floating_widget_enabled);
  EXPECT_TRUE(off.value.auto_start_backend) << "the defaults, the file being unreadable";
  EXPECT_EQ(off.value.developer_environment.base_url, "http://10.0.2.2:18787");
}

}  // namespace
}  // namespace larkspindle::desktop
