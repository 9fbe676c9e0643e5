/*
 * Tests the backend Manager against scripted fake services installed in a temporary checkout and,
 * when the build provides it, against the real service. ManagerTest builds the checkout and hands
 * out managers that share one redactor. In TearDown it stops each manager and waits until every
 * started process has been seen to end, so no waiter task outlives the test. The tests act only
 * through the public methods and judge the results by Status, the log ring, the widget endpoint
 * and the health record. Table tests at the end check ClassifyProcessError,
 * ParseWidgetEndpointLine and ParseServingLine on their own.
 */
#include "desktop-app/internal/backend/manager.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop-app/internal/backend/loopback.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/settings/platform.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::backend {
namespace {

using testing::TempDir;
using testing::WaitUntil;

// The texts Status and the checks must show. The first three are the fixed hints
// ClassifyProcessError gives for an address in use, a missing access token and a permission
// problem. kNotStarted and kRunning are the messages of the missing and running states.
// kNoConnection is the local check's connection message.
constexpr const char* kAddressInUse = "监听地址已被占用，请更换端口或停止占用进程。";
constexpr const char* kCodexToken = "Codex 当前未登录，缺少 access token。";
constexpr const char* kPermission = "启动 sidecar 时遇到权限问题，请检查二进制可执行权限和配置目录权限。";
constexpr const char* kNotStarted = "LarkSpindle 本机服务尚未启动";
constexpr const char* kRunning = "LarkSpindle 本机服务已启动。";
// The home the shared redactor replaces with ~; fakes echo paths below it, and a TempHome at this
// path lets the config path label be checked the same way.
constexpr const char* kFakeHome = "/home/tester";
constexpr const char* kNoConnection = "尚未连接到 sidecar /healthz。";

// Reads a whole file in binary mode, so the fake's newline-separated argument list comes back byte
// for byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All log messages, oldest first: a limit of 0 asks GetBackendLogs for the whole ring.
std::vector<std::string> Messages(const Manager& m) {
  std::vector<std::string> out;
  for (const LogLine& line : m.GetBackendLogs(0)) out.push_back(line.message);
  return out;
}

// The newest log message, or empty when the ring is empty; a limit of 1 gives exactly the newest
// line.
std::string LastMessage(const Manager& m) {
  auto lines = m.GetBackendLogs(1);
  return lines.empty() ? "" : lines.front().message;
}

// Where a checkout ships its service (below the application root).
constexpr const char* kServiceRel = "repo/desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG;
// What Status reports as binary_source for the shipped service: kServiceRel without the
// application root repo/desktop-app.
constexpr const char* kServiceLabel = "bundled/larkspindle/" LS_PLATFORM_TAG;

// A checkout in a temporary directory whose shipped service is a scripted
// fake (or a copy of the real service), and managers for it.
class ManagerTest : public ::testing::Test {
 protected:
  // Every waiter task has finished before the test ends: none may still run
  // while the test program exits.
  void TearDown() override {
    // StopBackend kills whatever still runs; the exit count must then catch up with the start
    // count, which also covers processes replaced by restarts and ones that ended by themselves.
    for (auto& m : managers_) {
      m->StopBackend();
      EXPECT_TRUE(WaitUntil([&] { return m->ExitsObserved() == m->ProcessesStarted(); }));
    }
  }

  // The root given to the locator; the shipped service is looked for below it, at kServiceRel.
  std::string AppRoot() const { return dir_.Join("repo/desktop-app"); }
  // Creates the service directory on each call, so the script or file can be written there
  // whatever the test did before.
  std::string BinDir() const {
    std::filesystem::create_directories(dir_.Join(kServiceRel));
    return dir_.Join(kServiceRel);
  }
  // Writes the fake service as an executable script named larkspindle and returns its path; a
  // later call replaces the script, so one test can run several bodies in turn.
  std::string InstallFake(const std::string& body) const { return testing::WriteScript(BinDir(), "larkspindle", body); }
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }

  // Each manager is kept so that TearDown can stop it and wait for its waiters; the clock
  // parameter lets a test fix the stamps of log lines and starts.
  std::shared_ptr<Manager> Make(std::shared_ptr<base::Clock> clock = base::DefaultClock()) {
    auto m = NewManager(NewBinaryLocator(AppRoot()), redactor_, std::move(clock));
    managers_.push_back(m);
    return m;
  }

  // A minimal start configuration: the fakes never read the config path, so it need not exist, and
  // the default listen gives the derived public base URL and probe path the tests expect.
  static StartConfig Config(const std::string& listen = "127.0.0.1:18787") {
    StartConfig cfg;
    cfg.config_path = "/tmp/none/config.json";
    cfg.listen = listen;
    return cfg;
  }

  TempDir dir_;
  std::shared_ptr<logging::Redactor> redactor_ = std::make_shared<logging::Redactor>(kFakeHome);
  std::vector<std::shared_ptr<Manager>> managers_;
};

