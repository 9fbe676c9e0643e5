/*
 * Exercises the developer-environment Controller against a Manager whose start script only sleeps,
 * with health answered by an in-process HTTP fixture on the port the request's base URL names.
 * Each test builds one controller in SetUp with a fake host, opener and managed-tunnel API. It
 * drives the controller through ensure, snapshot, stop, redeem, open, clear and the bound JSON
 * methods, then checks the returned snapshot, the saved desktop settings and what the fakes
 * recorded. TearDown stops the tunnel and the environment before ending the process context the
 * fake host was given.
 */
#include "desktop-app/internal/devenv/controller.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/platform/opener.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/shell/registry.h"
#include "desktop-app/internal/devenv/testing/scripted_go_locator.h"
#include "desktop-app/internal/lifecycle/testing/fake_host.h"
#include "desktop-app/internal/processutil/testing/recording_port_cleaner.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/http_fixture.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::devenv {
namespace {

using testing::WaitUntil;

// Linear search that is true when s occurs anywhere in v, so the position of an argument is not
// checked.
bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Member declaration order matters below: each initializer reads only members declared above it,
// such as go_ writing into tools_ and api_ reading fake_tunnel_'s API base.
class DeveloperController : public ::testing::Test {
 protected:
  void SetUp() override {
    // pgrep exits 1 when nothing matches, so any process lookup through it finds none.
    bin_.Add("pgrep", "exit 1\n");
    // A start script that stays alive without serving; health in these tests comes from healthy_,
    // so a started copy never answers by itself.
    repo_.WriteFile("scripts/start-local.sh", "#!/bin/sh\nexec sleep 1000\n", 0755);
    // Answers /healthz with an empty JSON object, which the tests expect to yield the "healthy"
    // state.
    healthy_.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    redactor_ = logging::NewRedactor();
    ManagerOptions o;
    o.redactor = redactor_;
    o.log_path = home_.Join("logs/developer-environment.log");
    // Go lookups resolve to the go_ script, which exits 0 at once.
    o.go = std::make_shared<testing::ScriptedGoLocator>(go_);
    // The fixtures listen in this process: nothing of it may be killed.
    o.port_cleaner = std::make_shared<testing::RecordingPortCleaner>();
    environment_ = std::make_shared<Manager>(std::move(o));
    tunnel_ = tunnel::NewManager(settings::AppRoot(), {}, redactor_, tunnel::DeveloperFlavour());
    opener_ = std::make_shared<platform::FakeOpener>();
    // Copied into a local before the aggregate so the FakeHost holds this context, which the
    // process-context test cancels.
    auto ctx = process_ctx_;
    controller_ = std::make_shared<Controller>(
        Controller::Dependencies{.environment = environment_,
                                 .dev_service = nullptr,
                                 .dev_tunnel = tunnel_,
                                 .host = std::make_shared<testing::FakeHost>(ctx),
                                 .repo_root = repo_.path(),
                                 .desktop_version = "0.2.0",
                                 .opener = opener_},
        Controller::Options{});
  }
  // Stops the tunnel and the environment first, so both stops run while the process context is
  // still live.
  void TearDown() override {
    (void)tunnel_->Stop();
    (void)environment_->Stop();
    process_cancel_();
  }

  DeveloperEnvironmentRequest Request(bool tunnel) {
    return {.enabled = true,
            .repo_path = repo_.path(),
            .base_url = "http://10.0.2.2:" + std::to_string(healthy_.port()),
            .managed_tunnel_enabled = tunnel};
  }
  // Reads the persisted preference back from disk on each call, so every check sees what the last
  // controller call saved.
  settings::DeveloperEnvironmentSettings Saved() { return settings::LoadDesktopSettings().value.developer_environment; }

