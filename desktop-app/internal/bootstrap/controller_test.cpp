// The watch bootstrap driven through its controller, with the real service
// and the local service's own start plans and health checks.

#include "desktop-app/internal/bootstrap/controller.h"

#include <atomic>

#include <gtest/gtest.h>

#include <unistd.h>
#include <optional>

#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/installer/manager.h"
#include "desktop-app/internal/localservice/controller.h"
#include "desktop-app/internal/localservice/snapshot.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "desktop-app/internal/lifecycle/testing/fake_host.h"
#include "desktop-app/internal/localservice/testing/fixed_health_planner.h"
#include "desktop-app/internal/widget/testing/recording_endpoint_follower.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "testing/fake_adb.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::bootstrap {
namespace {

using testing::FlagValue;
using testing::WaitUntil;

// A loopback manifest URL keeps the runtime manager's channel lookup off the network.
constexpr const char* kLoopbackManifest = "http://127.0.0.1:9/channel.json";
// Port 0 asks for any free port; the recording follower reports this address as the widget listen
// address a start would give.
constexpr const char* kWidgetListen = "127.0.0.1:0";

// Builds a request with only mode, port and custom URL set; every other member keeps its default.
localservice::BackendRequest Req(std::string mode, std::string port = "", std::string custom_url = "") {
  localservice::BackendRequest r;
  r.mode = std::move(mode);
  r.port = std::move(port);
  r.custom_url = std::move(custom_url);
  return r;
}

class BootstrapController : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    // A fake pgrep that always exits 1, the status for no matching process.
    bin_.Add("pgrep", "exit 1\n");
    const std::string app_root = settings::AppRoot();
    auto redactor = logging::NewRedactor();
    service_ = backend::NewManager(backend::NewBinaryLocator(app_root), redactor);
    tunnel_ = tunnel::NewManager(app_root, {}, redactor, tunnel::RegularFlavour());
    runtime_ = runtime::NewManager(app_root, "0.2.0");
    installer_ = installer::NewManager(std::make_shared<adb::Service>(adb::NewBinaryLocator(app_root), redactor),
                                       installer::NewAPKLocator(app_root), nullptr, redactor);
    // The dashboard and the localservice controller supply the real start plans and health checks
    // the bootstrap controller is tested against.
    auto dashboard = std::make_shared<localservice::Dashboard>(
        localservice::Dashboard::Dependencies{service_, tunnel_, runtime_, "0.2.0"}, localservice::Dashboard::Options{});
    // Both the localservice controller and the bootstrap controller get fake hosts over the same
    // process context, which TearDown cancels.
    auto ctx = process_ctx_;
    local_ = std::make_shared<localservice::Controller>(
        localservice::Controller::Dependencies{.service = service_,
                                               .tunnel = tunnel_,
                                               .dashboard = dashboard,
                                               .host = std::make_shared<testing::FakeHost>(ctx),
                                               .widget = widget_,
                                               .desktop_version = "0.2.0"},
        localservice::Controller::Options{});
    // Tests may call Make again with other options; it replaces controller_ while keeping the same
    // service, tunnel and installer.
    Make(Controller::Options{});
  }
  void TearDown() override {
    (void)tunnel_->Stop();
    (void)service_->StopBackend();
    // Tunnel and service are stopped first and the process context cancelled, then the test waits
    // until every started service process has been seen exiting.
    process_cancel_();
    EXPECT_TRUE(WaitUntil([&] { return service_->ExitsObserved() == service_->ProcessesStarted(); }));
    EXPECT_TRUE(WaitUntil([&] { return !runtime_->EnsureRunning(); }));
  }
  void Make(Controller::Options o) {
    auto ctx = process_ctx_;
    std::shared_ptr<localservice::StartPlanner> planner = local_;
    // The wrapper replaces only the per-mode health check, so fixed_health_ must be set before
    // Make to take effect.
    if (fixed_health_) planner = std::make_shared<testing::FixedHealthPlanner>(local_, *fixed_health_);
    controller_ = std::make_shared<Controller>(
        Controller::Dependencies{
            .service = service_,
            .planner = planner,
            .tunnel = tunnel_,
            .widget = widget_,
            .host = std::make_shared<testing::FakeHost>(ctx),
            .installer = installer_,
        },
        std::move(o));
  }
  // The default config path under the temporary home, where the store writes when given an empty
  // path.
  std::string ConfigFile() const { return home_.path() + "/.larkspindle/config.json"; }
  std::string HistoryFile() const { return home_.path() + "/.larkspindle/pairing-history.json"; }
  // Waits until exactly one service child of this process exists and returns it; a moment with two
  // or none during a restart just keeps the wait going.
  testing::ChildProcess OnlyService() const {
    testing::ChildProcess only;
    EXPECT_TRUE(WaitUntil([&] {
      auto s = testing::ServiceChildren(::getpid());
      if (s.size() != 1) return false;
      only = s[0];
      return true;
    }));
    return only;
  }
  // The service's /healthz on the loopback port; null when it does not answer.
  base::Json Healthz(const std::string& port) const {
    base::HttpClient client;
    // Always asks on loopback, which reaches a LAN service that listens on 0.0.0.0.
    auto resp = client.Get(base::Context::Background(), "http://127.0.0.1:" + port + "/healthz");
    if (resp.outcome != base::HttpOutcome::kResponse) return nullptr;
    return base::Json::parse(resp.body, nullptr, false);
  }
  // The service's log, for failure messages.
  std::string ServiceLog() const {
    std::string out;
    for (const auto& l : service_->GetBackendLogs(0)) out += l.message + "\n";
    return out;
  }
  // Starts the service in "lan" on a free port and waits until it answers.
  std::string StartLan() {
    // A fresh free port for each start keeps tests from colliding on one port.
    const std::string port = std::to_string(testing::FreePort());
    (void)local_->StartBackendWithRequest(Req("lan", port));
    EXPECT_TRUE(WaitUntil([&] { return local_->CheckHealthWithRequest(Req("lan", port)).ok; }));
    return port;
  }

  // Members are built in declaration order: the temporary home comes first, so the fake tunnel,
  // the fake adb and the environment all point into it.
  testing::TempHome home_;
  testing::ScopedEnv manifest_{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest};
  testing::FakeTunnel fake_tunnel_{home_.path()};
  // Managed-tunnel API calls go to the fake tunnel server.
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", fake_tunnel_.APIBase()};
  testing::FakeBinDir bin_;
  // Only the scripted adb in the runtime directory can answer.
  testing::ScopedEnv android_home_{"ANDROID_HOME", ""};
  testing::ScopedEnv android_sdk_{"ANDROID_SDK_ROOT", ""};
  // The scripted adb sits in the runtime directory under the temporary home.
  testing::FakeAdb adb_{testing::FakeAdb::RuntimePath(home_.path())};
  testing::Checkout checkout_;
  // The working directory becomes the checkout that holds the service program, which one test
  // unlinks to make a restart fail; SetUp asserts the change succeeded.
  testing::ScopedChdir cwd_{checkout_.path()};
  base::ContextPtr process_ctx_;
  // process_ctx_ must stay declared above this member: it is already constructed when this
  // initializer assigns it from the same WithCancel call.
  base::CancelFunc process_cancel_ = [this] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    process_ctx_ = ctx;
    return cancel;
  }();
  std::shared_ptr<backend::Manager> service_;
  std::shared_ptr<tunnel::Manager> tunnel_;
  std::shared_ptr<runtime::Manager> runtime_;
  std::shared_ptr<installer::Manager> installer_;
  std::shared_ptr<localservice::Controller> local_;
  std::shared_ptr<Controller> controller_;
  // Replaces the per-mode health check of the next Make when set.
  std::optional<health::HealthStatus> fixed_health_;
  // How often the controller told the widget to follow the regular service.
  std::shared_ptr<testing::RecordingEndpointFollower> widget_ =
      std::make_shared<testing::RecordingEndpointFollower>(kWidgetListen);
};