TEST_F(ManagerTest, StartPassesTheFlagsCapturesTheEndpointAndStopKeepsTheConfiguration) {
  testing::TempHome home;
  const std::string args_file = Path("args");
  // The fake writes its arguments one per line, then a line with a secret and a home path for the
  // redactor, then a padded announcement on stdout that parses, then an https one on stderr that
  // is rejected, and then it keeps running.
  InstallFake("printf '%s\\n' \"$@\" > '" + args_file + "'\n" +
              "echo 'starting with token=abc123 in /home/tester/work'\n"
              "echo 'LARKSPINDLE_WIDGET_ENDPOINT= http://127.0.0.1:09000/ '\n"
              "echo 'LARKSPINDLE_WIDGET_ENDPOINT=https://127.0.0.1:9000' >&2\n"
              "exec sleep 600\n");
  const base::SystemTime t0 = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01
  auto clock = std::make_shared<base::FakeClock>(t0);
  auto m = Make(clock);

  StartConfig cfg;
  cfg.config_path = home.path() + "/cfg/config.json";
  cfg.listen = "127.0.0.1:18787";
  cfg.public_base_url = " ";
  cfg.pairing_slot = " dev ";
  cfg.widget_listen = "127.0.0.1:0";
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), cfg));

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  // Returns once the valid announcement has been taken from the output; its leading zero in 09000
  // and its trailing slash are dropped in the normalised form.
  auto endpoint = m->WaitForWidgetEndpoint(ctx);
  cancel();
  ASSERT_TRUE(endpoint.ok()) << endpoint.err.message();
  EXPECT_EQ(endpoint.value, "http://127.0.0.1:9000");
  EXPECT_EQ(m->WidgetEndpoint(), "http://127.0.0.1:9000");

  // Only two lines reach the ring: the line with the secret and the rejected announcement, since
  // the accepted one is kept out of the log.
  ASSERT_TRUE(WaitUntil([&] { return m->GetBackendLogs(0).size() == 2; }));
  // Waits until the file ends with the last argument, so that a file the fake is still writing is
  // never compared.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(args_file) && base::HasSuffix(ReadFile(args_file), "127.0.0.1:0\n"); }));
  EXPECT_EQ(ReadFile(args_file), "serve\n--config\n" + cfg.config_path +
                                     "\n--listen\n127.0.0.1:18787\n--public-base-url\nhttp://127.0.0.1:18787\n"
                                     "--pairing-slot\ndev\n--widget-listen\n127.0.0.1:0\n");
  // The valid announcement is kept out of the log, the invalid one is not.
  auto logs = m->GetBackendLogs(0);
  // stdout and stderr are read separately, so the two lines may reach the ring in either order;
  // sorting makes the comparison independent of that order.
  std::vector<std::string> messages{logs[0].message, logs[1].message};
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"LARKSPINDLE_WIDGET_ENDPOINT=https://127.0.0.1:9000",
                                                "starting with token=[REDACTED] in ~/work"}));
  // The fake clock has not moved, so the line carries t0 in local RFC 3339 form.
  EXPECT_EQ(logs[0].at, base::FormatRFC3339Local(t0));

  DesktopStatus s = m->Status();
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.message, kRunning);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.started_at, base::FormatRFC3339Local(t0));
  EXPECT_EQ(s.binary_source, kServiceLabel);
  // The resolved binary is shown as the label plus the executable name, not as the absolute path
  // in the temporary directory.
  EXPECT_EQ(s.resolved_binary, std::string(kServiceLabel) + "/larkspindle");
  EXPECT_EQ(s.friendly_error, "");
  EXPECT_EQ(s.recent_log_count, 2);
  EXPECT_EQ(s.health_probe_path, "http://127.0.0.1:18787/healthz");
  // The config path below the temporary home is shown with ~ in place of the home.
  EXPECT_EQ(s.config_path_label, "~/cfg/config.json");
  EXPECT_EQ(s.configured_listen, "127.0.0.1:18787");
  EXPECT_EQ(s.configured_public_base_url, "http://127.0.0.1:18787");
  EXPECT_EQ(s.configured_pairing_slot, "dev");
  EXPECT_EQ(s.configured_widget_listen, "127.0.0.1:0");
  EXPECT_EQ(s.widget_endpoint, "http://127.0.0.1:9000");

  // A start while running changes nothing, whatever the configuration.
  EXPECT_FALSE(m->StartBackend(base::Context::Background(), Config("127.0.0.1:1")));
  // The ignored start stored nothing: listen and the start time still come from the first start.
  EXPECT_EQ(m->LastStartConfig().listen, "127.0.0.1:18787");
  EXPECT_EQ(m->Status().started_at, base::FormatRFC3339Local(t0));

  // A health result of this run, as the shell's check would store it.
  health::HealthStatus checked;
  checked.ok = true;
  checked.message = "HTTP 200";
  checked.http_code = 200;
  checked.endpoint = "http://127.0.0.1:18787/healthz";
  // Stored directly rather than by a check, so the test can follow this same pointer through the
  // stop and the next start.
  m->RememberHealth(std::make_shared<const health::HealthStatus>(checked));
  const auto remembered = m->LastHealth();

  // Moving the clock by five seconds shows that the stop line is stamped when the stop happens,
  // not at the start.
  clock->Advance(std::chrono::seconds(5));
  EXPECT_FALSE(m->StopBackend());
  EXPECT_EQ(LastMessage(*m), "backend sidecar stopped");
  EXPECT_EQ(m->GetBackendLogs(1).front().at, base::FormatRFC3339Local(t0 + std::chrono::seconds(5)));
  // Its waiter finishes without leaving an exit line or an error behind.
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
  // After a stop the state is missing rather than error, and the start time and the endpoint are
  // cleared. The last configuration, its probe path and the remembered health stay.
  s = m->Status();
  EXPECT_EQ(s.state, "missing");
  EXPECT_EQ(s.message, kNotStarted);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.started_at, "");
  EXPECT_EQ(s.widget_endpoint, "");
  // Three lines: the two of the run and the stop line.
  EXPECT_EQ(s.recent_log_count, 3);
  EXPECT_EQ(LastMessage(*m), "backend sidecar stopped");
  EXPECT_EQ(s.configured_listen, "127.0.0.1:18787");
  EXPECT_EQ(s.configured_public_base_url, "http://127.0.0.1:18787");
  EXPECT_EQ(s.configured_pairing_slot, "dev");
  EXPECT_EQ(s.configured_widget_listen, "127.0.0.1:0");
  EXPECT_EQ(s.config_path_label, "~/cfg/config.json");
  EXPECT_EQ(s.health_probe_path, "http://127.0.0.1:18787/healthz");
  EXPECT_EQ(s.last_health, remembered);

  // A stop with nothing running succeeds and logs nothing.
  EXPECT_FALSE(m->StopBackend());
  // A snapshot of the three lines; the next start must keep them as the oldest three.
  const auto before_start = Messages(*m);
  EXPECT_EQ(before_start.size(), 3u);

  // The next start keeps the earlier run's lines and health result.
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), cfg));
  const auto after_start = Messages(*m);
  // The new run may already have written lines, so the log only has to be at least as long as
  // before.
  ASSERT_GE(after_start.size(), before_start.size());
  EXPECT_EQ(std::vector<std::string>(after_start.begin(), after_start.begin() + 3), before_start);
  EXPECT_EQ(m->Status().last_health, remembered);
}

