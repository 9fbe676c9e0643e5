/*
 * Drives Manager against real processes. Each ManagerTest gets a temporary home and a checkout
 * whose start script dumps its environment and then runs go. The fake go waits for a "built" file
 * before starting the real service binary in the background. Make builds a manager over a
 * FakeClock, a recording or really freeing port cleaner and the group leader binary, so tests move
 * time by hand across the 30 s restart grace. Results are read back through Status fields, log
 * messages and the addresses handed to the cleaner. HTTP fixtures stand in for copies that answer,
 * stay silent or fail.
 */
#include "desktop-app/internal/devenv/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/backend/loopback.h"
#include "desktop-app/internal/devenv/testing/scripted_go_locator.h"
#include "desktop-app/internal/processutil/testing/recording_port_cleaner.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "testing/fake_exec.h"
#include "testing/healthz_listener.h"
#include "testing/http_fixture.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::devenv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessGone;
using testing::WaitUntil;

// The checkout's start script: notes each start and its environment, then
// builds and runs the service through go, the way a real checkout does.
constexpr const char* kStartScript = R"SH(
dir="$(dirname "$0")"
env > "$dir/env.$$" && mv "$dir/env.$$" "$dir/env.txt"
echo "start-local: building"
"$LARKSPINDLE_GO_BIN" run ./cmd/larkspindle serve
)SH";

// The fake go: "builds" until the test lets it (the file built exists), then
// runs the real service as its child (no exec), so that the script's group
// holds three processes.
std::string FakeGo(const std::string& tools) {
  // The loop polls every 0.02 s for the file LetGoBuild writes. The service runs in the background
  // so its pid can be written for ServicePid, and wait keeps this shell alive as its parent.
  return "while [ ! -f '" + tools + "/built' ]; do sleep 0.02; done\n'" + testing::BuildDir() +
         "/bin/larkspindle' serve --listen \"$LARKSPINDLE_LISTEN\" --public-base-url \"$LARKSPINDLE_PUBLIC_BASE_URL\" "
         "--pairing-slot \"$LARKSPINDLE_PAIRING_SLOT\" &\necho \"$!\" > '" +
         tools + "/service.pid'\nwait\n";
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Starts as the manager logged them.
int StartsLogged(Manager& m) {
  // GetLogs(0) returns the whole ring, so starts pushed out of its 300 lines would no longer be
  // counted.
  int n = 0;
  for (const auto& l : m.GetLogs(0)) n += base::HasPrefix(l.message, "开发环境启动：") ? 1 : 0;
  return n;
}

// TrialListen's result is an error value: none means the address could be bound, so the port is
// free.
bool PortFree(int port) { return !backend::TrialListen("127.0.0.1:" + std::to_string(port)); }

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is written executable; the fake go lives in its own tools directory, and the
    // locator hands over that path as the go binary.
    repo_.WriteFile("scripts/start-local.sh", std::string("#!/bin/sh\n") + kStartScript, 0755);
    go_ = testing::WriteScript(tools_.path(), "go", FakeGo(tools_.path()));
  }

  // The change runs after the defaults, so a test can replace any option. cleaner_ is read when
  // Make runs, so reassigning it affects only managers made afterwards.
  std::shared_ptr<Manager> Make(std::function<void(ManagerOptions&)> change = {}) {
    ManagerOptions o;
    o.log_path = home_.Join(".local/state/larkspindle/logs/developer-environment.log");
    o.clock = clock_;
    o.go = std::make_shared<testing::ScriptedGoLocator>(go_);
    o.port_cleaner = cleaner_;
    // As the program runs it: the script under the group leader.
    o.group_leader = testing::BuildDir() + "/bin/" + base::kGroupLeaderProgram;
    if (change) change(o);
    return std::make_shared<Manager>(std::move(o));
  }

  Config Enabled(int port) {
    return Config{.enabled = true, .repo_path = repo_.path(), .base_url = "http://localhost:" + std::to_string(port)};
  }

  void SetScript(const std::string& body) { repo_.WriteFile("scripts/start-local.sh", "#!/bin/sh\n" + body, 0755); }
  // Releases the wait loop of the fake go, or of a test script that polls for the same file.
  void LetGoBuild() { tools_.WriteFile("built", ""); }
  int ServicePid() const {
    auto text = base::ReadFile(tools_.Join("service.pid"));
    // 0 until the fake go has written the pid.
    return text.ok() ? std::atoi(text.value.c_str()) : 0;
  }
  // The script writes env.txt through a temporary file and mv, so a read sees either nothing or
  // the whole dump. Lines without '=' are skipped.
  std::map<std::string, std::string> ScriptEnv() const {
    std::map<std::string, std::string> out;
    auto text = base::ReadFile(repo_.Join("scripts/env.txt"));
    if (!text.ok()) return out;
    for (const auto& line : base::Split(text.value, "\n")) {
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  // The listen addresses the manager asked the cleaner to free, in order.
  std::vector<std::string> Cleanups() const { return cleaner_->Addresses(); }

  testing::TempHome home_;
  // The port clean-up runs the system's lsof; the start scripts see nothing
  // else a user installed.
  testing::FakeBinDir bin_{{"lsof"}};
  testing::TempDir repo_;
  testing::TempDir tools_;
  std::string go_;
  // Set moves only the wall reading; Advance lets time pass on the steady reading the restart
  // grace uses.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  // Frees the port for real unless a test records only.
  std::shared_ptr<testing::RecordingPortCleaner> cleaner_ = testing::RecordingPortCleaner::FreeingForReal();
};

TEST_F(ManagerTest, StartsTheScriptWithItsEnvironmentFollowsItToHealthyAndStopEndsTheGroup) {
  // The script must receive this path as its configuration through BackendConfigPath, and the
  // inherited listen address must give way to the configured one.
  testing::ScopedEnv config("LARKSPINDLE_CONFIG", home_.Join("elsewhere/config.json"));
  testing::ScopedEnv inherited("LARKSPINDLE_LISTEN", "0.0.0.0:1");
  auto m = Make();
  const int port = testing::FreePort();
  const Config cfg = Enabled(port);

  // Go is still "building", so the probe after the start fails while the start is 0 s old:
  // recovering, with the starting message.
  Status s = m->Ensure(base::Context::Background(), cfg);
  EXPECT_EQ(s.state, "recovering");
  EXPECT_EQ(s.message, "开发环境启动中");
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.managed_by_desktop);
  EXPECT_FALSE(s.started_at.empty());
  EXPECT_EQ(s.start_command, "scripts/start-local.sh");
  EXPECT_EQ(s.listen, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s.log_file_label, "~/.local/state/larkspindle/logs/developer-environment.log");
  EXPECT_EQ(StartsLogged(*m), 1);

  // Waits for the script's environment dump before reading it.
  ASSERT_TRUE(WaitUntil([&] { return !ScriptEnv().empty(); }));
  auto env = ScriptEnv();
  EXPECT_EQ(env["LARKSPINDLE_CONFIG"], home_.Join("elsewhere/config.json"));
  EXPECT_EQ(env["LARKSPINDLE_LISTEN"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(env["LARKSPINDLE_PUBLIC_BASE_URL"], "http://localhost:" + std::to_string(port));
  EXPECT_EQ(env["LARKSPINDLE_PAIRING_SLOT"], "dev");
  EXPECT_EQ(env["LARKSPINDLE_GO_BIN"], go_);
  // The fake go's directory leads PATH.
  EXPECT_TRUE(base::HasPrefix(env["PATH"], tools_.path() + ":")) << env["PATH"];

  LetGoBuild();
  // Only now does the service start. Observe is polled until its probe succeeds, with room for the
  // real binary to come up.
  ASSERT_TRUE(WaitUntil([&] { return m->Observe(base::Context::Background(), cfg).state == "healthy"; }, 20s));
  s = m->GetStatus();
  EXPECT_EQ(s.message, "开发环境运行中");
  ASSERT_TRUE(s.last_health.has_value());
  EXPECT_EQ(s.last_health->endpoint, "http://127.0.0.1:" + std::to_string(port) + "/healthz");
  // The same configuration again restarts nothing.
  EXPECT_EQ(m->Ensure(base::Context::Background(), cfg).state, "healthy");
  EXPECT_EQ(StartsLogged(*m), 1);

  const int service = ServicePid();
  ASSERT_GT(service, 0);
  // The script was ours, so Stop ends its group, and with it the service the fake go started.
  EXPECT_FALSE(m->Stop());
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(service); }));
  EXPECT_TRUE(WaitUntil([&] { return PortFree(port); }));
  s = m->GetStatus();
  EXPECT_EQ(s.state, "pending");
  EXPECT_EQ(s.message, "开发环境未启动");
  EXPECT_TRUE(s.started_at.empty());
  // The script was the manager's own: no port clean-up was needed.
  EXPECT_TRUE(Cleanups().empty());

  // Start lines, the script's own output, the stop and a successful probe all share the one log.
  auto messages = Messages(m->GetLogs(0));
  for (const std::string& want :
       {"开发环境启动：" + base::BaseName(repo_.path()), std::string("开发环境启动脚本：scripts/start-local.sh"),
        "开发环境健康检查地址：http://127.0.0.1:" + std::to_string(port) + "/healthz",
        std::string("start-local: building"), std::string("开发环境已停止"),
        std::string("开发环境健康检查通过：HTTP 200")}) {
    EXPECT_TRUE(Contains(messages, want)) << want;
  }
}