// A fixed pairing token whose hash the tests compare against the config file.
const std::string kToken = "tok_" + std::string(40, 'Q');

TEST_F(BootstrapController, PreviewBuildsAPayloadAndWritesNothing) {
  // "lan" has no gate: the service may be down.
  localservice::BackendRequest lan = Req("lan", "9123");
  lan.selected_ip = "192.168.1.20";
  lan.device_name = " My Watch ";
  auto p = controller_->PrepareWatchBootstrap(lan);
  ASSERT_TRUE(p.ok()) << p.err.message();
  // The API base combines the chosen LAN address with the request's port.
  EXPECT_EQ(p.value.api_base, "http://192.168.1.20:9123");
  // The device name comes back trimmed.
  EXPECT_EQ(p.value.device_name, "My Watch");
  // The name is form-encoded, a space becoming "+", and comes before the token in the URI.
  EXPECT_TRUE(base::HasPrefix(p.value.bootstrap_uri, "larkspindle://bootstrap?deviceName=My+Watch&deviceToken="));
  // The fingerprint is the first 8 characters of the token's hash.
  EXPECT_EQ(p.value.token_fingerprint, pairing::HashToken(ExtractTokenFromBootstrap(p.value.bootstrap_uri)).substr(0, 8));
  // The preview writes no config and starts no service, even though it minted a fresh token.
  EXPECT_FALSE(base::ReadFile(ConfigFile()).ok());
  EXPECT_EQ(service_->ProcessesStarted(), 0u);

  // "public-url" and "managed-beta" must pass their health check: the health message is the error.
  auto pub = controller_->PrepareWatchBootstrap(Req("public", "", "http://w.example"));
  // The error is exactly what the health check itself says for the same request.
  EXPECT_EQ(pub.err.message(), local_->CheckHealthWithRequest(Req("public", "", "http://w.example")).message);
  EXPECT_FALSE(pub.err.message().empty());
  auto tun = controller_->PrepareWatchBootstrap(Req("tunnel"));
  // Tunnel mode before any redemption fails with the redemption message.
  EXPECT_EQ(tun.err.message(), localservice::kNeedsRedemptionMessage);
  EXPECT_FALSE(base::ReadFile(ConfigFile()).ok());
  EXPECT_FALSE(base::ReadFile(HistoryFile()).ok());
}