TEST_F(ManagerTest, ExitsAreClassifiedFromTheErrorAndTheLastLine) {
  // Each case is a fake body, the state and message Status must show after its exit, and the
  // expected newest log line. An exit with a nonzero status or a signal logs its classified text
  // after "backend sidecar exited: ". An exit with status 0 logs nothing of its own, so the fake's
  // own line stays the newest.
  const struct {
    const char* name;
    const char* body;
    const char* state;
    const char* message;
    const char* last_line;
  } cases[] = {
      {"address in use, any case", "echo 'listen tcp 127.0.0.1:1: bind: Address Already In Use' >&2\nexit 1\n",
       "error", kAddressInUse, "backend sidecar exited: 监听地址已被占用，请更换端口或停止占用进程。"},
      {"codex token", "echo 'fatal: codex access token missing'\nexit 2\n", "error", kCodexToken,
       "backend sidecar exited: Codex 当前未登录，缺少 access token。"},
      {"permission", "echo 'open /etc/x: Permission denied' >&2\nexit 1\n", "error", kPermission,
       "backend sidecar exited: 启动 sidecar 时遇到权限问题，请检查二进制可执行权限和配置目录权限。"},
      {"other status", "echo boom\nexit 3\n", "error", "exit status 3", "backend sidecar exited: exit status 3"},
      {"killed", "echo bye\nkill -9 $$\n", "error", "signal: killed", "backend sidecar exited: signal: killed"},
      {"clean exit", "echo 'all good'\nexit 0\n", "missing", kNotStarted, "all good"},
  };
  // Each case reinstalls the script and makes a fresh manager, so every case counts exactly one
  // start and one exit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFake(c.body);
    auto m = Make();
    ASSERT_FALSE(m->StartBackend(base::Context::Background(), Config()));
    // The exit is recorded on the waiter's thread; waiting for the count keeps the status reads
    // below from racing it.
    ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
    const DesktopStatus s = m->Status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.message);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(LastMessage(*m), c.last_line);
    // friendly_error carries the classified text only in the error state; a clean exit leaves it
    // empty.
    EXPECT_EQ(s.friendly_error, std::string(c.state) == "error" ? c.message : "");
    // The exit leaves the last start's configuration in the status.
    EXPECT_EQ(s.configured_listen, "127.0.0.1:18787");
    EXPECT_EQ(s.configured_public_base_url, "http://127.0.0.1:18787");
    EXPECT_EQ(s.health_probe_path, "http://127.0.0.1:18787/healthz");
    // A stop with nothing running does not clear the error.
    EXPECT_FALSE(m->StopBackend());
    EXPECT_EQ(m->Status().state, c.state);
  }
}

// Another program on the port answers /healthz just like the service; the
// supervisor's own check counts the answer only while the process it started
// runs and has announced with its serving line that it holds that port.
TEST_F(ManagerTest, AHealthAnswerCountsOnlyFromTheServiceWeStarted) {
  // An HTTP server on a loopback port that answers /healthz with ok, so only the serving-line and
  // still-running rules of CheckOwnHealthWithConfig can make the own check fail.
  testing::HttpFixture other;
  other.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"build":{"version":"9.9.9","commit":"feed"},"config":{"listen":"0.0.0.0:1"}})",
                    "application/json");
  });
  const std::string port = std::to_string(other.port());
  const StartConfig cfg = Config("0.0.0.0:" + port);  // probed on loopback, where the other program is
  const std::string endpoint = other.url("/healthz");
  // Builds a line in the service's serving format on stderr; ParseServingLine reads listen from
  // it.
  auto serving_on = [](const std::string& listen) {
    return "echo 'larkspindle 1.2.3 (abc1234) serving on " + listen +
           ", public base URL http://10.0.0.2:8787, pairing slot beta (not paired)' >&2\n";
  };
  // Each case gives a fake body, how long the check may wait, and whether the own check passes and
  // with which message. A bind failure fails with the address hint taken from the process's exit.
  // The silent runner fails when its short limit ends. A run that announces another port, or ends
  // cleanly, fails with the connection message.
  const struct {
    std::string name;
    std::string body;
    std::chrono::milliseconds limit;
    bool ok;
    std::string message;
  } cases[] = {
      {"serves on the port", serving_on("0.0.0.0:" + port) + "exec sleep 600\n", std::chrono::seconds(20), true,
       "HTTP 200"},
      {"found the port taken", "echo 'larkspindle: listen tcp 0.0.0.0:" + port +
                                   ": bind: address already in use' >&2\nexit 1\n",
       std::chrono::seconds(20), false, kAddressInUse},
      {"runs without announcing", "exec sleep 600\n", std::chrono::milliseconds(300), false, kNoConnection},
      {"serves on another port", serving_on("0.0.0.0:1") + "exec sleep 600\n", std::chrono::seconds(20), false,
       kNoConnection},
      {"ended cleanly without serving", "exit 0\n", std::chrono::seconds(20), false, kNoConnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFake(c.body);
    auto m = Make();
    ASSERT_FALSE(m->StartBackend(base::Context::Background(), cfg));
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), c.limit);
    // Waits inside for the serving line or the end of the process, bounded by the case's limit.
    const auto checked = m->CheckOwnHealthWithConfig(ctx, cfg);
    cancel();
    EXPECT_EQ(checked.value.ok, c.ok);
    EXPECT_EQ(checked.value.message, c.message);
    EXPECT_EQ(checked.value.endpoint, endpoint);
    // An error comes back exactly when the record is not OK, and its text is the record's message.
    EXPECT_EQ(static_cast<bool>(checked.err), !c.ok);
    if (checked.err) {
      EXPECT_EQ(checked.err.message(), c.message);
    }
    ASSERT_NE(m->LastHealth(), nullptr);
    // The result is stored whether it passed or not, so Status also shows a failed own check.
    EXPECT_EQ(*m->LastHealth(), checked.value);  // what the status shows
    // The plain check still takes whatever answers.
    EXPECT_TRUE(m->CheckHealthWithConfig(base::Context::Background(), cfg).value.ok);
    (void)m->StopBackend();
  }

  // After a stop (and before any start) nothing of ours serves: no waiting.
  auto never = Make();
  // The background context never ends, so the mere fact that this returns shows the check does not
  // wait when nothing of this manager has run.
  EXPECT_EQ(never->CheckOwnHealthWithConfig(base::Context::Background(), cfg).value.message, kNoConnection);
  InstallFake(cases[0].body);
  auto stopped = Make();
  ASSERT_FALSE(stopped->StartBackend(base::Context::Background(), cfg));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(stopped->CheckOwnHealthWithConfig(ctx, cfg).value.ok);
  cancel();
  ASSERT_FALSE(stopped->StopBackend());
  // The same holds after a stop: the stopped run's serving line no longer counts.
  EXPECT_EQ(stopped->CheckOwnHealthWithConfig(base::Context::Background(), cfg).value.message, kNoConnection);
  // WaitForServing alone returns the same text as its error.
  EXPECT_EQ(stopped->WaitForServing(base::Context::Background(), cfg.listen).message(), kNoConnection);
}