std::vector<std::string> Keys(const base::Json& object) {
  std::vector<std::string> out;
  // Iteration order of the JSON object, which the key-order assertions depend on.
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// What the page, the status item and the diagnostics read: while a copy of
// its own starts every key is there, in its place; once the environment is
// off its start time, probe and error are left out.
TEST_F(ManagerTest, TheStatusAsThePageReadsIt) {
  // The script never answers, so the status stays recovering with every key filled in.
  SetScript("exec sleep 1000\n");
  repo_.WriteFile(".env.development", "");
  ASSERT_FALSE(base::MkdirAll(home_.Join("sdk/go/bin"), 0755));
  // A go under the home directory, so the log shows it with "~".
  const std::string go_at_home = testing::WriteScript(home_.Join("sdk/go/bin"), "go", "exit 0");
  auto m = Make([&](ManagerOptions& o) { o.go = std::make_shared<testing::ScriptedGoLocator>(go_at_home); });
  const int port = testing::FreePort();
  Config cfg = Enabled(port);
  cfg.device_name = "watch";
  // Normalization drops the spaces around the alias, as the recorded config below shows.
  cfg.host_alias = " 10.0.2.2 ";
  base::Json j = base::ToJson(m->Ensure(base::Context::Background(), cfg));
  // The start's own lines, in order, the go command under the home
  // directory written with "~".
  const std::vector<std::string> start_lines = {
      "开发环境启动：" + base::BaseName(repo_.path()), "开发环境启动脚本：scripts/start-local.sh",
      "开发环境 Go 工具链：~/sdk/go/bin/go",
      "开发环境健康检查地址：http://127.0.0.1:" + std::to_string(port) + "/healthz"};
  const std::vector<std::string> logged = Messages(m->GetLogs(0));
  // The four start lines must appear one after another, not merely somewhere in the log.
  EXPECT_NE(std::search(logged.begin(), logged.end(), start_lines.begin(), start_lines.end()), logged.end())
      << base::Join(logged, "\n");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"enabled",
                                               "mode",
                                               "repoPath",
                                               "resolvedRepoPath",
                                               "resolvedScriptPath",
                                               "resolvedEnvFilePath",
                                               "listen",
                                               "baseUrl",
                                               "hostAlias",
                                               "running",
                                               "managedByDesktop",
                                               "externallyManaged",
                                               "managedTunnelEnabled",
                                               "state",
                                               "message",
                                               "startedAt",
                                               "recentLogCount",
                                               "logFileLabel",
                                               "startCommand",
                                               "envFilePresent",
                                               "lastHealth",
                                               "lastError",
                                               "lastCheckedAt",
                                               "config"}))
      << j.dump();
  EXPECT_EQ(j["state"], "recovering");
  EXPECT_EQ(j["resolvedEnvFilePath"], repo_.Join(".env.development"));
  EXPECT_EQ(j["envFilePresent"], true);
  EXPECT_TRUE(j["recentLogCount"].is_number_integer()) << j.dump();
  // The failed probe after the start is the last error.
  EXPECT_EQ(j["lastError"], "尚未连接到开发环境 /healthz");
  // Nothing answered: the probe names its endpoint, not the listen address
  // or the base URL.
  EXPECT_EQ(Keys(j["lastHealth"]), (std::vector<std::string>{"ok", "message", "endpoint", "checkedAt"}));
  EXPECT_EQ(j["lastCheckedAt"], j["lastHealth"]["checkedAt"]);
  EXPECT_EQ(j["config"].dump(), R"({"enabled":true,"mode":"workspace","repoPath":")" + repo_.path() +
                                    R"(","baseUrl":"http://localhost:)" + std::to_string(port) +
                                    R"(","deviceName":"watch","managedTunnelEnabled":false,"hostAlias":"10.0.2.2"})");

  // Disabling calls Stop, which ends the sleeping script, and clears the probe and the error.
  // startedAt, lastHealth, lastError and lastCheckedAt then drop out of the JSON.
  cfg.enabled = false;
  j = base::ToJson(m->Ensure(base::Context::Background(), cfg));
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"enabled", "mode", "repoPath", "resolvedRepoPath", "resolvedScriptPath",
                                               "resolvedEnvFilePath", "listen", "baseUrl", "hostAlias", "running",
                                               "managedByDesktop", "externallyManaged", "managedTunnelEnabled",
                                               "state", "message", "recentLogCount", "logFileLabel", "startCommand",
                                               "envFilePresent", "config"}))
      << j.dump();
  EXPECT_EQ(j["state"], "disabled");
}