TEST_F(BootstrapController, ClearWhileStoppedSavesAndStartsNothing) {
  PairingStore store;
  // Seeds a beta pairing through the store's default path.
  ASSERT_TRUE(store.Persist("", "beta", kToken, "w").ok());
  auto st = controller_->ClearBackendPairing();
  ASSERT_TRUE(st.ok()) << st.err.message() << "\n" << ServiceLog();
  EXPECT_FALSE(st.value.running);
  // The stopped service is not started, yet the slot and the legacy token hash are both gone.
  EXPECT_EQ(service_->ProcessesStarted(), 0u);
  auto cfg = config::Load(ConfigFile());
  EXPECT_FALSE(cfg.config.beta_pairing.has_value());
  EXPECT_TRUE(cfg.config.token_hash.empty());
}

TEST_F(BootstrapController, ClearWhileRunningRestartsWhereTheServiceRuns) {
  PairingStore store;
  ASSERT_TRUE(store.Persist("", "beta", kToken, "w").ok());
  const std::string port = StartLan();
  const auto before = OnlyService();
  // paired=true confirms the service read the seeded pairing before the clear.
  ASSERT_EQ(Healthz(port)["config"].value("paired", false), true);

  auto st = controller_->ClearBackendPairing();
  ASSERT_TRUE(st.ok()) << st.err.message() << "\n" << ServiceLog();
  EXPECT_TRUE(st.value.running);
  ASSERT_TRUE(st.value.last_health);
  EXPECT_TRUE(st.value.last_health->ok);
  // The old process must exit and a new one take its place.
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(before.pid); }));
  const auto after = OnlyService();
  EXPECT_NE(after.pid, before.pid);
  // Listener flags, config path and slot are identical across the restart.
  for (const char* flag : {"--listen", "--public-base-url", "--widget-listen", "--config", "--pairing-slot"}) {
    EXPECT_EQ(FlagValue(after.argv, flag), FlagValue(before.argv, flag)) << flag;
  }
  EXPECT_EQ(FlagValue(after.argv, "--listen"), "0.0.0.0:" + port);
  // The default of true makes a missing field fail the check.
  EXPECT_EQ(Healthz(port)["config"].value("paired", true), false);
  const std::string text = testing::ReadAll(ConfigFile());
  // Neither the slot key nor the legacy hash remains anywhere in the file text.
  EXPECT_FALSE(base::Contains(text, "betaPairing")) << text;
  EXPECT_FALSE(base::Contains(text, "tokenHash")) << text;

  // A service that does not answer after the restart: the slot stays
  // cleared, the status carries the failed wait.
  Controller::Options o;
  // A short wait and a check that never passes make the health wait fail quickly.
  o.restart_wait_limit = std::chrono::milliseconds(300);
  o.check_local_health = [](const base::ContextPtr&, const backend::StartConfig&) {
    health::HealthStatus h;
    h.message = "no answer";
    return h;
  };
  Make(o);
  // Re-seeds the slot so the second clear has something to remove.
  ASSERT_TRUE(PairingStore().Persist("", "beta", kToken, "w").ok());
  auto unhealthy = controller_->ClearBackendPairing();
  EXPECT_EQ(unhealthy.err.message(), "清空 beta 配对后本机服务未就绪");
  ASSERT_TRUE(unhealthy.value.last_health);
  EXPECT_EQ(unhealthy.value.last_health->message, "no answer");
  // The failed wait does not undo the clear.
  EXPECT_FALSE(config::Load(ConfigFile()).config.beta_pairing.has_value());
}