TEST_F(ManagerTest, TheEndOfTheContextKillsTheService) {
  InstallFake("exec sleep 600\n");
  auto m = Make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_FALSE(m->StartBackend(ctx, Config()));
  EXPECT_EQ(m->Status().state, "running");
  // Ending the start's context kills the process. This exit did not come through a stop, so it
  // shows as an error with the signal's text.
  cancel();
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
  const DesktopStatus s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "signal: killed");
  EXPECT_EQ(LastMessage(*m), "backend sidecar exited: signal: killed");
}

// The user's stop holds against the program's own starts and restarts, and
// any start of the user's ends it.
TEST_F(ManagerTest, TheUsersStopHoldsUntilTheUserStartsAgain) {
  InstallFake("exec sleep 600\n");
  auto m = Make();
  const auto ctx = base::Context::Background();
  // An automatic start is allowed while no user stop holds.
  ASSERT_FALSE(m->StartBackend(ctx, Config(), Starter::kAutomatic));
  ASSERT_FALSE(m->StopBackendByUser());
  DesktopStatus s = m->Status();
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.stopped_by_user);
  EXPECT_EQ(s.message, kMsgStoppedByUser);
  EXPECT_EQ(base::ToJson(s)["stoppedByUser"], true);

  // While the hold stands, both automatic paths are refused and start no process: the count is
  // still that of the first start.
  EXPECT_TRUE(base::Is(m->StartBackend(ctx, Config(), Starter::kAutomatic), ErrStoppedByUser));
  EXPECT_TRUE(base::Is(m->RestartBackend(ctx, Config(), Starter::kAutomatic), ErrStoppedByUser));
  EXPECT_EQ(m->ProcessesStarted(), 1u);
  EXPECT_FALSE(m->Status().running);

  // A restart by the user (the default starter) ends the hold and starts the service again.
  ASSERT_FALSE(m->RestartBackend(ctx, Config()));
  s = m->Status();
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.stopped_by_user);
  EXPECT_FALSE(base::ToJson(s).contains("stoppedByUser"));
  // A stop of the program's own (shut-down, a restart) holds nothing.
  ASSERT_FALSE(m->StopBackend());
  // StopBackend sets no hold, so an automatic start after it goes ahead.
  EXPECT_FALSE(m->StartBackend(ctx, Config(), Starter::kAutomatic));
  EXPECT_TRUE(m->Status().running);
}

TEST_F(ManagerTest, MissingExecutableIsReportedWithTheHint) {
  auto m = Make();
  DesktopStatus before = m->Status();
  EXPECT_EQ(before.state, "missing");
  EXPECT_EQ(before.message, BinaryLocator::FriendlyError());
  EXPECT_EQ(before.friendly_error, BinaryLocator::FriendlyError());
  EXPECT_EQ(before.health_probe_path, "http://127.0.0.1:8787/healthz");
  const base::Json j = ToJson(before);
  // None of the configuration or run fields are written to the JSON before a successful start.
  for (const char* key : {"configPathLabel", "configuredListen", "configuredPublicBaseUrl", "configuredPairingSlot",
                          "configuredWidgetListen", "startedAt", "widgetEndpoint", "lastHealth"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }

  const base::Error err = m->StartBackend(base::Context::Background(), Config());
  // ErrBinaryNotFound puts the status into the error state and logs exactly one "missing" line.
  EXPECT_TRUE(base::Is(err, ErrBinaryNotFound));
  const DesktopStatus s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, BinaryLocator::FriendlyError());
  EXPECT_EQ(s.friendly_error, BinaryLocator::FriendlyError());
  EXPECT_EQ(Messages(*m), std::vector<std::string>{"backend sidecar missing: " + BinaryLocator::FriendlyError()});
  EXPECT_EQ(s.configured_listen, "");  // only a successful start is remembered

  // The status looks for the executable itself, without a start; the error
  // of the failed start still comes first.
  const std::string path = InstallFake("exec sleep 600\n");
  DesktopStatus found = m->Status();
  EXPECT_EQ(found.binary_source, kServiceLabel);
  EXPECT_EQ(found.resolved_binary, std::string(kServiceLabel) + "/larkspindle");
  // The state and the message stay those of the failed start until a start succeeds.
  EXPECT_EQ(found.state, "error");
  EXPECT_EQ(found.message, BinaryLocator::FriendlyError());

  // Once it has gone again, the last one found is still named beside the hint.
  ASSERT_TRUE(std::filesystem::remove(path));
  // The last executable that was found is still named, while the hint comes back as
  // friendly_error.
  const DesktopStatus gone = m->Status();
  EXPECT_EQ(gone.binary_source, kServiceLabel);
  EXPECT_EQ(gone.resolved_binary, std::string(kServiceLabel) + "/larkspindle");
  EXPECT_EQ(gone.friendly_error, BinaryLocator::FriendlyError());
  EXPECT_EQ(Messages(*m).size(), 1u);  // looking logs nothing
}