TEST(ManagerLogFile, UnderTheDesktopsLogsOrTheGivenPathTrimmed) {
  testing::TempHome home;
  // With HOME at the temporary home, the log lands under its .local/state/larkspindle/logs.
  EXPECT_EQ(NewManager(logging::NewRedactor())->LogPath(),
            home.path() + "/.local/state/larkspindle/logs/developer-environment.log");
  EXPECT_EQ(NewManagerWithLogPath(logging::NewRedactor(), " /var/tmp/dev.log \n")->LogPath(), "/var/tmp/dev.log");
  // Without a home directory the lines stay in memory only.
  testing::ScopedEnv no_home = testing::ScopedEnv::Unset("HOME");
  EXPECT_EQ(NewManager(logging::NewRedactor())->LogPath(), "");
}

// Nothing answers on the port, so every probe fails. At 29 s the start is still young: no restart,
// and the starting message. At 30 s GetStatus shows the stored probe failure, and the next Ensure
// starts again, which resets the age to zero.
TEST_F(ManagerTest, AnUnhealthyCopyIsStartedAgainThirtySecondsAfterItsStart) {
  auto m = Make();
  const Config cfg = Enabled(testing::FreePort());
  EXPECT_EQ(m->Ensure(base::Context::Background(), cfg).state, "recovering");
  clock_->Advance(29s);
  Status s = m->Ensure(base::Context::Background(), cfg);
  EXPECT_EQ(s.message, "开发环境启动中");
  EXPECT_EQ(StartsLogged(*m), 1);
  clock_->Advance(1s);
  EXPECT_EQ(m->GetStatus().message, "尚未连接到开发环境 /healthz");
  s = m->Ensure(base::Context::Background(), cfg);
  EXPECT_EQ(StartsLogged(*m), 2);
  EXPECT_EQ(s.state, "recovering");
  EXPECT_EQ(s.message, "开发环境启动中");
  // Only the managed-tunnel flag: a new start; only the device name: none.
  Config renamed = cfg;
  renamed.device_name = "other";
  (void)m->Ensure(base::Context::Background(), renamed);
  EXPECT_EQ(StartsLogged(*m), 2);
  Config tunnel = renamed;
  tunnel.managed_tunnel_enabled = true;
  (void)m->Ensure(base::Context::Background(), tunnel);
  EXPECT_EQ(StartsLogged(*m), 3);
  EXPECT_FALSE(m->Stop());
}

// A restart that fails before its stop (here the script has gone) leaves the
// running script alone and reports why, with the probed endpoint.
TEST_F(ManagerTest, ARestartThatCannotStartKeepsTheRunningScriptAndSaysWhy) {
  const std::string running = repo_.Join("running");
  // The file shows that the shell has read the script and begun it, so deleting the script
  // afterwards cannot stop this run.
  SetScript(": > '" + running + "'\nexec sleep 1000");
  auto m = Make();
  const Config cfg = Enabled(testing::FreePort());
  ASSERT_EQ(m->Ensure(base::Context::Background(), cfg).state, "recovering");
  // The shell opens the script after the start returns: it goes only once read.
  ASSERT_TRUE(WaitUntil([&] { return base::FileExistsNotDir(running); }));
  ASSERT_FALSE(base::RemoveIfExists(repo_.Join("scripts/start-local.sh")));
  // The restart is now due, but StartWorkspace fails at the missing script, before its stop. The
  // first run keeps going and keeps its start time, and the message, no longer young, is the
  // failure.
  clock_->Advance(30s);
  const Status s = m->Ensure(base::Context::Background(), cfg);
  EXPECT_EQ(s.state, "recovering");
  EXPECT_TRUE(s.managed_by_desktop);
  EXPECT_FALSE(s.started_at.empty());
  EXPECT_EQ(s.message, "所选仓库缺少 scripts/start-local.sh");
  EXPECT_EQ(s.last_error, s.message);
  ASSERT_TRUE(s.last_health.has_value());
  EXPECT_FALSE(s.last_health->ok);
  EXPECT_EQ(s.last_health->message, s.message);
  EXPECT_EQ(s.last_health->endpoint, LoopbackHealthEndpoint(cfg.base_url));
  EXPECT_TRUE(base::ParseRFC3339(s.last_health->checked_at).ok()) << s.last_health->checked_at;
  EXPECT_EQ(StartsLogged(*m), 1);
  // No stop happened.
  EXPECT_FALSE(Contains(Messages(m->GetLogs(0)), "开发环境已停止"));
  EXPECT_FALSE(m->Stop());
}