  testing::TempHome home_;
  testing::FakeTunnel fake_tunnel_{home_.path()};
  // Points the managed-tunnel API at the fake for the fixture's lifetime; declared after
  // fake_tunnel_ so APIBase() is ready.
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", fake_tunnel_.APIBase()};
  testing::FakeBinDir bin_;
  testing::TempDir repo_;
  testing::TempDir tools_;
  std::string go_ = testing::WriteScript(tools_.path(), "go", "exit 0");
  testing::HttpFixture healthy_;
  base::ContextPtr process_ctx_;
  // Runs during construction: process_ctx_ is declared just above and already exists when the
  // lambda assigns it; swapping the two declarations would assign to an unconstructed member.
  base::CancelFunc process_cancel_ = [this] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    process_ctx_ = ctx;
    return cancel;
  }();
  std::shared_ptr<const logging::Redactor> redactor_;
  std::shared_ptr<Manager> environment_;
  std::shared_ptr<tunnel::Manager> tunnel_;
  std::shared_ptr<platform::FakeOpener> opener_;
  std::shared_ptr<Controller> controller_;
};

TEST_F(DeveloperController, TheDeveloperTunnelFollowsTheEnvironment) {
  // Wanted but never redeemed: not wanted in the configuration.
  auto snap = controller_->EnsureDeveloperEnvironment(Request(true));
  EXPECT_EQ(snap.status.state, "healthy");
  EXPECT_EQ(snap.status.message, "已检测到本机开发环境");
  // The saved preference keeps the wish, checked below, while the effective config drops it until
  // a code has been redeemed.
  EXPECT_FALSE(snap.status.config.managed_tunnel_enabled);
  EXPECT_FALSE(snap.tunnel.running);
  EXPECT_TRUE(Saved().enabled);
  EXPECT_TRUE(Saved().managed_tunnel_enabled);

  // wrong.value still carries a snapshot, so the checks below see the state after a failed
  // redemption.
  auto wrong = controller_->RedeemDeveloperTunnelCode(testing::FakeTunnel::kWrongCode);
  EXPECT_TRUE(wrong.err);
  // The tunnel's own refusal, as it gives it.
  EXPECT_EQ(wrong.err.message(),
            tunnel_->Redeem(base::Context::Background(), testing::FakeTunnel::kWrongCode, "0.2.0").err.message());
  EXPECT_FALSE(wrong.value.tunnel.configured);
  EXPECT_EQ(wrong.value.status.state, "healthy");
  auto redeemed = controller_->RedeemDeveloperTunnelCode("LS-GOOD");
  ASSERT_FALSE(redeemed.err) << redeemed.err.message();
  EXPECT_TRUE(redeemed.value.tunnel.configured);
  // Redemption only configures the tunnel; starting it waits for an ensure that wants it.
  EXPECT_FALSE(redeemed.value.tunnel.running);

  // Redeemed and wanted: an ensure starts it toward the developer copy's loopback port.
  snap = controller_->EnsureDeveloperEnvironment(Request(true));
  EXPECT_TRUE(snap.status.config.managed_tunnel_enabled);
  EXPECT_TRUE(snap.tunnel.running);
  // The base URL's host is replaced by loopback while its port is kept.
  EXPECT_TRUE(Has(fake_tunnel_.CloudflaredArgv(), "http://127.0.0.1:" + std::to_string(healthy_.port())));
  ASSERT_TRUE(snap.tunnel.last_health.has_value());

  // A snapshot never stops it, even when the page does not ask for it.
  DeveloperEnvironmentRequest unwanted = Request(false);
  snap = controller_->GetDeveloperEnvironmentSnapshot(unwanted);
  EXPECT_TRUE(snap.tunnel.running);
  // An ensure without it stops it.
  snap = controller_->EnsureDeveloperEnvironment(unwanted);
  EXPECT_FALSE(snap.tunnel.running);
  EXPECT_FALSE(Saved().managed_tunnel_enabled);
  // A snapshot that wants it, of the environment that runs, starts it again.
  snap = controller_->GetDeveloperEnvironmentSnapshot(Request(true));
  EXPECT_TRUE(snap.tunnel.running);
}