TEST_F(BootstrapController, AClearWhoseRestartFailsKeepsTheSlotCleared) {
  ASSERT_TRUE(PairingStore().Persist("", "beta", kToken, "w").ok());
  StartLan();
  // The service's program is gone: the restart cannot start it again.
  ASSERT_EQ(::unlink(checkout_.ServicePath().c_str()), 0);
  auto st = controller_->ClearBackendPairing();
  // The clear is not rolled back, and the returned status shows the service down.
  EXPECT_EQ(st.err.message(), kRestartFailedMessage);
  EXPECT_FALSE(st.value.running);
  EXPECT_FALSE(config::Load(ConfigFile()).config.beta_pairing.has_value());
  EXPECT_TRUE(config::Load(ConfigFile()).config.token_hash.empty());
}

TEST_F(BootstrapController, PairingRestartKeepsTheRunningListenersAndWaitsForHealth) {
  const std::string port = StartLan();
  const auto before = OnlyService();
  const auto plan = local_->Plan(Req("lan", port));
  // An empty error means success; the service log is printed when it fails.
  ASSERT_FALSE(controller_->OverwritePairing(service_, "8787", plan.config, "beta", kToken, " w ")) << ServiceLog();
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(before.pid); }));
  const auto after = OnlyService();
  for (const char* flag : {"--listen", "--public-base-url", "--widget-listen", "--config", "--pairing-slot"}) {
    EXPECT_EQ(FlagValue(after.argv, flag), FlagValue(before.argv, flag)) << flag;
  }
  // The kept widget listen address is the one the recording follower gave the first start.
  EXPECT_EQ(FlagValue(after.argv, "--widget-listen"), kWidgetListen);
  EXPECT_EQ(Healthz(port)["config"].value("paired", false), true);
  // The config holds only the token's hash.
  EXPECT_EQ(config::Load(ConfigFile()).config.token_hash, pairing::HashToken(kToken));

  // A service that never answers after the restart: the pairing stays written.
  Controller::Options o;
  o.restart_wait_limit = std::chrono::milliseconds(300);
  o.check_local_health = [](const base::ContextPtr&, const backend::StartConfig&) {
    health::HealthStatus h;
    h.message = "connection refused";
    return h;
  };
  Make(o);
  const std::string other = "tok_" + std::string(40, 'R');
  EXPECT_EQ(controller_->OverwritePairing(service_, "8787", plan.config, "beta", other, "w").message(),
            "本机服务重启后未就绪");
  // The write happens before the restart, so the new hash is saved despite the failed wait.
  EXPECT_EQ(config::Load(ConfigFile()).config.token_hash, pairing::HashToken(other));
  // Without a supervisor the pairing is saved and nothing is restarted.
  const auto started = service_->ProcessesStarted();
  EXPECT_EQ(controller_->OverwritePairing(nullptr, "8787", plan.config, "beta", kToken, "w").message(),
            "本机服务管理器不可用");
  EXPECT_EQ(config::Load(ConfigFile()).config.token_hash, pairing::HashToken(kToken));
  // No process was started without a supervisor.
  EXPECT_EQ(service_->ProcessesStarted(), started);
  // A supervisor that cannot start its service: the pairing stays saved.
  auto nowhere = backend::NewManager(backend::NewBinaryLocator(home_.Join("no-checkout")), logging::NewRedactor());
  EXPECT_EQ(controller_->OverwritePairing(nowhere, "8787", plan.config, "beta", other, "w").message(),
            kRestartFailedMessage);
  EXPECT_EQ(config::Load(ConfigFile()).config.token_hash, pairing::HashToken(other));
}