TEST_F(ManagerTest, TheRestartWaitIsTheTimeElapsedWhateverTheWallClockSays) {
  struct Case {
    const char* name;
    std::chrono::hours wall_step;  // the wall clock is set by this much, no time passes
    std::chrono::seconds elapsed;  // then this much time passes
    bool started_again;
  };
  // The wall clock reads an hour earlier, yet 30 s of steady time passed: due. It reads a day
  // later, yet 1 s passed: not due.
  const Case cases[] = {
      {"set back an hour, then 30 s pass", -1h, 30s, true},
      {"set forward a day, then 1 s passes", 24h, 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make();
    const Config cfg = Enabled(testing::FreePort());
    EXPECT_EQ(m->Ensure(base::Context::Background(), cfg).state, "recovering");
    const int before = StartsLogged(*m);
    // Set moves the wall clock only; Advance then lets the elapsed time pass.
    clock_->Set(clock_->Now() + c.wall_step);
    clock_->Advance(c.elapsed);
    (void)m->Ensure(base::Context::Background(), cfg);
    EXPECT_EQ(StartsLogged(*m) - before, c.started_again ? 1 : 0);
    EXPECT_FALSE(m->Stop());
  }
}

TEST_F(ManagerTest, AnOutsideCopyIsAdoptedAndStopKillsIt) {
  const int port = testing::FreePort();
  base::ProcessOptions opts;
  opts.argv = {testing::BuildDir() + "/bin/larkspindle", "serve", "--listen", "127.0.0.1:" + std::to_string(port),
               "--pairing-slot", "dev"};
  // A copy started directly, not by the manager, listening on the developer port.
  auto outside = base::Process::Start(std::move(opts));
  ASSERT_TRUE(outside.ok()) << outside.err.message();
  ASSERT_TRUE(WaitUntil([&] { return !PortFree(port); }));

  auto m = Make();
  const Config cfg = Enabled(port);
  // Polled until the outside copy answers; it is then adopted, not started.
  ASSERT_TRUE(WaitUntil([&] { return m->Ensure(base::Context::Background(), cfg).state == "healthy"; }));
  Status s = m->GetStatus();
  EXPECT_EQ(s.message, "已检测到本机开发环境");
  EXPECT_TRUE(s.externally_managed);
  EXPECT_FALSE(s.managed_by_desktop);
  EXPECT_EQ(StartsLogged(*m), 0);

  // Not ours, so Stop frees the port through the cleaner, which kills the outside process. Its one
  // recorded address is the copy's listen address.
  EXPECT_FALSE(m->Stop());
  EXPECT_EQ(outside.value->Wait().message(), "signal: killed");
  EXPECT_EQ(Cleanups(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(Contains(Messages(m->GetLogs(0)), "开发环境已停止"));
  EXPECT_EQ(m->GetStatus().state, "pending");
}

// A server on the developer port is adopted only when it is this user's:
// another user's is never taken for the copy (its /healthz is not even
// asked), no script is started against it, and the status says whose the
// port is, under Ensure and Observe alike.
TEST_F(ManagerTest, OnlyAServerOfThisUserIsAdopted) {
  struct Case {
    const char* name;
    long uid;  // -1: ours
    bool adopted;
  };
  std::vector<Case> cases = {{"ours", -1, true}};
  // A listener under another uid needs root; without it only the adopted case runs.
  if (testing::HealthzListener::CanRunAsAnotherUser()) {
    cases.push_back({"another user's", testing::HealthzListener::kOtherUid, false});
  } else {
    std::cout << "not root: no server of another user to refuse\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HealthzListener server(testing::FreePort(), c.uid);
    ASSERT_NE(server.port(), 0);
    auto m = Make();
    const std::string taken = "开发环境端口 " + std::to_string(server.port()) + " 已被其他用户的程序占用";
    // Ensure returns right after its first probe when another user holds the port. Observe then
    // records the same refusal as its last error, so both read "error".
    const Status ensured = m->Ensure(base::Context::Background(), Enabled(server.port()));
    const Status observed = m->Observe(base::Context::Background(), Enabled(server.port()));
    for (const Status& s : {ensured, observed}) {
      EXPECT_EQ(s.externally_managed, c.adopted);
      EXPECT_EQ(s.running, c.adopted);
      EXPECT_FALSE(s.managed_by_desktop);
      ASSERT_TRUE(s.last_health.has_value());
      EXPECT_EQ(s.last_health->ok, c.adopted);
      if (c.adopted) {
        EXPECT_EQ(s.state, "healthy");
        EXPECT_EQ(s.message, "已检测到本机开发环境");
      } else {
        EXPECT_EQ(s.state, "error");
        EXPECT_EQ(s.message, taken);
        EXPECT_EQ(s.last_health->message, taken);
      }
    }
    EXPECT_EQ(StartsLogged(*m), 0);
    EXPECT_EQ(Contains(Messages(m->GetLogs(0)), "开发环境健康检查未通过：" + taken), !c.adopted);
    // Neither case touches the port.
    EXPECT_TRUE(Cleanups().empty());
  }
}

TEST_F(ManagerTest, TheEndOfTheContextLeavesNothingOfTheGroup) {
  auto m = Make();
  const int port = testing::FreePort();
  const Config cfg = Enabled(port);
  LetGoBuild();
  // The context given to Ensure is the script's, so cancelling it kills the whole group.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  (void)m->Ensure(ctx, cfg);
  ASSERT_TRUE(WaitUntil([&] { return ServicePid() > 0 && !PortFree(port); }, 20s));
  const int service = ServicePid();
  // One successful probe before the cancel, which the kept status below still shows.
  ASSERT_EQ(m->Observe(base::Context::Background(), cfg).state, "healthy");
  cancel();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(service); }));
  EXPECT_TRUE(WaitUntil([&] { return Contains(Messages(m->GetLogs(0)), "开发环境退出：signal: killed"); }));
  // Until the next probe the status keeps the last one, a success: the copy
  // looks adopted. The next probe finds nothing and shows the exit.
  Status kept = m->GetStatus();
  EXPECT_EQ(kept.last_error, "signal: killed");
  EXPECT_TRUE(kept.started_at.empty());
  EXPECT_EQ(kept.state, "healthy");
  EXPECT_EQ(kept.message, "已检测到本机开发环境");
  // Not managed and not another user's port, so the failed probe leaves the kill as the last
  // error. It also ends the look of adoption, so the state becomes error.
  const Status after = m->Observe(base::Context::Background(), cfg);
  EXPECT_EQ(after.state, "error");
  EXPECT_EQ(after.message, "signal: killed");
  EXPECT_FALSE(after.running);
}

