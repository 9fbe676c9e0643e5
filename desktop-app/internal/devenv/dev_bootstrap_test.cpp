/*
 * Runs the developer-watch bootstrap end to end. The environment's start script calls the go
 * script, which launches the built larkspindle server as its child, taking its listen address,
 * public base URL and pairing slot from environment variables. A fake adb records device lists and
 * deep-link launches. Each test uses a controller over the environment Manager, a backend manager
 * for the developer service, an installer, a pairing controller and a developer tunnel. It checks
 * what a delivery, preview, clear or stop leaves behind: the config file's devPairing, the update
 * allowlist, the running copy's /healthz, saved settings and adb calls. Make builds extra
 * controllers with no environment or a shorter copy_wait_limit, sharing every other dependency
 * with the fixture.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/backend/loopback.h"
#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/devenv/controller.h"
#include "desktop-app/internal/installer/manager.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/devenv/testing/scripted_go_locator.h"
#include "desktop-app/internal/lifecycle/testing/fake_host.h"
#include "desktop-app/internal/processutil/testing/recording_port_cleaner.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/config/config.h"
#include "internal/pairing/pairing.h"
#include "testing/fake_adb.h"
#include "testing/fake_exec.h"
#include "testing/healthz_listener.h"
#include "testing/http_fixture.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::devenv {
namespace {

using testing::FakeAdb;
using testing::WaitUntil;

constexpr const char* kWatchLine = "192.168.1.9:40221 device product:rubyfish model:Pixel_Watch_2 device:rubyfish\n";

// The developer copy as a checkout runs it: the start script has go run the
// real service, as its child, with the environment it was given.
class DevBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.Add("pgrep", "exit 1\n");
    // The script expands LARKSPINDLE_GO_BIN, so the go it runs is whatever that variable names
    // when the environment starts it.
    repo_.WriteFile("scripts/start-local.sh", "#!/bin/sh\n\"$LARKSPINDLE_GO_BIN\" run ./cmd/larkspindle serve\n", 0755);
    // Starts the server in the background and waits, so the go process stays up as the server's
    // parent until the server exits.
    go_ = std::make_shared<testing::ScriptedGoLocator>(testing::WriteScript(
        tools_.path(), "go",
        "'" + testing::BuildDir() +
            "/bin/larkspindle' serve --listen \"$LARKSPINDLE_LISTEN\" --public-base-url "
            "\"$LARKSPINDLE_PUBLIC_BASE_URL\" --pairing-slot \"$LARKSPINDLE_PAIRING_SLOT\" &\nwait\n"));
    ManagerOptions o;
    o.redactor = redactor_;
    o.go = go_;
    KnowOwnServices(o, nullptr, dev_service_);
    environment_ = std::make_shared<Manager>(std::move(o));
    installer_ = installer::NewManager(adb::NewService(adb::NewBinaryLocator(checkout_.path()), redactor_),
                                       installer::NewAPKLocator(checkout_.path()), nullptr, redactor_);
    pairing_ = std::make_shared<bootstrap::Controller>(bootstrap::Controller::Dependencies{.service = dev_service_},
                                                       bootstrap::Controller::Options{});
    Controller::Options options;
    // Long enough for the built server to come up; the health-check test lowers it to see a copy
    // that never answers.
    options.copy_wait_limit = std::chrono::seconds(20);
    controller_ = Make(environment_, options);
  }
  // A controller over the fixture's managers with the given environment (or none).
  std::shared_ptr<Controller> Make(std::shared_ptr<Manager> environment, Controller::Options options) {
    // Copied into locals before the aggregate, so the FakeHost shares process_ctx_ and the
    // controller shares installer_ with the fixture.
    auto ctx = process_ctx_;
    auto installer = installer_;
    return std::make_shared<Controller>(
        Controller::Dependencies{
            .environment = std::move(environment),
            .dev_service = dev_service_,
            .dev_tunnel = tunnel_,
            .host = std::make_shared<testing::FakeHost>(ctx),
            .repo_root = repo_.path(),
            .desktop_version = "0.2.0",
            .opener = nullptr,
            .pairing = pairing_,
            .installer = installer,
        },
        options);
  }
  // Stops the developer service first, then the environment, then ends the process context the
  // hosts share.
  void TearDown() override {
    (void)dev_service_->StopBackend();
    (void)environment_->Stop();
    process_cancel_();
  }

  bootstrap::DevBootstrapRequest Request(int port) {
    return {.base_url = "http://localhost:" + std::to_string(port), .device_name = "dev watch",
            .repo_path = repo_.path()};
  }
  // Probes loopback directly; with no answer, or a body that is not JSON, the result is not an
  // object, which is what the waits test with is_object().
  base::Json Healthz(int port) {
    auto res = base::HttpClient().Get(nullptr, "http://127.0.0.1:" + std::to_string(port) + "/healthz");
    return res.answered() ? base::Json::parse(res.body, nullptr, false) : base::Json();
  }
  // Under the fake home, since LARKSPINDLE_CONFIG is unset below.
  std::string ConfigPath() const { return home_.Join(".larkspindle/config.json"); }

  testing::TempHome home_;
  // Unset for the fixture's lifetime, so the caller's config path and Android SDK roots play no
  // part.
  testing::ScopedEnv no_config_ = testing::ScopedEnv::Unset("LARKSPINDLE_CONFIG");
  testing::ScopedEnv no_android_home_ = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root_ = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  // Built from home_, which is declared above it.
  FakeAdb adb_{FakeAdb::RuntimePath(home_.path())};
  testing::FakeBinDir bin_;
  testing::TempDir checkout_;
  testing::TempDir repo_;
  testing::TempDir tools_;
  std::shared_ptr<testing::ScriptedGoLocator> go_;
  base::ContextPtr process_ctx_;
  // Sets process_ctx_, declared just above and so already constructed, and keeps only the cancel
  // function.
  base::CancelFunc process_cancel_ = [this] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    process_ctx_ = ctx;
    return cancel;
  }();
  // Initialized here because dev_service_'s initializer, further down, reads it.
  std::shared_ptr<const logging::Redactor> redactor_ = logging::NewRedactor();
  std::shared_ptr<Manager> environment_;
  std::shared_ptr<backend::Manager> dev_service_ =
      // The service beside the built desktop program.
      backend::NewManager(backend::BinaryLocator(testing::BuildDir(), testing::BuildDir() + "/bin/larkspindle-desktop"),
                          redactor_);
  std::shared_ptr<tunnel::Manager> tunnel_ = tunnel::NewDevManager(checkout_.path(), {}, redactor_);
  std::shared_ptr<installer::Manager> installer_;
  std::shared_ptr<bootstrap::Controller> pairing_;
  std::shared_ptr<Controller> controller_;
};

TEST_F(DevBootstrap, ADeliveryPairsTheRunningCopyOnItsOwnPort) {
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader) + kWatchLine});
  const int port = testing::FreePort();
  // The copy already runs on its port; the user wants the developer tunnel.
  (void)controller_->EnsureDeveloperEnvironment({.enabled = true,
                                                 .repo_path = repo_.path(),
                                                 .base_url = "http://localhost:" + std::to_string(port),
                                                 .managed_tunnel_enabled = true});
  // /healthz only answers once the go script's server is listening, which can take a while.
  ASSERT_TRUE(WaitUntil([&] { return Healthz(port).is_object(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(settings::LoadDesktopSettings().value.developer_environment.managed_tunnel_enabled);

  // The preview builds a payload without storing its pairing.
  auto preview = controller_->PrepareDevWatchBootstrap(Request(port));
  ASSERT_FALSE(preview.err) << preview.err.message();
  EXPECT_EQ(preview.value.api_base, "http://localhost:" + std::to_string(port));
  // The preview's token is never stored.
  EXPECT_FALSE(config::Load(ConfigPath()).config.dev_pairing.has_value());

  // The delivery itself: it writes the pairing, restarts the copy and sends the deep link through
  // adb.
  auto sent = controller_->BootstrapDevWatchOnDevice(Request(port), "192.168.1.9:40221");
  ASSERT_FALSE(sent.err) << sent.err.message();
  const auto& payload = sent.value.payload;
  EXPECT_EQ(payload.api_base, "http://localhost:" + std::to_string(port));
  EXPECT_TRUE(base::HasPrefix(payload.pair_url, "http://localhost:" + std::to_string(port) + "/pair?"));
  EXPECT_TRUE(base::HasPrefix(payload.bootstrap_uri, "larkspindle://dev-bootstrap?"));
  // The token travels inside the deep link; the config and the allowlist hold only its hash.
  const std::string token = bootstrap::ExtractTokenFromBootstrap(payload.bootstrap_uri);
  ASSERT_FALSE(token.empty());
  // The deep link went to the chosen watch.
  auto am = adb_.CallsOf("shell-am");
  ASSERT_FALSE(am.empty());
  EXPECT_EQ(am.back().uri, payload.bootstrap_uri);

  auto cfg = base::Json::parse(base::ReadFile(ConfigPath()).value, nullptr, false);
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg["devPairing"]["tokenHash"], pairing::HashToken(token));
  auto allowlist = base::ReadFile(home_.Join(".larkspindle/.tmp/larkspindle-dev-update-allowlist.txt"));
  EXPECT_TRUE(base::Contains(allowlist.value, pairing::HashToken(token)));
  // The restarted copy reads the new pairing.
  base::Json health = Healthz(port);
  // pairingSlot comes from LARKSPINDLE_PAIRING_SLOT, so "dev" together with paired=true shows the
  // copy now runs with the written pairing.
  EXPECT_EQ(health["config"]["pairingSlot"], "dev") << health.dump();
  EXPECT_EQ(health["config"]["paired"], true) << health.dump();
  // The saved tunnel preference survives the delivery, which carries no flag.
  EXPECT_TRUE(settings::LoadDesktopSettings().value.developer_environment.managed_tunnel_enabled);
}

TEST_F(DevBootstrap, WithoutADeviceNothingIsWrittenOrRestarted) {
  // Header only, so adb lists no device.
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader)});
  const int port = testing::FreePort();
  (void)controller_->EnsureDeveloperEnvironment(
      {.enabled = true, .repo_path = repo_.path(), .base_url = "http://localhost:" + std::to_string(port)});
  ASSERT_TRUE(WaitUntil([&] { return Healthz(port).is_object(); }, std::chrono::seconds(20)));
  ASSERT_FALSE(base::MkdirAll(home_.Join(".larkspindle"), 0755));
  // A known config body, so the check below can prove the failed call wrote nothing to it.
  ASSERT_FALSE(base::WriteFile(ConfigPath(), "{\"listen\":\"127.0.0.1:8787\"}\n", 0600));
  // started_at changes on a restart, so comparing it shows the copy was left running as it was.
  const std::string started_at = environment_->GetStatus().started_at;

  // An empty serial with no listed device leaves no target.
  auto sent = controller_->BootstrapDevWatchOnDevice(Request(port), "");
  EXPECT_EQ(sent.err.message(), "未检测到目标设备");
  EXPECT_EQ(base::ReadFile(ConfigPath()).value, "{\"listen\":\"127.0.0.1:8787\"}\n");
  EXPECT_EQ(environment_->GetStatus().started_at, started_at);
  EXPECT_TRUE(adb_.CallsOf("shell-am").empty());
}

TEST_F(DevBootstrap, AClearWhileRunningLeavesTheDeveloperServiceOnTheDeveloperPort) {
  // The environment's own copy holds the developer port; nothing else may.
  if (backend::TrialListen("127.0.0.1:18787")) GTEST_SKIP() << "something else listens on 18787";
  (void)controller_->EnsureDeveloperEnvironment(
      {.enabled = true, .repo_path = repo_.path(), .base_url = "http://10.0.2.2:18787"});
  ASSERT_TRUE(WaitUntil([&] { return Healthz(18787).is_object(); }, std::chrono::seconds(20)));
  // The clear runs an ensure of its own, as the check of its status below shows.
  auto cleared = controller_->ClearDeveloperPairing();
  ASSERT_FALSE(cleared.err) << cleared.err.message();
  const backend::DesktopStatus dev = dev_service_->Status();
  ASSERT_TRUE(dev.running);
  // The developer service's last start used the developer port on loopback.
  const std::string listen = dev_service_->LastStartConfig().listen;
  EXPECT_EQ(listen, "127.0.0.1:18787");
  EXPECT_EQ(Healthz(18787)["config"]["pairingSlot"], "dev");
  EXPECT_EQ(dev_service_->LastStartConfig().pairing_slot, "dev");
  // The clear's ensure found the service answering and left it alone.
  EXPECT_EQ(cleared.value.status.state, "healthy") << cleared.value.status.message;
  EXPECT_TRUE(dev_service_->Status().running);
}

TEST_F(DevBootstrap, StoppingTheEnvironmentStopsTheDeveloperServiceAClearStarted) {
  if (backend::TrialListen("127.0.0.1:18787")) GTEST_SKIP() << "something else listens on 18787";
  // An environment that never frees the port itself: only the stop of the
  // developer service can end what listens there.
  ManagerOptions o;
  o.redactor = redactor_;
  o.go = go_;
  // Records port clean-ups without ending any process.
  o.port_cleaner = std::make_shared<testing::RecordingPortCleaner>();
  KnowOwnServices(o, nullptr, dev_service_);
  auto environment = std::make_shared<Manager>(std::move(o));
  auto controller = Make(environment, {});
  (void)controller->EnsureDeveloperEnvironment(
      {.enabled = true, .repo_path = repo_.path(), .base_url = "http://10.0.2.2:18787"});
  ASSERT_TRUE(WaitUntil([&] { return Healthz(18787).is_object(); }, std::chrono::seconds(20)));
  // The clear starts the developer service on 18787.
  auto cleared = controller->ClearDeveloperPairing();
  ASSERT_FALSE(cleared.err) << cleared.err.message();
  ASSERT_TRUE(dev_service_->Status().running);

  // The environment's own stop ends it, through its supervisor.
  const auto stopped = controller->StopDeveloperEnvironment();
  EXPECT_FALSE(dev_service_->Status().running);
  // Polled because the listener may take a moment to close after the stop returns.
  EXPECT_TRUE(WaitUntil([&] { return !Healthz(18787).is_object(); }));
  EXPECT_FALSE(environment->GetStatus().running);
  EXPECT_EQ(stopped.status.state, "pending") << stopped.status.message;
  // The newest log line is the stop message.
  EXPECT_EQ(environment->GetLogs(1).at(0).message, "开发环境已停止");
}

TEST_F(DevBootstrap, TheStartConfigurationListensOnTheBaseURLsPortOnLoopback) {
  // Rows on the developer port need it free.
  if (backend::TrialListen("127.0.0.1:18787")) GTEST_SKIP() << "something else listens on 18787";
  struct Case {
    std::string base_url, listen, public_base_url;
  };
  // Each row gives the base URL as typed, the loopback listen address and the public base URL.
  // Tracing " dev.example.test/ ": the spaces are trimmed, https is added, the slash is dropped,
  // and with no port the listen falls back to 18787.
  const Case cases[] = {
      {"http://10.0.2.2:18787", "127.0.0.1:18787", "http://10.0.2.2:18787"},
      {"http://10.0.2.2", "127.0.0.1:18787", "http://10.0.2.2:18787"},
      {"https://dev.example.test", "127.0.0.1:18787", "https://dev.example.test"},
      {" dev.example.test/ ", "127.0.0.1:18787", "https://dev.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    // Every row gets the "dev" slot and an empty widget_listen.
    auto cfg = controller_->DevRuntimeStartConfig(c.base_url);
    ASSERT_FALSE(cfg.err) << cfg.err.message();
    EXPECT_EQ(cfg.value.listen, c.listen);
    EXPECT_EQ(cfg.value.public_base_url, c.public_base_url);
    EXPECT_EQ(cfg.value.pairing_slot, "dev");
    EXPECT_EQ(cfg.value.widget_listen, "");
  }
  // A query makes the URL invalid, and the error is exactly the validator's with its second
  // argument false.
  EXPECT_EQ(controller_->DevRuntimeStartConfig("http://10.0.2.2:18787/?q=1").err.message(),
            network::ValidatePublicURL("http://10.0.2.2:18787/?q=1", false).err.message());
}

TEST_F(DevBootstrap, ATakenPortMovesTheCopyAndThePayloadFollows) {
  testing::HttpFixture taken;  // another program on the wanted port
  const std::string wanted = std::to_string(taken.port());
  auto cfg = controller_->DevRuntimeStartConfig("http://10.0.2.2:" + wanted);
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  ASSERT_TRUE(base::HasPrefix(cfg.value.listen, "127.0.0.1:")) << cfg.value.listen;
  const std::string port = cfg.value.listen.substr(std::string("127.0.0.1:").size());
  EXPECT_GT(std::stoi(port), taken.port());
  EXPECT_EQ(cfg.value.public_base_url, "http://10.0.2.2:" + port);

  // The preview (no environment to start here) tells the watch that port everywhere.
  auto preview = Make(nullptr, {})->PrepareDevWatchBootstrap({.base_url = "http://10.0.2.2:" + wanted,
                                                              .device_name = "w"});
  ASSERT_FALSE(preview.err) << preview.err.message();
  const std::string moved = "http://10.0.2.2:" + port;
  EXPECT_EQ(preview.value.api_base, moved);
  EXPECT_TRUE(base::HasPrefix(preview.value.pair_url, moved + "/pair?")) << preview.value.pair_url;
  auto link = base::ParseUrl(preview.value.bootstrap_uri);
  ASSERT_TRUE(link.ok());
  // endpoints is a base64url-encoded JSON array; it must hold one entry, the moved URL.
  auto entries = base::ParseJson(base::Base64UrlDecode(base::Query(link.value).Get("endpoints")).value);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value.size(), 1u);
  EXPECT_EQ(entries.value[0]["url"], moved);
}

TEST_F(DevBootstrap, OnlyAFailedHealthCheckKeepsTheLinkFromTheWatch) {
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader) + kWatchLine});
  const int port = testing::FreePort();

  // No health check at all: the link goes out.
  auto unchecked = Make(nullptr, {})->BootstrapDevWatchOnDevice(Request(port), "192.168.1.9:40221");
  ASSERT_FALSE(unchecked.err) << unchecked.err.message();
  ASSERT_EQ(adb_.CallsOf("shell-am").size(), 1u);
  EXPECT_EQ(adb_.CallsOf("shell-am")[0].uri, unchecked.value.payload.bootstrap_uri);

  // A copy that starts but never answers: the pairing is written, the link is not sent.
  go_->Answer(testing::WriteScript(tools_.path(), "go-silent", "exec sleep 600\n"));
  Controller::Options options;
  // The wait for the copy gives up after 600 ms.
  options.copy_wait_limit = std::chrono::milliseconds(600);
  auto sent = Make(environment_, options)->BootstrapDevWatchOnDevice(Request(port), "192.168.1.9:40221");
  const Status status = environment_->GetStatus();
  ASSERT_TRUE(status.last_health);
  EXPECT_FALSE(status.last_health->ok);
  EXPECT_EQ(sent.err.message(),
            base::FirstNonBlank({status.message, status.last_health->message, "开发环境尚未就绪"}));
  EXPECT_EQ(sent.value.payload, bootstrap::BootstrapPayload{});
  EXPECT_EQ(adb_.CallsOf("shell-am").size(), 1u);
  auto cfg = config::Load(ConfigPath()).config;
  ASSERT_TRUE(cfg.dev_pairing.has_value());
  // A new pairing was written for this failed attempt, different from the first delivery's.
  EXPECT_NE(cfg.dev_pairing->token_hash,
            pairing::HashToken(bootstrap::ExtractTokenFromBootstrap(unchecked.value.payload.bootstrap_uri)));
}

// Another user's server answering on the developer port is not the
// developer's copy: the watch is never sent a link to it, and the call
// fails at once with what holds the port.
TEST_F(DevBootstrap, AnotherUsersServerOnTheDeveloperPortGetsNoWatch) {
  // Running a listener as another user needs root.
  if (!testing::HealthzListener::CanRunAsAnotherUser()) GTEST_SKIP() << "only root can run a server as another user";
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader) + kWatchLine});
  testing::HealthzListener theirs(testing::FreePort(), testing::HealthzListener::kOtherUid);
  ASSERT_NE(theirs.port(), 0);
  const std::string taken = "开发环境端口 " + std::to_string(theirs.port()) + " 已被其他用户的程序占用";

  const auto ensured = controller_->EnsureDeveloperEnvironment(
      {.enabled = true, .repo_path = repo_.path(), .base_url = "http://localhost:" + std::to_string(theirs.port())});
  EXPECT_EQ(ensured.status.state, "error");
  EXPECT_EQ(ensured.status.message, taken);
  // The holder of the port is not treated as an externally managed copy either.
  EXPECT_FALSE(ensured.status.externally_managed);

  const auto began = std::chrono::steady_clock::now();
  auto sent = controller_->BootstrapDevWatchOnDevice(Request(theirs.port()), "192.168.1.9:40221");
  EXPECT_EQ(sent.err.message(), taken);
  EXPECT_EQ(sent.value.payload, bootstrap::BootstrapPayload{});
  EXPECT_TRUE(adb_.CallsOf("shell-am").empty());
  // No copy of ours is coming up: nothing to wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_FALSE(environment_->GetStatus().managed_by_desktop);
}

TEST_F(DevBootstrap, AFailedDeliveryKeepsWhatItsStepsWrote) {
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader) + kWatchLine});

  // A base URL the watch cannot use: the environment is still ensured and
  // remembered as wanted, and no pairing is written.
  bootstrap::DevBootstrapRequest invalid = Request(testing::FreePort());
  // A query makes the base URL fail validation.
  invalid.base_url += "/?q=1";
  auto sent = controller_->BootstrapDevWatchOnDevice(invalid, "192.168.1.9:40221");
  EXPECT_FALSE(sent.err.message().empty());
  EXPECT_EQ(sent.err.message(), network::ValidatePublicURL(invalid.base_url, false).err.message());
  EXPECT_EQ(sent.value.payload, bootstrap::BootstrapPayload{});
  // The installer still records the chosen serial.
  EXPECT_EQ(sent.value.installer.selected_serial, "192.168.1.9:40221");
  const auto saved = settings::LoadDesktopSettings().value.developer_environment;
  EXPECT_TRUE(saved.enabled);
  // The settings keep the base URL as given, query included.
  EXPECT_EQ(saved.base_url, invalid.base_url);
  EXPECT_FALSE(config::Load(ConfigPath()).config.dev_pairing.has_value());
  EXPECT_FALSE(base::PathExists(home_.Join(".larkspindle/.tmp/larkspindle-dev-update-allowlist.txt")));
  EXPECT_TRUE(adb_.CallsOf("shell-am").empty());

  // The watch refuses the link: the installer's message, an empty payload,
  // and the pairing of the token that was sent stays written.
  adb_.On("shell-am", {.err = "error: no devices/emulators found\n", .code = 1});
  // With no environment, only the installer step can fail.
  sent = Make(nullptr, {})->BootstrapDevWatchOnDevice(Request(testing::FreePort()), "192.168.1.9:40221");
  EXPECT_EQ(sent.value.installer.phase, "troubleshooting");
  EXPECT_FALSE(sent.err.message().empty());
  EXPECT_EQ(sent.err.message(), sent.value.installer.message);
  EXPECT_EQ(sent.value.payload, bootstrap::BootstrapPayload{});
  auto am = adb_.CallsOf("shell-am");
  ASSERT_EQ(am.size(), 1u);
  auto cfg = config::Load(ConfigPath()).config;
  ASSERT_TRUE(cfg.dev_pairing.has_value());
  // The stored hash matches the token in the link that was sent, though the watch refused it.
  EXPECT_EQ(cfg.dev_pairing->token_hash, pairing::HashToken(bootstrap::ExtractTokenFromBootstrap(am[0].uri)));
}

TEST_F(DevBootstrap, AClearWhileStoppedOnlyObserves) {
  // Switched off on a port of its own, so that nothing else can answer there.
  (void)controller_->EnsureDeveloperEnvironment(
      {.enabled = false, .repo_path = repo_.path(), .base_url = "http://localhost:" + std::to_string(testing::FreePort())});
  // Seeds a dev pairing directly in the pairing store, for the clear to remove.
  ASSERT_TRUE(bootstrap::PairingStore().Persist("", "dev", std::string(43, 'A'), "w").ok());
  auto cleared = controller_->ClearDeveloperPairing();
  ASSERT_FALSE(cleared.err) << cleared.err.message();
  EXPECT_FALSE(cleared.value.status.running);
  EXPECT_FALSE(environment_->GetStatus().running);
  // The clear started nothing: the developer service has no process on record.
  EXPECT_EQ(dev_service_->ProcessesStarted(), 0u);
  EXPECT_FALSE(config::Load(ConfigPath()).config.dev_pairing.has_value());
}

}  // namespace
}  // namespace larkspindle::devenv