TEST_F(BootstrapController, TheWidgetFollowsTheRegularServiceAfterEveryRestart) {
  const std::string port = StartLan();
  const auto plan = local_->Plan(Req("lan", port));
  // Reset after StartLan, whose start through the localservice controller shares this follower, so
  // only the bootstrap controller's follows are counted.
  widget_->follows = 0;
  ASSERT_FALSE(controller_->OverwritePairing(service_, "8787", plan.config, "beta", kToken, "w")) << ServiceLog();
  // One follow for the restart of the regular service.
  EXPECT_EQ(widget_->follows.load(), 1);
  ASSERT_TRUE(controller_->ClearBackendPairing().ok()) << ServiceLog();
  EXPECT_EQ(widget_->follows.load(), 2);

  // Another supervisor's service (the developer one) is not the widget's.
  auto dev = backend::NewManager(backend::NewBinaryLocator(settings::AppRoot()), logging::NewRedactor());
  const auto dev_plan = local_->Plan(Req("lan", std::to_string(testing::FreePort())));
  // Another supervisor, port and slot; it starts a service of its own but leaves the widget count
  // alone.
  EXPECT_FALSE(controller_->OverwritePairing(dev, "18787", dev_plan.config, "dev", kToken, "w")) << ServiceLog();
  (void)dev->StopBackend();
  EXPECT_TRUE(WaitUntil([&] { return dev->ExitsObserved() == dev->ProcessesStarted(); }));
  EXPECT_EQ(widget_->follows.load(), 2);
}

constexpr const char* kSerial = "192.168.1.9:40221";

// Builds adb device-list output with a single line for kSerial in the given state.
std::string DeviceList(const std::string& state) {
  return std::string(testing::kDevicesHeader) + kSerial + " " + state +
         " product:rubyfish model:Pixel_Watch_2 device:rubyfish transport_id:4\n\n";
}

// A token source that always gives the same token, so the scripted adb can
// echo it back the way "am start" does.
Sources FixedToken(char byte) {
  // Every request for n bytes gets that byte n times, so the minted token is predictable.
  Sources s;
  s.random_bytes = [byte](std::size_t n) { return base::Result<std::string>(std::string(n, byte)); };
  return s;
}