TEST_F(ManagerTest, TheManagersEndLeavesNothingOfTheGroup) {
  const int port = testing::FreePort();
  LetGoBuild();
  int service = 0;
  {
    auto m = Make();
    (void)m->Ensure(base::Context::Background(), Enabled(port));
    ASSERT_TRUE(WaitUntil([&] { return ServicePid() > 0 && !PortFree(port); }, 20s));
    service = ServicePid();
  }
  // The manager's destructor, run at the closing brace, stopped child_, so the service in its
  // group is gone.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(service); }));
}

TEST_F(ManagerTest, ASilentOrFailingCopyAnswersWithinTheProbeLimit) {
  testing::HttpFixture silent;
  // This /healthz holds the request until the fixture stops, so only the probe limit ends each
  // probe.
  silent.server().Get("/healthz", [&](const httplib::Request&, httplib::Response&) { silent.HoldUntilStopped(); });
  SetScript("exec sleep 1000");
  // The fixtures listen in this process: the clean-up before a start must not kill it.
  auto m = Make([](ManagerOptions& o) { o.port_cleaner = std::make_shared<testing::RecordingPortCleaner>(); });
  const auto begin = std::chrono::steady_clock::now();
  Status s = m->Ensure(base::Context::Background(), Enabled(silent.port()));
  // Ensure makes two probes here, before and after the start. The default limit cuts each off
  // after 1.5 s, so 5 s is ample.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(s.state, "recovering");
  ASSERT_TRUE(s.last_health.has_value());
  EXPECT_EQ(s.last_health->message, "尚未连接到开发环境 /healthz");
  EXPECT_EQ(s.last_error, "尚未连接到开发环境 /healthz");
  EXPECT_FALSE(m->Stop());

  testing::HttpFixture failing;
  failing.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  // The start needed here stops first. The last configuration is the silent fixture's, enabled, so
  // its port goes to the cleaner, which only records it.
  s = m->Ensure(base::Context::Background(), Enabled(failing.port()));
  EXPECT_EQ(s.last_error, "HTTP 503");
  // A non-2xx answer still records the listen address.
  EXPECT_EQ(s.last_health->listen, "127.0.0.1:" + std::to_string(failing.port()));
  EXPECT_TRUE(Contains(Messages(m->GetLogs(0)), "开发环境健康检查失败：HTTP 503"));
  EXPECT_FALSE(m->Stop());
}

TEST_F(ManagerTest, WithoutAProcessOnlyAWantedEnvironmentFreesItsPort) {
  testing::HttpFixture healthy;
  healthy.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto m = Make([](ManagerOptions& o) {
    // m's cleaner kills nothing and fails with "lsof failed".
    o.port_cleaner =
        std::make_shared<testing::RecordingPortCleaner>(processutil::KillOutcome{false, base::Error::New("lsof failed")});
  });
  // Recorded only: a wrong clean-up below would aim at this test's own server.
  cleaner_ = std::make_shared<testing::RecordingPortCleaner>();
  // counting gets the record-only cleaner set just above.
  auto counting = Make();
  // Never configured: the recorded configuration is the zero one (port 18787).
  EXPECT_FALSE(counting->Stop());
  // No stop line either: nothing was ended.
  EXPECT_TRUE(counting->GetLogs(0).empty());
  // A disabled configuration stops nothing of anybody else.
  Config off = Enabled(healthy.port());
  off.enabled = false;
  // Ensure stops here too, but with nothing wanted no port is freed.
  EXPECT_EQ(counting->Ensure(base::Context::Background(), off).state, "disabled");
  EXPECT_FALSE(counting->Stop());
  // A validation error stops nothing either, not even a copy that was adopted.
  ASSERT_EQ(counting->Ensure(base::Context::Background(), Enabled(healthy.port())).state, "healthy");
  // A blank repository path fails normalization. The status reads the received configuration as it
  // came, with enabled false.
  Status invalid = counting->Ensure(base::Context::Background(), Config{.enabled = false, .repo_path = " "});
  // The received configuration is recorded as it came: not enabled.
  EXPECT_EQ(invalid.state, "disabled");
  EXPECT_EQ(invalid.last_error, "请先选择开发仓库");
  ASSERT_TRUE(invalid.last_health.has_value());
  EXPECT_EQ(invalid.last_health->message, "请先选择开发仓库");
  EXPECT_TRUE(Contains(Messages(counting->GetLogs(0)), "开发环境配置错误：请先选择开发仓库"));
  // None of the stops above reached the cleaner.
  EXPECT_TRUE(Cleanups().empty());

  // A failed clean-up of a wanted environment is its last error.
  EXPECT_EQ(m->Ensure(base::Context::Background(), Enabled(healthy.port())).state, "healthy");
  // m adopted the fixture. Its stop found no own service, and the cleaner killed nothing and
  // reported its error, which stays as the last error.
  EXPECT_EQ(m->Stop().message(), "lsof failed");
  EXPECT_EQ(m->GetStatus().state, "error");
  EXPECT_EQ(m->GetStatus().message, "lsof failed");

  // One listener killed and another not: the stop succeeded.
  auto partial = Make([](ManagerOptions& o) {
    o.port_cleaner = std::make_shared<testing::RecordingPortCleaner>(
        processutil::KillOutcome{true, base::Error::New("停止端口占用进程失败：4242")});
  });
  EXPECT_EQ(partial->Ensure(base::Context::Background(), Enabled(healthy.port())).state, "healthy");
  // killed true outweighs the error: no error is returned or kept, and the stop line is logged.
  EXPECT_FALSE(partial->Stop());
  EXPECT_EQ(partial->GetStatus().state, "pending");
  EXPECT_EQ(partial->GetStatus().last_error, "");
  // GetLogs(1) returns only the newest line.
  EXPECT_EQ(Messages(partial->GetLogs(1)), std::vector<std::string>{"开发环境已停止"});
}