TEST_F(ManagerTest, AnExecutableThatCannotBeStartedNamesTheFailure) {
  // No execute bit: the spawn fails (root included).
  const std::string path = dir_.WriteFile(std::string(kServiceRel) + "/larkspindle", "#!/bin/sh\nexec sleep 600\n", 0644);
  auto m = Make();
  const base::Error err = m->StartBackend(base::Context::Background(), Config());
  ASSERT_TRUE(err);
  // The spawn's own error text names permission denied, and Status classifies it as the permission
  // hint.
  EXPECT_TRUE(base::Contains(err.message(), "permission denied")) << err.message();
  DesktopStatus s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, kPermission);
  EXPECT_EQ(s.friendly_error, kPermission);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(Messages(*m), std::vector<std::string>{"backend sidecar start failed: " + err.message()});
  // The "start failed" line carries the spawn error, which names the executable's full path.
  EXPECT_TRUE(base::Contains(LastMessage(*m), path)) << LastMessage(*m);

  // Once it can run, a start clears the error.
  InstallFake("exec sleep 600\n");
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), Config()));
  s = m->Status();
  EXPECT_EQ(s.state, "running");
  // The successful start cleared the last error, so no friendly error is left.
  EXPECT_EQ(s.friendly_error, "");
}

TEST_F(ManagerTest, AnExitIsNotJudgedByALineFromBeforeItsRun) {
  // The newest line says "permission denied", from a start that failed.
  dir_.WriteFile(std::string(kServiceRel) + "/larkspindle", "#!/bin/sh\nexec sleep 600\n", 0644);
  auto m = Make();
  // The failed start leaves a line about permission denied as the newest in the log.
  ASSERT_TRUE(m->StartBackend(base::Context::Background(), Config()));
  ASSERT_EQ(m->Status().message, kPermission);

  // Put right, the next run ends without a word of its own.
  InstallFake("exit 4\n");
  // The next run writes nothing, so at its exit the newest line is still the old one. The
  // classifier must pass over lines from before the run, or the exit would show the permission
  // hint instead of exit status 4.
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), Config()));
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
  const DesktopStatus s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "exit status 4");
  EXPECT_EQ(LastMessage(*m), "backend sidecar exited: exit status 4");
}

TEST_F(ManagerTest, TheRingKeepsTheNewest400RedactedNonBlankLines) {
  InstallFake(
      "i=1\n"
      "while [ $i -le 401 ]; do echo \"line $i token=secret$i\"; i=$((i+1)); done\n"
      "echo ''\n"
      "echo '   '\n"
      "printf '\\t\\r\\n'\n"
      "echo 'Authorization: Bearer abc.def in /home/tester/logs'\n"
      "exit 0\n");
  auto m = Make();
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), Config()));
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
  // The last line must show both the bearer token and the home path redacted.
  ASSERT_TRUE(WaitUntil([&] { return LastMessage(*m) == "Authorization: Bearer [REDACTED] in ~/logs"; }));
  const auto all = Messages(*m);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front(), "line 3 token=[REDACTED]");
  EXPECT_EQ(all[398], "line 401 token=[REDACTED]");
  EXPECT_EQ(m->Status().state, "missing");  // a clean exit leaves no error and no exit line

  const struct {
    long limit;
    size_t want;
  } limits[] = {{0, 400}, {-1, 400}, {1, 1}, {5, 5}, {399, 399}, {400, 400}, {1000, 400}};
  for (const auto& l : limits) {
    const auto got = m->GetBackendLogs(l.limit);
    ASSERT_EQ(got.size(), l.want) << l.limit;
    EXPECT_EQ(got.back().message, all.back());
    EXPECT_EQ(got.front().message, all[400 - l.want]);
  }
}

TEST_F(ManagerTest, AnOverlongLineIsCutAndReadingGoesOn) {
  // 200000 x characters without a newline, then a newline, then "after". The long line is cut to
  // base::kMaxProcessLine and reading goes on with the next line.
  InstallFake("head -c 200000 /dev/zero | tr '\\0' 'x'\necho\necho after\nexit 0\n");
  auto m = Make();
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), Config()));
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return LastMessage(*m) == "after"; }));
  const auto all = Messages(*m);
  // Two lines: the cut line and "after". The rest of the overlong line does not turn into further
  // lines.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::string(base::kMaxProcessLine, 'x'));
  EXPECT_EQ(m->Status().state, "missing");
}

TEST_F(ManagerTest, WaitForWidgetEndpointWakesOnCancellation) {
  auto m = Make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> done{false};
  base::Result<std::string> got;
  // WaitForWidgetEndpoint blocks, so it runs on its own thread; nothing has been started, so only
  // the cancel can wake it.
  std::thread waiter([&] {
    got = m->WaitForWidgetEndpoint(ctx);
    done = true;
  });
  cancel();
  const bool woke = WaitUntil([&] { return done.load(); });
  if (!woke) m->StartBackend(base::Context::Background(), Config());  // unreachable unless broken; never hang
  waiter.join();
  ASSERT_TRUE(woke);
  EXPECT_EQ(got.value, "");
  // A cancelled wait returns an empty endpoint together with ErrCanceled.
  EXPECT_TRUE(base::Is(got.err, base::ErrCanceled));

  // An already ended context returns at once.
  auto ended = m->WaitForWidgetEndpoint(ctx);
  EXPECT_TRUE(base::Is(ended.err, base::ErrCanceled));
}