// Every file under dir, recursively, with its content.
std::vector<std::pair<std::string, std::string>> AllFiles(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : testing::DirEntries(dir)) {
    const std::string path = dir + "/" + name;
    auto text = base::ReadFile(path);
    if (text.ok()) {
      out.emplace_back(path, text.value);
    } else {
      auto sub = AllFiles(path);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}

TEST_F(BootstrapController, DeliveryPairsRestartsInPlaceAndOpensTheLinkWithoutLeakingTheToken) {
  Controller::Options o;
  o.sources = FixedToken('\x5A');
  Make(o);
  // The expected token is 32 of the fixed bytes, base64url-encoded; the payload check confirms
  // that this is the token the controller minted.
  const std::string token = base::Base64UrlEncode(std::string(32, '\x5A'));
  adb_.On("devices", {.out = DeviceList("device")});
  // The scripted am echoes the token in its output, so the redaction of installer output can be
  // checked.
  adb_.On("shell-am", {.out = "Starting: Intent { act=android.intent.action.VIEW dat=larkspindle://bootstrap?deviceToken=" +
                              token + " }\n"});
  const std::string port = StartLan();
  const auto before = OnlyService();

  localservice::BackendRequest req = Req("lan", port);
  req.device_name = "Pixel Watch";
  // The serial is passed explicitly and must end up as the installer's selection.
  auto got = controller_->BootstrapWatchOnDevice(req, kSerial);
  ASSERT_TRUE(got.ok()) << got.err.message() << "\n" << ServiceLog();
  const BootstrapPayload& payload = got.value.payload;
  EXPECT_EQ(ExtractTokenFromBootstrap(payload.bootstrap_uri), token);
  // The phase "done" marks the opened deep link.
  EXPECT_EQ(got.value.installer.phase, "done");
  EXPECT_EQ(got.value.installer.selected_serial, kSerial);

  // The pairing: slot, legacy copies and one history record.
  auto cfg = config::Load(ConfigFile()).config;
  ASSERT_TRUE(cfg.beta_pairing.has_value());
  EXPECT_EQ(cfg.beta_pairing->token_hash, pairing::HashToken(token));
  EXPECT_EQ(cfg.token_hash, pairing::HashToken(token));
  EXPECT_EQ(cfg.beta_pairing->device_name, "Pixel Watch");
  auto history = pairing::LoadHistory(HistoryFile()).value;
  ASSERT_EQ(history.size(), 1u);
  // The history record tags where the pairing came from.
  EXPECT_EQ(history[0].source, "desktop-bootstrap");
  EXPECT_EQ(history[0].token_hash, pairing::HashToken(token));

  // The service: restarted with the listeners it had, paired.
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(before.pid); }));
  const auto after = OnlyService();
  EXPECT_NE(after.pid, before.pid);
  // The service keeps its listener flags across the pairing restart.
  for (const char* flag : {"--listen", "--public-base-url", "--widget-listen"}) {
    EXPECT_EQ(FlagValue(after.argv, flag), FlagValue(before.argv, flag)) << flag;
  }
  EXPECT_EQ(Healthz(port)["config"].value("paired", false), true);

  // The watch's shell got the link as one single-quoted word on its standard input.
  auto am = adb_.CallsOf("shell-am");
  ASSERT_EQ(am.size(), 1u);
  EXPECT_EQ(am[0].args, (std::vector<std::string>{"-s", kSerial, "shell", "sh"}));
  // The URI sits single-quoted inside a command on the shell's standard input, so its "?" and "&"
  // are not interpreted by the device shell.
  EXPECT_EQ(am[0].stdin_text, "am start -W -a android.intent.action.VIEW -d '" + payload.bootstrap_uri + "'\n");
  EXPECT_EQ(am[0].uri, payload.bootstrap_uri);

  // The token is in the link and nowhere else: no status, log line or file.
  const std::string installer_json = base::EncodeJson(base::ToJson(got.value.installer));
  EXPECT_FALSE(base::Contains(installer_json, token)) << installer_json;
  // The installer's status still shows the link, but with the token masked.
  EXPECT_TRUE(base::Contains(installer_json, "deviceToken=[REDACTED]")) << installer_json;
  EXPECT_FALSE(base::Contains(base::EncodeJson(base::ToJson(service_->Status())), token));
  for (const auto& line : service_->GetBackendLogs(0)) EXPECT_FALSE(base::Contains(line.message, token));
  // Every file under the temporary home, config and history included, is scanned for the raw
  // token.
  for (const auto& [path, content] : AllFiles(home_.path())) {
    EXPECT_FALSE(base::Contains(content, token)) << path;
  }
}

TEST_F(BootstrapController, NoReadyDeviceChangesNothing) {
  struct Case {
    std::string name;
    std::string devices;
  };
  // Both an empty device list and an offline chosen device must stop the delivery.
  const Case cases[] = {
      {"no device listed", std::string(testing::kDevicesHeader) + "\n"},
      {"the chosen one offline", DeviceList("offline")},
  };
  PairingStore store;
  ASSERT_TRUE(store.Persist("", "beta", kToken, "paired watch").ok());
  const std::string port = StartLan();
  const auto running = OnlyService();
  // The config text taken before, compared byte for byte after each case.
  const std::string config_before = testing::ReadAll(ConfigFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adb_.On("devices", {.out = c.devices});
    auto got = controller_->BootstrapWatchOnDevice(Req("lan", port), kSerial);
    EXPECT_EQ(got.err.message(), kNoTargetDeviceMessage);
    // No payload comes back, so no bootstrap URI leaves on failure.
    EXPECT_EQ(got.value.payload, BootstrapPayload{});
    EXPECT_EQ(testing::ReadAll(ConfigFile()), config_before);
    EXPECT_EQ(OnlyService().pid, running.pid);
  }
  // Still only the one start from StartLan.
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  // No deep link was attempted.
  EXPECT_TRUE(adb_.CallsOf("shell-am").empty());
}

TEST_F(BootstrapController, ServiceDownFailsWithTheHealthMessageAndWritesNothing) {
  adb_.On("devices", {.out = DeviceList("device")});
  // A free port with no listener stands for a service that is down.
  const std::string port = std::to_string(testing::FreePort());
  auto got = controller_->BootstrapWatchOnDevice(Req("lan", port), kSerial);
  EXPECT_EQ(got.err.message(), local_->CheckHealthWithRequest(Req("lan", port)).message);
  EXPECT_FALSE(got.err.message().empty());
  // The serial was selected before the gate, so the failure status already shows it.
  EXPECT_EQ(got.value.installer.selected_serial, kSerial);
  EXPECT_FALSE(base::ReadFile(ConfigFile()).ok());
  EXPECT_FALSE(base::ReadFile(HistoryFile()).ok());
  EXPECT_EQ(service_->ProcessesStarted(), 0u);
}