TEST_F(ManagerTest, AStopThatKilledNothingFailsNamingWhatItSpared) {
  // The copy answering is this test's own server; lsof names the listeners
  // the clean-up must leave alone: PID 1 and this process.
  testing::HttpFixture healthy;
  healthy.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto m = Make();
  ASSERT_EQ(m->Ensure(base::Context::Background(), Enabled(healthy.port())).state, "healthy");
  testing::FakeBinDir bin;
  const std::string self = std::to_string(::getpid());
  bin.Add("lsof", "echo 1; echo " + self + "\n");
  // The expected error lists the pids lsof gave, in its order. It becomes the status message, and
  // no stop line is logged.
  const std::string spared = "停止端口占用进程失败：1, " + self;
  EXPECT_EQ(m->Stop().message(), spared);
  const Status s = m->GetStatus();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, spared);
  EXPECT_FALSE(Contains(Messages(m->GetLogs(0)), "开发环境已停止"));
}

TEST_F(ManagerTest, TheProgramsOwnServicesOnTheDeveloperPort) {
  testing::HttpFixture own;
  own.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const std::string listen = "127.0.0.1:" + std::to_string(own.port());
  SetScript("exec sleep 1000");

  // The regular service answering there is not the copy: it is neither
  // adopted nor taken for a started script's copy.
  auto regular = Make([&](ManagerOptions& o) {
    // The regular service is said to listen exactly on the fixture's address.
    o.regular_service_listens = [listen](std::string_view l) { return l == listen; };
    o.port_cleaner = std::make_shared<testing::RecordingPortCleaner>();
  });
  // The HTTP request is skipped, so the probe reads as not connected. The script is started, and
  // the status reads recovering rather than adopted.
  Status s = regular->Ensure(base::Context::Background(), Enabled(own.port()));
  EXPECT_FALSE(s.externally_managed);
  EXPECT_EQ(s.state, "recovering");
  ASSERT_TRUE(s.last_health.has_value());
  EXPECT_EQ(s.last_health->message, "尚未连接到开发环境 /healthz");
  EXPECT_EQ(regular->Observe(base::Context::Background(), Enabled(own.port())).state, "recovering");
  // The log names the endpoint that was never asked.
  EXPECT_TRUE(Contains(Messages(regular->GetLogs(0)), "开发环境健康检查未连通：http://" + listen + "/healthz"));
  EXPECT_FALSE(regular->Stop());

  // The developer service answering there is the copy; a stop ends it
  // through its supervisor, whatever the clean-up spared.
  std::vector<std::string> stopped;
  auto developer = Make([&](ManagerOptions& o) {
    // Records each address it is asked to stop and reports success.
    o.stop_developer_service = [&stopped](std::string_view l) {
      stopped.emplace_back(l);
      return true;
    };
    o.port_cleaner = std::make_shared<testing::RecordingPortCleaner>(
        processutil::KillOutcome{false, base::Error::New("停止端口占用进程失败：4242")});
  });
  s = developer->Ensure(base::Context::Background(), Enabled(own.port()));
  EXPECT_TRUE(s.externally_managed);
  // The callback's success makes the stop succeed despite the cleaner's error.
  EXPECT_FALSE(developer->Stop());
  EXPECT_EQ(stopped, std::vector<std::string>{listen});
  EXPECT_EQ(developer->GetStatus().state, "pending");
  EXPECT_EQ(Messages(developer->GetLogs(1)), std::vector<std::string>{"开发环境已停止"});
}

TEST_F(ManagerTest, AValidationErrorLeavesARunningScriptAlone) {
  SetScript("exec sleep 1000");
  auto m = Make();
  const Config cfg = Enabled(testing::FreePort());
  ASSERT_EQ(m->Ensure(base::Context::Background(), cfg).state, "recovering");
  Config bad = cfg;
  bad.base_url = "10.0.2.2:18787";  // not a request target

  // While the script runs the state stays "recovering"; once the start is
  // 30 s old the message is the validation error.
  Status s = m->Ensure(base::Context::Background(), bad);
  EXPECT_EQ(s.state, "recovering");
  EXPECT_EQ(s.message, "开发环境启动中");
  EXPECT_TRUE(s.managed_by_desktop);
  // The validation error is recorded with a health result that has no endpoint, while our script
  // keeps running.
  EXPECT_EQ(s.last_error, "开发环境地址不合法");
  ASSERT_TRUE(s.last_health.has_value());
  EXPECT_EQ(s.last_health->message, "开发环境地址不合法");
  EXPECT_EQ(s.last_health->endpoint, "");
  clock_->Advance(30s);
  EXPECT_EQ(m->Observe(base::Context::Background(), bad).message, "开发环境地址不合法");
  // Asked to disable with an invalid configuration: reported disabled, not stopped.
  Config bad_off = bad;
  bad_off.enabled = false;
  s = m->Ensure(base::Context::Background(), bad_off);
  EXPECT_EQ(s.state, "disabled");
  // InvalidStatus stops nothing: the script of ours still runs.
  EXPECT_TRUE(s.managed_by_desktop);
  EXPECT_EQ(StartsLogged(*m), 1);
  EXPECT_FALSE(Contains(Messages(m->GetLogs(0)), "开发环境已停止"));
  EXPECT_TRUE(Cleanups().empty());

  // Nothing running: "error" with the validation text.
  EXPECT_FALSE(m->Stop());
  // With no script, no adoption and an error set, the state is error.
  s = m->Ensure(base::Context::Background(), bad);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "开发环境地址不合法");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(StartsLogged(*m), 1);
}