TEST_F(DeveloperController, ShortLimitsAreTheirOwnWhenTheProcessContextHasEnded) {
  // As at shut-down: the process context has ended. The snapshot's observe
  // and the redemption still run for their own limits.
  process_cancel_();
  // failure returns "" on success and the message otherwise, so one EXPECT_EQ reports either
  // outcome with its text.
  struct Case {
    const char* name;
    std::function<std::string()> failure;  // empty: it did its work
  };
  const Case cases[] = {
      {"the snapshot's observe",
       [&] {
         // The observe must still reach healthy_ even though the process context has ended.
         const auto snap = controller_->GetDeveloperEnvironmentSnapshot(Request(false));
         return snap.status.state == "healthy" ? std::string() : snap.status.message;
       }},
      {"the developer tunnel's redemption",
       [&] { return controller_->RedeemDeveloperTunnelCode("LS-GOOD").err.message(); }},
  };
  for (const Case& c : cases) {
    // Names the case in any assertion message from this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure(), "");
  }
}

TEST_F(DeveloperController, StopSavesThePreferenceOffWithTheStatusValues) {
  DeveloperEnvironmentRequest req = Request(false);
  // A non-default alias, to show that the stop keeps it in the saved record.
  req.host_alias = "10.0.3.2";
  (void)controller_->EnsureDeveloperEnvironment(req);
  auto snap = controller_->StopDeveloperEnvironment();
  EXPECT_EQ(snap.status.state, "pending");
  const auto saved = Saved();
  // device_name is "watch" though the request named none, and mode is "workspace": the stop saves
  // the resolved values with only enabled turned off.
  EXPECT_EQ(saved, (settings::DeveloperEnvironmentSettings{.enabled = false,
                                                           .mode = "workspace",
                                                           .repo_path = repo_.path(),
                                                           .base_url = req.base_url,
                                                           .device_name = "watch",
                                                           .host_alias = "10.0.3.2"}));
}

TEST_F(DeveloperController, SnapshotsTakeTheSavedPreference) {
  // Writes the preference straight to settings without the controller; the updater returns an
  // empty Error, and the whole update's result must be empty too.
  ASSERT_FALSE(settings::UpdateDesktopSettings([&](settings::DesktopSettings& s) {
    s.developer_environment = DeveloperSettingsFromRequest(Request(false), true, repo_.path());
    return base::Error{};
  }));
  // The request asks for nothing, yet the snapshot reports the saved enabled preference and its
  // repo, and health is checked against healthy_.
  auto snap = controller_->GetDeveloperEnvironmentSnapshot({.enabled = false});
  EXPECT_TRUE(snap.status.enabled);
  EXPECT_EQ(snap.status.repo_path, repo_.path());
  EXPECT_EQ(snap.status.state, "healthy");
  // One repository, the saved repo_path, valid because it holds the start script.
  ASSERT_EQ(snap.repositories.size(), 1u);
  EXPECT_TRUE(snap.repositories[0].valid);
  EXPECT_FALSE(snap.logs.empty());
}

TEST_F(DeveloperController, ASnapshotCarriesTheNewest120LinesOfTheLog) {
  repo_.WriteFile("scripts/start-local.sh",
                  "#!/bin/sh\nfor i in $(seq 1 150); do echo \"env line $i\"; done\nexec sleep 1000\n", 0755);
  // Nothing answers on the port: the script is started.
  DeveloperEnvironmentRequest req = Request(false);
  // A free port that nothing answers on, so the health check fails and the ensure runs the script,
  // whose 150 echoed lines reach the log.
  req.base_url = "http://10.0.2.2:" + std::to_string(testing::FreePort());
  (void)controller_->EnsureDeveloperEnvironment(req);
  // The script runs apart from the test; wait until all 150 echoes are logged before comparing.
  ASSERT_TRUE(WaitUntil([&] { return environment_->GetLogs(0).size() >= 150; }));
  const auto all = environment_->GetLogs(0);
  // With, say, 150 lines in all, the snapshot must hold entries 31 to 150, the last 120 in order.
  ASSERT_GT(all.size(), 120u);

  // The form the diagnostics carry: the snapshot of the current status.
  const auto snap = controller_->SnapshotOf(controller_->EnvironmentStatus());
  ASSERT_EQ(snap.logs.size(), 120u);
  EXPECT_EQ(snap.logs, std::vector<LogLine>(all.end() - 120, all.end()));
  // The script's last echo is among them, so the cut keeps the newest end.
  EXPECT_TRUE(std::any_of(snap.logs.begin(), snap.logs.end(), [](const LogLine& l) { return l.message == "env line 150"; }));
}