TEST_F(BootstrapController, ABlankHealthMessageIsReplacedOnlyForTheDelivery) {
  adb_.On("devices", {.out = DeviceList("device")});
  // A default health record, which the preview below treats as a failure with a blank message.
  fixed_health_ = health::HealthStatus{};
  Make(Controller::Options{});
  // The preview fails with the health record's message as it is, even blank.
  auto preview = controller_->PrepareWatchBootstrap(Req("public", "", "http://w.example"));
  ASSERT_FALSE(preview.ok());
  // The preview passes the blank message through unchanged.
  EXPECT_EQ(preview.err.message(), "");
  // The delivery names what is missing, and writes nothing.
  auto sent = controller_->BootstrapWatchOnDevice(Req("lan", std::to_string(testing::FreePort())), kSerial);
  // The delivery substitutes its own message for the blank one.
  EXPECT_EQ(sent.err.message(), kServiceNotReadyMessage);
  EXPECT_EQ(sent.value.installer.selected_serial, kSerial);
  EXPECT_EQ(sent.value.payload, BootstrapPayload{});
  EXPECT_FALSE(base::ReadFile(ConfigFile()).ok());
  EXPECT_FALSE(base::ReadFile(HistoryFile()).ok());
  EXPECT_EQ(service_->ProcessesStarted(), 0u);
}

TEST_F(BootstrapController, RefusedDeepLinkKeepsThePairingWritten) {
  // A blank serial keeps the installer's own choice: the watch chosen
  // earlier, one of two devices.
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader) + kSerial +
                             " device product:rubyfish model:Pixel_Watch_2 device:rubyfish transport_id:4\n"
                             "R58N device product:a52 model:SM_A525F device:a52q transport_id:5\n\n"});
  // adb fails the am call, which the installer turns into the troubleshooting phase and its
  // message.
  adb_.On("shell-am", {.err = "error: no devices/emulators found\n", .code = 1});
  // Selected beforehand; the whitespace serial below keeps this choice.
  installer_->SelectDevice(kSerial);
  const std::string port = StartLan();
  // A whitespace-only serial counts as blank.
  auto got = controller_->BootstrapWatchOnDevice(Req("lan", port), "  ");
  EXPECT_EQ(got.err.message(), "未检测到已连接的设备或模拟器");
  EXPECT_EQ(got.value.installer.phase, "troubleshooting");
  EXPECT_EQ(got.value.payload, BootstrapPayload{});
  ASSERT_EQ(adb_.CallsOf("shell-am").size(), 1u);
  // The link went to the watch chosen earlier, not to the second device.
  EXPECT_EQ(adb_.CallsOf("shell-am")[0].args.at(1), kSerial);
  auto cfg = config::Load(ConfigFile()).config;
  ASSERT_TRUE(cfg.beta_pairing.has_value());
  // The pairing was written for the same token the refused link carried.
  EXPECT_EQ(cfg.beta_pairing->token_hash,
            pairing::HashToken(ExtractTokenFromBootstrap(adb_.CallsOf("shell-am")[0].uri)));
}

TEST_F(BootstrapController, NoLinkWhenTheServiceIsNotHealthyAfterTheRestart) {
  adb_.On("devices", {.out = DeviceList("device")});
  const std::string port = StartLan();
  Controller::Options o;
  o.restart_wait_limit = std::chrono::milliseconds(300);
  // A default health record never passes, so the wait after the restart fails.
  o.check_local_health = [](const base::ContextPtr&, const backend::StartConfig&) { return health::HealthStatus{}; };
  Make(o);
  auto got = controller_->BootstrapWatchOnDevice(Req("lan", port), kSerial);
  EXPECT_EQ(got.err.message(), "本机服务重启后未就绪");
  EXPECT_EQ(got.value.installer.selected_serial, kSerial);
  // No deep link follows a failed wait.
  EXPECT_TRUE(adb_.CallsOf("shell-am").empty());
  // The pairing stays written even though the link was withheld.
  EXPECT_TRUE(config::Load(ConfigFile()).config.beta_pairing.has_value());
}

}  // namespace
}  // namespace larkspindle::bootstrap