TEST_F(ManagerTest, HowTheScriptEndedIsItsLastError) {
  struct Case {
    const char* script;
    const char* error;
    const char* line;
  };
  const Case cases[] = {
      {"exit 0", "开发环境进程已退出", "开发环境退出：进程已结束"},
      {"echo 'start-local.sh: line 3: go: command not found' >&2; exit 127", kGoNotFound,
       "开发环境退出：未找到 Go 命令。请先安装 Go，或把 go 加入 PATH 后重新打开 Desktop。"},
      {"exit 3", "exit status 3", "开发环境退出：exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The script ends once Ensure has recorded its own result, which would
    // otherwise replace the exit's.
    (void)base::RemoveIfExists(tools_.Join("built"));
    SetScript("while [ ! -f '" + tools_.Join("built") + "' ]; do sleep 0.02; done\n" + c.script);
    auto m = Make();
    EXPECT_EQ(m->Ensure(base::Context::Background(), Enabled(testing::FreePort())).state, "recovering");
    LetGoBuild();
    // The exit callback sets the last error; with no script of ours left, the state turns to
    // error.
    ASSERT_TRUE(WaitUntil([&] { return m->GetStatus().state == "error"; }));
    Status s = m->GetStatus();
    EXPECT_EQ(s.message, c.error);
    // started_at is hidden once the run is no longer held.
    EXPECT_TRUE(s.started_at.empty());
    EXPECT_TRUE(Contains(Messages(m->GetLogs(0)), c.line));
  }
}

TEST_F(ManagerTest, AnExitIsJudgedByTheLinesOfItsOwnRun) {
  auto m = Make();
  const Config cfg = Enabled(testing::FreePort());
  // One manager runs both scripts, so the first run's "command not found" line is still in the
  // ring during the second.
  const std::pair<const char*, const char*> runs[] = {
      {"echo 'start-local.sh: line 3: go: command not found' >&2; exit 127", kGoNotFound},
      // Go was put right meanwhile; this run fails for a reason of its own.
      {"echo 'building'; exit 3", "exit status 3"},
  };
  for (const auto& [script, error] : runs) {
    SCOPED_TRACE(script);
    (void)base::RemoveIfExists(tools_.Join("built"));
    SetScript("while [ ! -f '" + tools_.Join("built") + "' ]; do sleep 0.02; done\n" + script);
    EXPECT_EQ(m->Ensure(base::Context::Background(), cfg).state, "recovering");
    LetGoBuild();
    ASSERT_TRUE(WaitUntil([&] { return m->GetStatus().state == "error"; }));
    // The second run is judged only by lines after its own start mark, so it reads exit status 3,
    // not Go not found.
    EXPECT_EQ(m->GetStatus().message, error);
  }
}

TEST_F(ManagerTest, StartFailuresBeforeTheStartStopNothing) {
  // Each manager first adopts a copy that answers on a port of its own, so
  // that stopping it would free that port; the new configuration then asks
  // for a start on another port. A start that fails before its stop leaves the
  // adopted copy alone; one that fails only at the start itself has stopped it.
  testing::HttpFixture adopted;
  adopted.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const std::string adopted_listen = "127.0.0.1:" + std::to_string(adopted.port());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void(ManagerOptions&)> options;
    std::string error;
    bool stops_the_adopted_copy;
  };
  const Case cases[] = {
      {"no start script", [this] { (void)base::RemoveIfExists(repo_.Join("scripts/start-local.sh")); }, {},
       "所选仓库缺少 scripts/start-local.sh", false},
      {"no go", [this] { SetScript("exec sleep 1000"); },
       [](ManagerOptions& o) {
         o.go = std::make_shared<testing::ScriptedGoLocator>(base::Error::New(kGoNotFound));
       },
       kGoNotFound, false},
      {"a go lookup that found no file", [this] { SetScript("exec sleep 1000"); },
       [](ManagerOptions& o) {
         // ENOENT counts as not existing and maps to the fixed text; EACCES below passes through
         // unchanged.
         o.go = std::make_shared<testing::ScriptedGoLocator>(base::Error::FromErrno(ENOENT, "stat", "/opt/go/bin/go"));
       },
       kGoNotFound, false},
      {"another go lookup failure", [this] { SetScript("exec sleep 1000"); },
       [](ManagerOptions& o) {
         o.go = std::make_shared<testing::ScriptedGoLocator>(base::Error::FromErrno(EACCES, "stat", "/opt/go/bin/go"));
       },
       "stat /opt/go/bin/go: permission denied", false},
      {"a script that cannot run", [this] { repo_.WriteFile("scripts/start-local.sh", "echo hi\n", 0644); }, {},
       "permission denied", true},
  };
  // Recorded only: the adopted copy is this test's own server.
  cleaner_ = std::make_shared<testing::RecordingPortCleaner>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleaner_->Clear();
    auto m = Make([&](ManagerOptions& o) {
      if (c.options) c.options(o);
    });
    // Adopting makes the fixture's enabled configuration the last one, and its port is what a stop
    // would free.
    ASSERT_EQ(m->Ensure(base::Context::Background(), Enabled(adopted.port())).state, "healthy");
    c.prepare();
    // A new port changes the configuration, and with no script of ours it asks for a start.
    Status s = m->Ensure(base::Context::Background(), Enabled(testing::FreePort()));
    // No script of ours runs after any of these failures, so the error decides the state.
    EXPECT_EQ(s.state, "error");
    EXPECT_TRUE(base::Contains(s.message, c.error)) << s.message;
    ASSERT_TRUE(s.last_health.has_value());
    EXPECT_EQ(s.last_health->message, s.message);
    // A failed start logs no start line.
    EXPECT_EQ(StartsLogged(*m), 0);
    EXPECT_EQ(Cleanups(), c.stops_the_adopted_copy ? std::vector<std::string>{adopted_listen} : std::vector<std::string>{});
  }
}