TEST_F(ManagerTest, WaitForWidgetEndpointWakesEveryWaiterWhenTheEndpointArrives) {
  const std::string trigger = Path("trigger");
  // The fake waits for a trigger file, so the announcement comes only after all three waiters have
  // been started.
  InstallFake("while [ ! -f '" + trigger + "' ]; do sleep 0.01; done\n"
              "echo 'LARKSPINDLE_WIDGET_ENDPOINT=http://[::1]:7001'\n"
              "exec sleep 600\n");
  auto m = Make();
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), Config()));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  std::vector<base::Result<std::string>> results(3);
  std::vector<std::thread> waiters;
  // Each thread copies ctx and the manager's shared pointer, and writes only its own result slot.
  for (auto& r : results) waiters.emplace_back([&r, ctx = ctx, m] { r = m->WaitForWidgetEndpoint(ctx); });
  dir_.WriteFile("trigger", "");
  for (auto& t : waiters) t.join();
  cancel();
  for (const auto& r : results) {
    EXPECT_FALSE(r.err) << r.err.message();
    // The bracketed IPv6 loopback form is accepted as it is.
    EXPECT_EQ(r.value, "http://[::1]:7001");
  }
  EXPECT_EQ(m->Status().widget_endpoint, "http://[::1]:7001");
  // The endpoint ends with the process.
  m->StopBackend();
  EXPECT_EQ(m->WidgetEndpoint(), "");
}

TEST_F(ManagerTest, ConfigPathLabelUsesTheHomeOnlyAtAPathBoundary) {
  testing::TempHome home;
  InstallFake("exec sleep 600\n");
  auto m = Make();
  StartConfig cfg = Config();
  // The home's text followed by 2 shares the home as a prefix but names another directory, so it
  // is not shortened.
  cfg.config_path = home.path() + "2/c.json";
  // With nothing running, the restart's stop succeeds and logs nothing, and the start follows.
  ASSERT_FALSE(m->RestartBackend(base::Context::Background(), cfg));
  EXPECT_EQ(m->Status().config_path_label, home.path() + "2/c.json");
  cfg.config_path = home.path() + "/c.json";
  ASSERT_FALSE(m->RestartBackend(base::Context::Background(), cfg));
  EXPECT_EQ(m->Status().config_path_label, "~/c.json");
  EXPECT_EQ(m->LastStartConfig().config_path, home.path() + "/c.json");
  // The restart's stop left its line; the replaced process leaves nothing.
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
  EXPECT_EQ(Messages(*m), std::vector<std::string>{"backend sidecar stopped"});
  EXPECT_EQ(m->Status().state, "running");
}

// Status, logs and the endpoint are read while the service is restarted and
// writes output; meant for ThreadSanitizer as much as for the results.
TEST_F(ManagerTest, ConcurrentReadersDuringRestarts) {
  // Each run tags its lines with the pairing slot it was given. The runs
  // restarted in a row write more than the ring holds; a last, quiet run
  // writes a little.
  InstallFake(
      "tag=''; prev=''\n"
      "for a in \"$@\"; do [ \"$prev\" = --pairing-slot ] && tag=\"$a\"; prev=\"$a\"; done\n"
      "n=300; [ \"$tag\" = quiet ] && n=20\n"
      "i=0\n"
      "while [ $i -lt $n ]; do echo \"out $i $tag\"; echo \"err $i $tag\" >&2; i=$((i+1)); done\n"
      "echo LARKSPINDLE_WIDGET_ENDPOINT=http://127.0.0.1:7002\n"
      "exec sleep 600\n");
  auto m = Make();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Joined on every way out, a failed assertion included.
  struct JoinReaders {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    // On an early return from a failed assertion, this still stops and joins the readers; a
    // joinable std::thread that is destroyed would end the program.
    ~JoinReaders() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_readers{stop, readers};
  // Three readers poll the status, a slice of 120 lines and the endpoint, without pause, until
  // stop is set; the bounds they check must hold at every moment.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const DesktopStatus s = m->Status();
        EXPECT_LE(s.recent_log_count, 400);
        EXPECT_LE(m->GetBackendLogs(120).size(), 120u);
        const std::string ep = m->WidgetEndpoint();
        EXPECT_TRUE(ep.empty() || ep == "http://127.0.0.1:7002");
      }
    });
  }
  auto config = [](const std::string& tag) {
    StartConfig cfg = Config();
    cfg.pairing_slot = tag;
    return cfg;
  };
  constexpr int kStarts = 6;
  // Six restarts in a row, each killing the previous run while its 600 lines may still be
  // arriving.
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_FALSE(m->RestartBackend(base::Context::Background(), config("run" + std::to_string(i))));
  }
  // The newest run's announcement is found while the replaced runs' output
  // still drains.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  EXPECT_EQ(m->WaitForWidgetEndpoint(ctx).value, "http://127.0.0.1:7002");
  cancel();
  EXPECT_FALSE(m->StopBackend());
  // A waiter reports after its run's output is all in.
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == kStarts; }, std::chrono::seconds(60)));
  EXPECT_EQ(m->ProcessesStarted(), static_cast<uint64_t>(kStarts));
  DesktopStatus s = m->Status();
  EXPECT_EQ(s.state, "missing");
  EXPECT_EQ(s.widget_endpoint, "");
  // Output of a stopped process may still arrive after its stop line, but
  // no stopped process leaves an exit line or an error.
  for (const auto& line : Messages(*m)) EXPECT_FALSE(base::HasPrefix(line, "backend sidecar exited")) << line;

  // With nothing else writing, a run's output is all in once both of its
  // last lines are; after its stop nothing more is logged.
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), config("quiet")));
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Waits for the last line of each stream, because stdout and stderr are read separately and can
  // finish in either order.
  ASSERT_TRUE(WaitUntil([&] {
    const auto all = Messages(*m);
    return has(all, "out 19 quiet") && has(all, "err 19 quiet");
  }, std::chrono::seconds(60))) << base::Join(Messages(*m), "|");
  EXPECT_FALSE(m->StopBackend());
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == kStarts + 1; }, std::chrono::seconds(60)));
  // The readers are stopped and joined before the final checks; the guard's destructor then finds
  // none left to join.
  stop = true;
  for (auto& t : readers) t.join();
  s = m->Status();
  EXPECT_EQ(s.state, "missing");
  EXPECT_EQ(s.widget_endpoint, "");
  EXPECT_EQ(LastMessage(*m), "backend sidecar stopped");
}