TEST_F(DeveloperController, LogsAndFilesForTheUser) {
  (void)controller_->EnsureDeveloperEnvironment(Request(false));
  // An empty string means the opener was called without error.
  EXPECT_EQ(controller_->OpenDeveloperLogFile(), "");
  // A blank path falls back to the controller's repo_root.
  EXPECT_EQ(controller_->OpenDeveloperEnvFile("  "), "");
  // Surrounding spaces are trimmed before .env.development is joined on.
  EXPECT_EQ(controller_->OpenDeveloperEnvFile(" /src/app "), "");
  EXPECT_EQ(opener_->Opened(), (std::vector<std::string>{environment_->LogPath(), repo_.Join(".env.development"),
                                                         "/src/app/.env.development"}));
  // Without a repository given or known there is no file to name.
  auto rootless = std::make_shared<Controller>(
      Controller::Dependencies{.environment = environment_, .dev_tunnel = tunnel_, .opener = opener_},
      Controller::Options{});
  // Whitespace of any kind counts as no path.
  EXPECT_EQ(rootless->OpenDeveloperEnvFile(" \t "), "未找到 .env.development");
  EXPECT_EQ(opener_->Opened().size(), 3u) << "nothing more was opened";
  // Every later open now fails, and the controller answers with its own fixed message, not the
  // opener's error text.
  opener_->FailWith(base::Error::New("no opener"));
  EXPECT_EQ(controller_->OpenDeveloperLogFile(), "打开目录失败");

  // Clearing removes the log file itself, not only the lines held in memory.
  auto cleared = controller_->ClearDeveloperEnvironmentLogs();
  EXPECT_TRUE(cleared.logs.empty());
  EXPECT_EQ(cleared.status.recent_log_count, 0);
  EXPECT_FALSE(base::PathExists(environment_->LogPath()));
}

TEST_F(DeveloperController, TheBoundMethodsSpeakThePagesRecords) {
  // Bind registers the controller's methods by name, so they can be called with JSON arguments as
  // the page calls them.
  shell::MethodRegistry registry;
  lifecycle::MethodBinder binder(registry);
  controller_->Bind(binder);
  const shell::BoundMethod* ensure = registry.Find("EnsureDeveloperEnvironment");
  ASSERT_NE(ensure, nullptr);
  // Keys use the page's camelCase: baseURL here, baseUrl in the reply.
  base::Json req = {{"enabled", true},   {"mode", "workspace"},   {"repoPath", repo_.path()},
                    {"baseURL", "http://localhost:" + std::to_string(healthy_.port()) + "/"},
                    {"deviceName", ""}, {"hostAlias", ""}, {"managedTunnelEnabled", false}};
  // Arguments go in as a JSON array, one element per parameter.
  auto out = (*ensure)(base::Json::array({req}));
  ASSERT_FALSE(out.err) << out.err.message();
  std::vector<std::string> keys;
  for (auto it = out.value.begin(); it != out.value.end(); ++it) keys.push_back(it.key());
  // The reply is one object with exactly these four keys in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"repositories", "status", "tunnel", "logs"}));
  EXPECT_EQ(out.value["status"]["state"], "healthy");
  // The trailing slash of the request's baseURL is dropped.
  EXPECT_EQ(out.value["status"]["baseUrl"], "http://localhost:" + std::to_string(healthy_.port()));
  // An empty deviceName is filled with "watch".
  EXPECT_EQ(out.value["status"]["config"]["deviceName"], "watch");
  EXPECT_EQ(out.value["repositories"][0]["message"], "start-local.sh");
  // A string where a boolean belongs fails the decode instead of being coerced.
  auto bad = (*ensure)(base::Json::array({{{"enabled", "yes"}}}));
  EXPECT_TRUE(bad.err);
}

}  // namespace
}  // namespace larkspindle::devenv