TEST_F(ManagerTest, TheLogKeepsThreeHundredLinesAndMirrorsThemToItsFile) {
  // 320 numbered lines, each followed by a blank one. The blanks are dropped, and the numbered
  // ones overflow the 300-line ring.
  SetScript("i=0; while [ $i -lt 320 ]; do echo \"line $i\"; echo '   '; i=$((i+1)); done; exec sleep 1000");
  auto m = Make();
  (void)m->Ensure(base::Context::Background(), Enabled(testing::FreePort()));
  ASSERT_TRUE(WaitUntil([&] { return Contains(Messages(m->GetLogs(0)), "line 319"); }));
  auto all = m->GetLogs(0);
  EXPECT_EQ(all.size(), kMaxLogLines);
  EXPECT_EQ(m->GetStatus().recent_log_count, static_cast<int64_t>(kMaxLogLines));
  EXPECT_FALSE(Contains(Messages(all), "line 0"));
  for (const auto& l : all) EXPECT_FALSE(base::IsBlank(l.message));
  // A limit above the count returns everything; 5 returns the newest five, oldest first.
  EXPECT_EQ(m->GetLogs(1000), all);
  EXPECT_EQ(m->GetLogs(5), std::vector<LogLine>(all.end() - 5, all.end()));

  const std::string path = m->LogPath();
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(base::Contains(text.value, "] line 0\n"));
  EXPECT_TRUE(base::Contains(text.value, "[" + all.back().at + "] " + all.back().message + "\n"));
  struct stat file {}, dir {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &dir), 0);
  // The file is created 0600 and its directory 0755.
  EXPECT_EQ(file.st_mode & 0777, 0600);
  EXPECT_EQ(dir.st_mode & 0777, 0755);

  EXPECT_FALSE(m->Stop());
  m->ClearLogs();
  EXPECT_TRUE(m->GetLogs(0).empty());
  // ClearLogs also deletes the file.
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(ManagerTest, ALogFileThatCannotBeWrittenLeavesTheLinesInMemory) {
  // A regular file stands where the log directory should be, so MkdirAll and open fail and the
  // lines live in memory only.
  const std::string blocker = tools_.WriteFile("not-a-dir", "");
  auto m = Make([&](ManagerOptions& o) { o.log_path = blocker + "/logs/developer-environment.log"; });
  const Config cfg = Enabled(testing::FreePort());
  // Nothing runs there: not connected, but no error recorded, since no script is ours.
  Status s = m->Observe(base::Context::Background(), cfg);
  EXPECT_EQ(s.state, "pending");
  EXPECT_EQ(Messages(m->GetLogs(0)),
            std::vector<std::string>{"开发环境健康检查未连通：" + LoopbackHealthEndpoint(cfg.base_url)});
  EXPECT_EQ(s.recent_log_count, 1);
  // The blocking file is left empty.
  EXPECT_EQ(base::ReadFile(blocker).value, "");
  m->ClearLogs();
  EXPECT_TRUE(m->GetLogs(0).empty());
}

TEST_F(ManagerTest, ObserveNeverStartsOrStops) {
  SetScript("exec sleep 1000");
  auto m = Make();
  const Config cfg = Enabled(testing::FreePort());
  // Nothing listens and nothing starts: pending, with no error.
  Status s = m->Observe(base::Context::Background(), cfg);
  EXPECT_EQ(s.state, "pending");
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(StartsLogged(*m), 0);
  (void)m->Ensure(base::Context::Background(), cfg);
  Config off = cfg;
  off.enabled = false;
  // Observe reports disabled but does not stop the script Ensure started.
  EXPECT_EQ(m->Observe(base::Context::Background(), off).state, "disabled");
  EXPECT_TRUE(m->GetStatus().managed_by_desktop);
  // Back to the same configuration: Observe recorded it, so Ensure restarts nothing.
  (void)m->Observe(base::Context::Background(), cfg);
  (void)m->Ensure(base::Context::Background(), cfg);
  EXPECT_EQ(StartsLogged(*m), 1);
  EXPECT_FALSE(m->Stop());
}

TEST_F(ManagerTest, ObserveRecordsAFailedProbeAsTheErrorOnlyOfACopyOfItsOwn) {
  std::atomic<int> answer{200};
  testing::HttpFixture copy;
  copy.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) { res.status = answer.load(); });
  SetScript("exec sleep 1000");
  // Recorded only: the copy is this test's own server.
  cleaner_ = std::make_shared<testing::RecordingPortCleaner>();
  auto m = Make();
  const Config cfg = Enabled(copy.port());
  // The fixture answers 200 and is adopted.
  ASSERT_EQ(m->Ensure(base::Context::Background(), cfg).state, "healthy");
  answer = 503;
  // A 503 from an adopted copy is no error of ours: pending, an empty last error, and the probe
  // message kept.
  Status s = m->Observe(base::Context::Background(), cfg);
  EXPECT_EQ(s.state, "pending");
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.last_health->message, "HTTP 503");

  // This Ensure probes 503, adopts nothing and starts the sleeping script. Its stop first hands
  // the fixture's port to the record-only cleaner.
  ASSERT_EQ(m->Ensure(base::Context::Background(), cfg).state, "recovering");
  ASSERT_TRUE(m->GetStatus().managed_by_desktop);
  answer = 200;
  s = m->Observe(base::Context::Background(), cfg);
  EXPECT_EQ(s.state, "healthy");
  EXPECT_EQ(s.last_error, "");
  answer = 503;
  s = m->Observe(base::Context::Background(), cfg);
  // Now the script is ours, so the failed probe becomes the last error and the state reads
  // recovering.
  EXPECT_EQ(s.state, "recovering");
  EXPECT_EQ(s.last_error, "HTTP 503");
  EXPECT_EQ(StartsLogged(*m), 1);
  EXPECT_FALSE(m->Stop());
}

}  // namespace
}  // namespace larkspindle::devenv