#ifdef LS_HAVE_SERVICE
// With the service built, a missing service fails the test; otherwise the test is skipped.
constexpr bool kServiceIsBuilt = true;
#else
constexpr bool kServiceIsBuilt = false;
#endif

// The pid of our child process named name, or 0.
pid_t FindChild(const std::string& name) {
  // Scans /proc for a process whose parent is this test program and whose command name equals
  // name, giving the pid of the service that the manager started.
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(dir)) {
    // atoi gives 0 for entries that are not numbers, such as self, and those are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // "<pid> (<comm>) <state> <ppid> ..."
    const std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // A command name may contain spaces or parentheses, so the last ')' ends it; the state and the
    // parent pid follow after ") ".
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Zombies are passed over, so a process that has ended but is not yet reaped is not found.
    if (stat.substr(open + 1, close - open - 1) == name && ppid == ::getpid() && state != 'Z') {
      found = pid;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The real service from this build, copied in (a hard link where possible)
// as the checkout's shipped service: no link below a root is followed.
class RealServiceTest : public ManagerTest {
 protected:
  void SetUp() override {
    // LS_BUILD_DIR names the build directory, and the service is its bin/larkspindle.
    const char* build = std::getenv("LS_BUILD_DIR");
    const std::string service = std::string(build ? build : "") + "/bin/larkspindle";
    if (build == nullptr || !std::filesystem::exists(service)) {
      if (kServiceIsBuilt) FAIL() << "the service is not built at " << service;
      GTEST_SKIP() << "no service at " << service;
    }
    const std::string copy = BinDir() + "/larkspindle";
    if (::link(service.c_str(), copy.c_str()) != 0) std::filesystem::copy_file(service, copy);
  }

  // A listen address on a port that is free right now.
  static std::string FreeListen(int from) {
    auto got = ResolveLoopbackListen("127.0.0.1:" + std::to_string(from));
    EXPECT_FALSE(got.err) << got.err.message();
    return got.value;
  }

  testing::TempHome home_;
};

TEST_F(RealServiceTest, RunsIsProbedSurvivesAnOutsideKillAndStops) {
  auto m = Make();
  // Told of the exit nobody asked for, not of the stop.
  std::mutex observed_mu;
  std::vector<std::string> observed;
  // The observer is called on the exit waiter's thread, so the list has its own mutex; the lambda
  // below returns a copy made under that mutex.
  m->SetExitObserver([&](uint64_t run, const std::string& why) {
    std::lock_guard lock(observed_mu);
    observed.push_back(std::to_string(run) + " " + why);
  });
  auto observed_exits = [&] {
    std::lock_guard lock(observed_mu);
    return observed;
  };
  StartConfig cfg;
  cfg.config_path = home_.Join("config.json");
  cfg.listen = FreeListen(28600);
  cfg.widget_listen = "127.0.0.1:0";
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), cfg));
  EXPECT_EQ(m->Status().state, "running");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto endpoint = m->WaitForWidgetEndpoint(ctx);
  ASSERT_FALSE(endpoint.err) << endpoint.err.message();
  EXPECT_TRUE(base::HasPrefix(endpoint.value, "http://127.0.0.1:")) << endpoint.value;
  // The accepted announcement never reaches the log.
  for (const auto& line : Messages(*m)) EXPECT_FALSE(base::Contains(line, "LARKSPINDLE_WIDGET_ENDPOINT")) << line;

  base::Result<health::HealthStatus> health;
  // The service may not be listening yet when it announces its endpoint, so the check is repeated
  // until it answers OK.
  ASSERT_TRUE(WaitUntil([&] {
    health = m->CheckHealth(ctx);
    return health.value.ok;
  }));
  cancel();
  EXPECT_EQ(health.value.message, "HTTP 200");
  EXPECT_EQ(health.value.config.listen, cfg.listen);
  EXPECT_FALSE(health.value.raw_body.empty());
  DesktopStatus s = m->Status();
  ASSERT_TRUE(s.last_health);
  EXPECT_EQ(*s.last_health, health.value);
  EXPECT_EQ(s.binary_source, kServiceLabel);
  EXPECT_EQ(s.resolved_binary, std::string(kServiceLabel) + "/larkspindle");

  // Killed from outside.
  const pid_t pid = FindChild("larkspindle");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 1; }));
  s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "signal: killed");
  EXPECT_EQ(s.widget_endpoint, "");
  EXPECT_EQ(LastMessage(*m), "backend sidecar exited: signal: killed");
  ASSERT_TRUE(s.last_health);  // an exit keeps the last health
  // Recorded once, and nothing of it runs on.
  const auto after_kill = Messages(*m);
  EXPECT_EQ(std::count_if(after_kill.begin(), after_kill.end(),
                          [](const std::string& l) { return base::HasPrefix(l, "backend sidecar exited"); }),
            1);
  EXPECT_EQ(m->ExitsObserved(), 1u);
  // No live child of that name remains once the exit has been handled.
  EXPECT_TRUE(WaitUntil([&] { return FindChild("larkspindle") == 0; }));
  ASSERT_EQ(observed_exits().size(), 1u);
  // why carries the exit's text, here that of the signal.
  EXPECT_TRUE(base::HasSuffix(observed_exits()[0], " signal: killed")) << observed_exits()[0];

  // Started again and stopped: the stop's waiter leaves nothing behind.
  // The service's own output (its serving line is the last it writes) is in
  // before the stop, so the stop line can be the newest. (The first run may
  // have been killed before it wrote that line: its health answers first.)
  auto serving_lines = [&] {
    const auto all = Messages(*m);
    return std::count_if(all.begin(), all.end(), [](const std::string& l) { return base::Contains(l, " serving on "); });
  };
  const auto serving_before = serving_lines();
  ASSERT_FALSE(m->StartBackend(base::Context::Background(), cfg));
  EXPECT_EQ(m->Status().state, "running");
  EXPECT_EQ(m->Status().message, kRunning);
  // Waits for the new run's serving line, or for its exit if it fails; the wait's own result is
  // not checked, because the next assertion shows which of the two happened.
  WaitUntil([&] { return serving_lines() > serving_before || m->ExitsObserved() == 2; }, std::chrono::seconds(60));
  ASSERT_EQ(serving_lines(), serving_before + 1) << ::testing::PrintToString(Messages(*m));
  EXPECT_FALSE(m->StopBackend());
  ASSERT_TRUE(WaitUntil([&] { return m->ExitsObserved() == 2; }));
  s = m->Status();
  EXPECT_EQ(s.state, "missing");
  EXPECT_EQ(LastMessage(*m), "backend sidecar stopped");
  EXPECT_EQ(s.configured_listen, cfg.listen);
  EXPECT_EQ(observed_exits().size(), 1u) << "a stop is no exit to tell of";
}

