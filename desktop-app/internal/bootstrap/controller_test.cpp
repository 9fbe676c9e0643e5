// The watch bootstrap driven through its controller, with the real service
// and the local service's own start plans and health checks.

#include "desktop-app/internal/bootstrap/controller.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/localservice/controller.h"
#include "desktop-app/internal/localservice/snapshot.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::bootstrap {
namespace {

using testing::FlagValue;
using testing::WaitUntil;

constexpr const char* kLoopbackManifest = "http://127.0.0.1:9/channel.json";
constexpr const char* kWidgetListen = "127.0.0.1:0";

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
    bin_.Add("pgrep", "exit 1\n");
    const std::string app_root = settings::AppRoot();
    auto redactor = logging::NewRedactor();
    service_ = backend::NewManager(backend::NewBinaryLocator(app_root), redactor);
    tunnel_ = tunnel::NewNamedManager(app_root, {}, redactor, tunnel::kManagedTunnelRootName,
                                      tunnel::kManagedTunnelLabel);
    runtime_ = runtime::NewManager(app_root, "0.2.0");
    auto dashboard = std::make_shared<localservice::Dashboard>(
        localservice::Dashboard::Dependencies{service_, tunnel_, runtime_, "0.2.0"}, localservice::Dashboard::Options{});
    auto ctx = process_ctx_;
    local_ = std::make_shared<localservice::Controller>(
        localservice::Controller::Dependencies{.service = service_,
                                               .tunnel = tunnel_,
                                               .dashboard = dashboard,
                                               .process_context = [ctx] { return ctx; },
                                               .widget_listen = [] { return std::string(kWidgetListen); },
                                               .desktop_version = "0.2.0"},
        localservice::Controller::Options{});
    Make(Controller::Options{});
  }
  void TearDown() override {
    (void)tunnel_->Stop();
    (void)service_->StopBackend();
    process_cancel_();
    EXPECT_TRUE(WaitUntil([&] { return service_->ExitsObserved() == service_->ProcessesStarted(); }));
    EXPECT_TRUE(WaitUntil([&] { return !runtime_->ensureRunning(); }));
  }
  void Make(Controller::Options o) {
    auto ctx = process_ctx_;
    auto local = local_;
    auto tunnel = tunnel_;
    controller_ = std::make_shared<Controller>(
        Controller::Dependencies{
            .service = service_,
            .plan = [local](const localservice::BackendRequest& r) { return local->Plan(r); },
            .check_health = [local](const base::ContextPtr& c,
                                    const localservice::StartPlan& p) { return local->CheckPlanHealth(c, p); },
            .tunnel_public_url = [tunnel] { return tunnel->Status().public_base_url; },
            .widget_listen = [] { return std::string(kWidgetListen); },
            .process_context = [ctx] { return ctx; },
        },
        std::move(o));
  }
  std::string ConfigFile() const { return home_.path() + "/.larkspindle/config.json"; }
  std::string HistoryFile() const { return home_.path() + "/.larkspindle/pairing-history.json"; }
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
    auto resp = client.Get(base::Context::Background(), "http://127.0.0.1:" + port + "/healthz");
    if (resp.outcome != base::HttpOutcome::kResponse) return nullptr;
    return base::Json::parse(resp.body, nullptr, false);
  }
  // Starts the service in "lan" on a free port and waits until it answers.
  std::string StartLan() {
    const std::string port = std::to_string(testing::FreePort());
    (void)local_->StartBackendWithRequest(Req("lan", port));
    EXPECT_TRUE(WaitUntil([&] { return local_->CheckHealthWithRequest(Req("lan", port)).ok; }));
    return port;
  }

  testing::TempHome home_;
  testing::ScopedEnv manifest_{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest};
  testing::FakeTunnel fake_tunnel_{home_.path()};
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", fake_tunnel_.apiBase()};
  testing::FakeBinDir bin_;
  testing::Checkout checkout_;
  testing::ScopedChdir cwd_{checkout_.path()};
  base::ContextPtr process_ctx_;
  base::CancelFunc process_cancel_ = [this] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    process_ctx_ = ctx;
    return cancel;
  }();
  std::shared_ptr<backend::Manager> service_;
  std::shared_ptr<tunnel::Manager> tunnel_;
  std::shared_ptr<runtime::Manager> runtime_;
  std::shared_ptr<localservice::Controller> local_;
  std::shared_ptr<Controller> controller_;
};

const std::string kToken = "tok_" + std::string(40, 'Q');