TEST_F(RealServiceTest, ASecondServiceOnTheSamePortGivesTheListeningMessage) {
  auto first = Make();
  auto second = Make();
  StartConfig cfg;
  cfg.config_path = home_.Join("config.json");
  cfg.listen = FreeListen(28700);
  ASSERT_FALSE(first->StartBackend(base::Context::Background(), cfg));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(WaitUntil([&] { return first->CheckHealth(ctx).value.ok; }));
  cancel();

  // The second service cannot bind the port the first one holds. Its exit is classified from its
  // own output as the address hint, and the first keeps running.
  ASSERT_FALSE(second->StartBackend(base::Context::Background(), cfg));
  ASSERT_TRUE(WaitUntil([&] { return second->ExitsObserved() == 1; }));
  const DesktopStatus s = second->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, kAddressInUse);
  EXPECT_EQ(LastMessage(*second), std::string("backend sidecar exited: ") + kAddressInUse);
  EXPECT_EQ(first->Status().state, "running");
}

TEST(ClassifyProcessErrorTest, Table) {
  const std::string in_use = "Listen: ADDRESS ALREADY IN USE";
  const std::string token = "codex access token missing";
  const std::string plain = "something else";
  // The error text is looked at before the newest line, and either may trigger a hint in any
  // letter case. Otherwise the error is trimmed, and an empty error without a line stays empty.
  const struct {
    const char* err;
    const std::string* line;
    std::string want;
  } cases[] = {
      {"exit status 1", &in_use, kAddressInUse},
      {"exit status 1", &token, kCodexToken},
      {"fork/exec /x: Permission Denied", &in_use, kPermission},  // the error comes first
      {"listen: address already in use", &token, kAddressInUse},
      {"  exit status 7 \n", &plain, "exit status 7"},
      {"signal: killed", nullptr, "signal: killed"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyProcessError(c.err, c.line), c.want) << c.err;
}

TEST(ParseWidgetEndpointLineTest, Table) {
  // Accepted: the prefix at the start of the trimmed line, with spaces after '=', an uppercase
  // scheme, a port with a leading zero and a trailing slash, all normalised. Refused: https, a
  // host name, an empty value, text before the prefix and a lowercase prefix.
  const struct {
    const char* line;
    const char* want;  // nullptr: not an endpoint line
  } cases[] = {
      {"LARKSPINDLE_WIDGET_ENDPOINT=http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"  LARKSPINDLE_WIDGET_ENDPOINT=  http://127.0.0.1:09000/  ", "http://127.0.0.1:9000"},
      {"LARKSPINDLE_WIDGET_ENDPOINT=HTTP://[::1]:80", "http://[::1]:80"},
      {"LARKSPINDLE_WIDGET_ENDPOINT=https://127.0.0.1:9000", nullptr},
      {"LARKSPINDLE_WIDGET_ENDPOINT=http://localhost:9000", nullptr},
      {"LARKSPINDLE_WIDGET_ENDPOINT=", nullptr},
      {"widget at LARKSPINDLE_WIDGET_ENDPOINT=http://127.0.0.1:9000", nullptr},
      {"larkspindle_widget_endpoint=http://127.0.0.1:9000", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseWidgetEndpointLine(c.line);
    if (c.want) {
      EXPECT_FALSE(got.err) << c.line;
      EXPECT_EQ(got.value, c.want) << c.line;
    } else {
      EXPECT_TRUE(got.err) << c.line;
    }
  }
}

TEST(ParseServingLineTest, Table) {
  // Accepted lines start with "larkspindle " and contain " serving on " followed by a host and
  // port, up to a comma or the end of the line. Refused: the bind error line, a line from another
  // program, an empty address and an address without a port.
  const struct {
    const char* line;
    const char* want;  // nullptr: not a serving line
  } cases[] = {
      {"larkspindle 0.2.0 (abc1234) serving on 0.0.0.0:8787, public base URL http://10.0.0.2:8787, pairing slot beta "
       "(paired)",
       "0.0.0.0:8787"},
      {"  larkspindle dev (unknown) serving on [::1]:9000, public base URL http://[::1]:9000  ", "[::1]:9000"},
      {"larkspindle 0.2.0 (abc) serving on 127.0.0.1:8787", "127.0.0.1:8787"},
      {"larkspindle: listen tcp 0.0.0.0:8787: bind: address already in use", nullptr},
      {"proxy serving on 0.0.0.0:8787, public base URL x", nullptr},
      {"larkspindle 0.2.0 (abc) serving on , public base URL x", nullptr},
      {"larkspindle 0.2.0 (abc) serving on 0.0.0.0, public base URL x", nullptr},
      {"LARKSPINDLE_WIDGET_ENDPOINT=http://127.0.0.1:9000", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ParseServingLine(c.line);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.line;
      EXPECT_EQ(*got, c.want) << c.line;
    } else {
      EXPECT_FALSE(got.has_value()) << c.line << " -> " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace larkspindle::backend