TEST_F(BootstrapController, PreviewBuildsAPayloadAndWritesNothing) {
  // "lan" has no gate: the service may be down.
  localservice::BackendRequest lan = Req("lan", "9123");
  lan.selected_ip = "192.168.1.20";
  lan.device_name = " My Watch ";
  auto p = controller_->PrepareWatchBootstrap(lan);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value.api_base, "http://192.168.1.20:9123");
  EXPECT_EQ(p.value.device_name, "My Watch");
  EXPECT_TRUE(base::HasPrefix(p.value.bootstrap_uri, "larkspindle://bootstrap?deviceName=My+Watch&deviceToken="));
  EXPECT_EQ(p.value.token_fingerprint, pairing::HashToken(ExtractTokenFromBootstrap(p.value.bootstrap_uri)).substr(0, 8));
  EXPECT_FALSE(base::ReadFile(ConfigFile()).ok());
  EXPECT_EQ(service_->ProcessesStarted(), 0u);

  // "public-url" and "managed-beta" must pass their health check: the health message is the error.
  auto pub = controller_->PrepareWatchBootstrap(Req("public", "", "http://w.example"));
  EXPECT_EQ(pub.err.message(), local_->CheckHealthWithRequest(Req("public", "", "http://w.example")).message);
  EXPECT_FALSE(pub.err.message().empty());
  auto tun = controller_->PrepareWatchBootstrap(Req("tunnel"));
  EXPECT_EQ(tun.err.message(), localservice::kNeedsRedemptionMessage);
  EXPECT_FALSE(base::ReadFile(ConfigFile()).ok());
  EXPECT_FALSE(base::ReadFile(HistoryFile()).ok());
}

TEST_F(BootstrapController, ClearWhileStoppedSavesAndStartsNothing) {
  PairingStore store;
  ASSERT_TRUE(store.Persist("", "beta", kToken, "w").ok());
  auto st = controller_->ClearBackendPairing();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_FALSE(st.value.running);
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
  ASSERT_EQ(Healthz(port)["config"].value("paired", false), true);

  auto st = controller_->ClearBackendPairing();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_TRUE(st.value.running);
  ASSERT_TRUE(st.value.last_health);
  EXPECT_TRUE(st.value.last_health->ok);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(before.pid); }));
  const auto after = OnlyService();
  EXPECT_NE(after.pid, before.pid);
  for (const char* flag : {"--listen", "--public-base-url", "--widget-listen", "--config", "--pairing-slot"}) {
    EXPECT_EQ(FlagValue(after.argv, flag), FlagValue(before.argv, flag)) << flag;
  }
  EXPECT_EQ(FlagValue(after.argv, "--listen"), "0.0.0.0:" + port);
  EXPECT_EQ(Healthz(port)["config"].value("paired", true), false);
  const std::string text = testing::ReadAll(ConfigFile());
  EXPECT_FALSE(base::Contains(text, "betaPairing")) << text;
  EXPECT_FALSE(base::Contains(text, "tokenHash")) << text;
}

TEST_F(BootstrapController, PairingRestartKeepsTheRunningListenersAndWaitsForHealth) {
  const std::string port = StartLan();
  const auto before = OnlyService();
  const auto plan = local_->Plan(Req("lan", port));
  ASSERT_FALSE(controller_->OverwritePairing(service_, "8787", plan.config, "beta", kToken, " w "));
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(before.pid); }));
  const auto after = OnlyService();
  for (const char* flag : {"--listen", "--public-base-url", "--widget-listen", "--config", "--pairing-slot"}) {
    EXPECT_EQ(FlagValue(after.argv, flag), FlagValue(before.argv, flag)) << flag;
  }
  EXPECT_EQ(FlagValue(after.argv, "--widget-listen"), kWidgetListen);
  EXPECT_EQ(Healthz(port)["config"].value("paired", false), true);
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
            kNotReadyAfterRestartMessage);
  EXPECT_EQ(config::Load(ConfigFile()).config.token_hash, pairing::HashToken(other));
  // Without a supervisor the pairing is saved and nothing is restarted.
  const auto started = service_->ProcessesStarted();
  EXPECT_EQ(controller_->OverwritePairing(nullptr, "8787", plan.config, "beta", kToken, "w").message(),
            kNoSupervisorMessage);
  EXPECT_EQ(config::Load(ConfigFile()).config.token_hash, pairing::HashToken(kToken));
  EXPECT_EQ(service_->ProcessesStarted(), started);
}

}  // namespace
}  // namespace larkspindle::bootstrap
