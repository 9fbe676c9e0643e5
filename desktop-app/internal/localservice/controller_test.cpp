// The regular local service driven through its controller, with the real
// service: start configurations per mode, starts and restarts, the per-mode
// health verdicts, the managed tunnel in front of it and the snapshot.

#include "desktop-app/internal/localservice/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "testing/file_checks.h"
#include "testing/hostile_files.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"
#include "desktop-app/internal/lifecycle/testing/fake_host.h"
#include "desktop-app/internal/tunnel/testing/counting_revocable.h"
#include "desktop-app/internal/widget/testing/recording_endpoint_follower.h"

namespace larkspindle::localservice {
namespace {

using testing::FlagValue;
using testing::WaitUntil;

constexpr const char* kLoopbackManifest = "http://127.0.0.1:9/channel.json";
constexpr const char* kAddressInUse = "监听地址已被占用，请更换端口或停止占用进程。";
constexpr const char* kNoConnection = "尚未连接到 sidecar /healthz。";

BackendRequest Req(std::string mode, std::string port = "", std::string custom_url = "") {
  BackendRequest r;
  r.mode = std::move(mode);
  r.port = std::move(port);
  r.custom_url = std::move(custom_url);
  return r;
}

std::string PortText(const std::string& listen) { return PortOf(listen).value_or(""); }

// A public prober that trusts the test's certificate; otherwise it reads the
// answer the way the service's /healthz is read.
health::PublicHealthProber TrustingProber(const std::string& ca_file) {
  auto client = std::make_shared<base::HttpClient>(base::HttpClientOptions{.extra_ca_file = ca_file});
  return [client](const base::ContextPtr& ctx, std::string_view base_url,
                  std::string_view) -> base::Result<health::HealthStatus> {
    health::HealthStatus h;
    h.endpoint = base::TrimRight(std::string(base_url), "/") + "/healthz";
    auto resp = client->Get(ctx, h.endpoint);
    if (resp.outcome != base::HttpOutcome::kResponse) return {h, resp.err};
    h.http_code = resp.status;
    auto j = base::Json::parse(resp.body, nullptr, false);
    if (j.is_discarded()) return {h, base::Error::New("unreadable")};
    h.ok = j.value("ok", false) && resp.status == 200;
    h.message = "HTTP " + std::to_string(resp.status);
    h.build.version = j["build"].value("version", "");
    h.config.listen = j["config"].value("listen", "");
    h.config.public_base_url = j["config"].value("publicBaseUrl", "");
    h.config.no_auth = j["config"].value("noAuth", false);
    return h;
  };
}

class ServiceController : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    bin_.Add("pgrep", "exit 1\n");
    const std::string app_root = settings::AppRoot();
    redactor_ = logging::NewRedactor();
    service_ = backend::NewManager(backend::NewBinaryLocator(app_root), redactor_);
    tunnel_manager_ = tunnel::NewManager(app_root, {}, redactor_, tunnel::RegularFlavour());
    runtime_ = runtime::NewManager(app_root, "0.2.0");
    dashboard_ = std::make_shared<Dashboard>(Dashboard::Dependencies{service_, tunnel_manager_, runtime_, "0.2.0"},
                                             Dashboard::Options{});
    Controller::Options o;
    o.backend_wait_limit = std::chrono::seconds(20);
    Make(o);
  }
  void TearDown() override {
    (void)tunnel_manager_->Stop();
    (void)service_->StopBackend();
    process_cancel_();
    EXPECT_TRUE(WaitUntil([&] { return service_->ExitsObserved() == service_->ProcessesStarted(); }));
    // Background preparation must be over before HOME is put back.
    EXPECT_TRUE(WaitUntil([&] { return !runtime_->EnsureRunning(); }));
  }
  void Make(Controller::Options o, std::string widget_listen = "") {
    auto ctx = process_ctx_;
    // What the widget saw: whether the service ran at each follow and stop.
    widget_ = std::make_shared<testing::RecordingEndpointFollower>(std::move(widget_listen), service_);
    controller_ = std::make_shared<Controller>(
        Controller::Dependencies{.service = service_,
                                 .tunnel = tunnel_manager_,
                                 .dashboard = dashboard_,
                                 .host = std::make_shared<testing::FakeHost>(ctx),
                                 .widget = widget_,
                                 .dev_tunnel = dev_tunnel_,
                                 .desktop_version = "0.2.0"},
        std::move(o));
  }
  // The regular tunnel anew: preparation and public probe as given.
  void UseTunnel(tunnel::TunnelBinaryPreparer prepare, health::PublicHealthProber probe = nullptr) {
    tunnel::ManagerOptions t;
    t.app_root = settings::AppRoot();
    t.prepare_tunnel = std::move(prepare);
    t.redactor = redactor_;
    t.probe_public_health = std::move(probe);
    tunnel_manager_ = std::make_shared<tunnel::Manager>(std::move(t));
  }
  // A public probe that trusts the fake tunnel's public address.
  health::PublicHealthProber TrustingTunnelProber() {
    return TrustingProber(tunnel_.PublicCert().WriteTo(ca_dir_).cert);
  }
  std::shared_ptr<testing::RecordingEndpointFollower> widget_;
  std::shared_ptr<testing::CountingRevocable> dev_tunnel_ = std::make_shared<testing::CountingRevocable>();
  std::vector<testing::ChildProcess> Services() const { return testing::ServiceChildren(::getpid()); }
  // The one service child; fails the test when there is not exactly one.
  testing::ChildProcess OnlyService() const {
    testing::ChildProcess only;
    EXPECT_TRUE(WaitUntil([&] {
      auto s = Services();
      if (s.size() != 1) return false;
      only = s[0];
      return true;
    })) << "service children: " << Services().size();
    return only;
  }
  // The bound methods as the page calls them.
  base::Result<base::Json> Call(const std::string& name, base::Json args) {
    if (!registry_) {
      registry_ = std::make_unique<shell::MethodRegistry>();
      lifecycle::MethodBinder binder(*registry_);
      controller_->Bind(binder);
      dashboard_->Bind(binder);
    }
    const shell::BoundMethod* method = registry_->Find(name);
    if (method == nullptr) return base::Error::New("unknown method " + name);
    return (*method)(args);
  }

  testing::TempHome home_;
  testing::ScopedEnv manifest_{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest};
  testing::FakeTunnel tunnel_{home_.path()};
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", tunnel_.APIBase()};
  testing::FakeBinDir bin_;  // pgrep finds no other cloudflared
  testing::TempDir ca_dir_;
  testing::Checkout checkout_;
  testing::ScopedChdir cwd_{checkout_.path()};
  base::ContextPtr process_ctx_;
  base::CancelFunc process_cancel_ = [this] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    process_ctx_ = ctx;
    return cancel;
  }();
  std::shared_ptr<const logging::Redactor> redactor_;
  std::shared_ptr<backend::Manager> service_;
  std::shared_ptr<tunnel::Manager> tunnel_manager_;
  std::shared_ptr<runtime::Manager> runtime_;
  std::shared_ptr<Dashboard> dashboard_;
  std::shared_ptr<Controller> controller_;
  std::unique_ptr<shell::MethodRegistry> registry_;
};

TEST_F(ServiceController, StartConfigurationsPerMode) {
  const std::string ip = network::DetectContext().recommended_ip;

  auto lan = controller_->Plan(Req(" lan ", "9001")).config;
  EXPECT_EQ(lan.listen, "0.0.0.0:9001");
  EXPECT_EQ(lan.public_base_url, "http://" + ip + ":9001");
  EXPECT_EQ(lan.pairing_slot, "beta");
  EXPECT_EQ(lan.config_path, home_.path() + "/.larkspindle/config.json");
  EXPECT_EQ(lan.widget_listen, "");
  EXPECT_EQ(controller_->Plan(Req("lan")).config.listen, "0.0.0.0:8787");
  EXPECT_EQ(controller_->Plan(Req("lan", "abc")).config.listen, "0.0.0.0:8787");
  BackendRequest chosen = Req("lan", "9001");
  chosen.selected_ip = " 10.1.2.3 ";
  EXPECT_EQ(controller_->Plan(chosen).config.public_base_url, "http://10.1.2.3:9001");
  EXPECT_EQ(controller_->Plan(chosen).config.listen, "0.0.0.0:9001");

  // A capital letter is no mode: "lan", the custom URL ignored.
  auto capital = controller_->Plan(Req("Public", "9001", "https://w.example"));
  EXPECT_EQ(capital.mode, network::Mode::kLan);
  EXPECT_EQ(capital.config.listen, "0.0.0.0:9001");
  EXPECT_EQ(capital.config.public_base_url, "http://" + ip + ":9001");

  // A taken loopback port moves on; "lan" keeps its port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string taken = std::to_string(holder.local_endpoint().port());
  auto pub = controller_->Plan(Req("public", taken, "https://w.example/")).config;
  ASSERT_TRUE(base::HasPrefix(pub.listen, "127.0.0.1:"));
  EXPECT_GT(std::atoi(PortText(pub.listen).c_str()), std::atoi(taken.c_str()));
  EXPECT_EQ(pub.public_base_url, "https://w.example");
  EXPECT_EQ(controller_->Plan(Req("lan", taken)).config.listen, "0.0.0.0:" + taken);

  // The request's public base URL replaces the computed one and, when http,
  // follows the final loopback port.
  BackendRequest emulator = Req("public", taken, "https://w.example");
  emulator.public_base_url = "http://10.0.2.2:8787/";
  auto em = controller_->Plan(emulator).config;
  EXPECT_EQ(em.public_base_url, "http://10.0.2.2:" + PortText(em.listen));

  // "tunnel" ignores the port; before a redemption there is no tunnel URL.
  auto tun = controller_->Plan(Req("tunnel", "9000"));
  EXPECT_TRUE(base::HasPrefix(tun.config.listen, "127.0.0.1:87")) << tun.config.listen;
  EXPECT_NE(tun.config.listen, "127.0.0.1:9000");
  EXPECT_EQ(tun.refused.message(), kNeedsRedemptionMessage);
  // Here too an http public base URL from the request follows the loopback
  // port the service will listen on; an https one is kept as it is.
  BackendRequest tun_emulator = Req("tunnel", "9000");
  tun_emulator.public_base_url = "http://10.0.2.2:9999/";
  auto te = controller_->Plan(tun_emulator).config;
  EXPECT_EQ(te.public_base_url, "http://10.0.2.2:" + PortText(te.listen));
  tun_emulator.public_base_url = " https://proxy.example:9999// ";
  EXPECT_EQ(controller_->Plan(tun_emulator).config.public_base_url, "https://proxy.example:9999");
  EXPECT_EQ(controller_->Plan(Req("public", "", "http://w.example")).refused.message(),
            "自定义公网 URL 仅支持 https；局域网调试请改用局域网模式");
  EXPECT_FALSE(controller_->Plan(Req("public", "", "https://unreachable.invalid")).refused);
  EXPECT_FALSE(controller_->Plan(Req("whatever")).refused);
}

// A request without a port takes the port of the listen address in the
// service's configuration file; one that names a port keeps it.
TEST_F(ServiceController, ARequestWithoutAPortTakesTheConfiguredPort) {
  struct Case {
    std::string file;  // config.json; "" for none
    std::string lan;   // listen of a "lan" request without a port
  };
  const Case cases[] = {
      {"", "0.0.0.0:8787"},
      {R"({"listen":"127.0.0.1:9123"})", "0.0.0.0:9123"},
      {R"({"listen":"0.0.0.0:9124","quotaRefreshSeconds":60})", "0.0.0.0:9124"},
      {R"({"listen":"127.0.0.1"})", "0.0.0.0:8787"},
      {R"({"listen":"127.0.0.1:0"})", "0.0.0.0:8787"},
      {R"({"listen":"127.0.0.1:70000"})", "0.0.0.0:8787"},
      {R"({"listen":"127.0.0.1:http"})", "0.0.0.0:8787"},
      {"not json", "0.0.0.0:8787"},
  };
  const std::string config = home_.Join(".larkspindle/config.json");
  ASSERT_FALSE(base::MkdirAll(home_.Join(".larkspindle"), 0700));
  auto write_config = [&](const std::string& text) { ASSERT_FALSE(base::WriteFile(config, text, 0600)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.file.empty()) {
      (void)base::RemoveIfExists(config);
    } else {
      write_config(c.file);
    }
    EXPECT_EQ(controller_->Plan(Req("lan")).config.listen, c.lan);
    EXPECT_EQ(controller_->Plan(Req("lan", " ")).config.listen, c.lan);
  }
  write_config(R"({"listen":"127.0.0.1:9123"})");
  EXPECT_EQ(controller_->Plan(Req("lan", "9001")).config.listen, "0.0.0.0:9001");
  EXPECT_EQ(controller_->Plan(Req("lan", "abc")).config.listen, "0.0.0.0:8787");
  const std::string ip = network::DetectContext().recommended_ip;
  EXPECT_EQ(controller_->Plan(Req("lan")).config.public_base_url, "http://" + ip + ":9123");
  // The automatic start and the plain start ask without a port.
  const std::string port = std::to_string(testing::FreePort());
  write_config(R"({"listen":"127.0.0.1:)" + port + R"("})");
  const backend::DesktopStatus started = controller_->StartBackend();
  EXPECT_TRUE(started.running);
  EXPECT_EQ(started.configured_listen, "0.0.0.0:" + port);
  EXPECT_EQ(testing::FlagValue(OnlyService().argv, "--listen"), "0.0.0.0:" + port);
}

TEST_F(ServiceController, OneStartWorksOutItsConfigurationAndProbesHealthOnce) {
  // Counting seams around the network scan and the local health check.
  std::atomic<int> scans{0};
  std::atomic<int> probes{0};
  Controller::Options o;
  o.detect_network = [&scans] {
    ++scans;
    return network::DetectContext();
  };
  o.check_local_health = [&probes, svc = service_](const base::ContextPtr& ctx, const backend::StartConfig& cfg) {
    ++probes;
    return svc->CheckHealthWithConfig(ctx, cfg).value;
  };
  Make(o);
  const std::string port = std::to_string(testing::FreePort());
  auto st = controller_->StartBackendWithRequest(Req("lan", port));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(scans.load(), 1);
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(FlagValue(OnlyService().argv, "--listen"), "0.0.0.0:" + port);
}

TEST_F(ServiceController, LanStartRestartsOnlyWhenTheConfigurationChanges) {
  const std::string ip = network::DetectContext().recommended_ip;
  const std::string port = std::to_string(testing::FreePort());

  auto st = controller_->StartBackendWithRequest(Req("lan", port));
  EXPECT_TRUE(st.running);
  ASSERT_TRUE(st.last_health);
  EXPECT_EQ(st.last_health->endpoint, "http://127.0.0.1:" + port + "/healthz");
  if (!st.last_health->ok) {  // checked once, right after the start
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.message, st.last_health->message);
  }
  auto first = OnlyService();
  EXPECT_EQ(FlagValue(first.argv, "--listen"), "0.0.0.0:" + port);
  EXPECT_EQ(FlagValue(first.argv, "--public-base-url"), "http://" + ip + ":" + port);
  EXPECT_EQ(FlagValue(first.argv, "--pairing-slot"), "beta");
  EXPECT_EQ(FlagValue(first.argv, "--config"), home_.path() + "/.larkspindle/config.json");
  ASSERT_TRUE(WaitUntil([&] { return controller_->CheckHealthWithRequest(Req("lan", port)).ok; }));

  // The same request again: no restart, healthy now.
  st = controller_->StartBackendWithRequest(Req("lan", port));
  EXPECT_EQ(st.state, "running");
  EXPECT_TRUE(st.last_health && st.last_health->ok);
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_EQ(OnlyService().pid, first.pid);

  // Another port: restarted on it.
  const std::string other = std::to_string(testing::FreePort());
  st = controller_->StartBackendWithRequest(Req("lan", other));
  EXPECT_EQ(service_->ProcessesStarted(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(first.pid); }));
  auto second = OnlyService();
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(FlagValue(second.argv, "--listen"), "0.0.0.0:" + other);

  // A restart with a request always restarts.
  (void)controller_->RestartBackendWithRequest(Req("lan", other));
  EXPECT_EQ(service_->ProcessesStarted(), 3u);

  // The plain calls: stop, then the snapshot of a stopped service.
  st = controller_->StopBackend();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(dashboard_->GetSnapshot().backend.running);
}

// Another program holds the port and answers /healthz as the service would:
// its answer must not make our failed start look healthy.
TEST_F(ServiceController, AStartCountsOnlyWhenOurOwnServiceHoldsThePort) {
  testing::HttpFixture other;
  other.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(testing::ServiceHealthBody(true, false, other.base_url()), "application/json");
  });
  const std::string held = std::to_string(other.port());

  // On a free port the start is healthy at once.
  const std::string free_port = std::to_string(testing::FreePort());
  auto st = controller_->StartBackendWithRequest(Req("lan", free_port));
  EXPECT_EQ(st.state, "running");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.message, "LarkSpindle 本机服务已启动。");
  ASSERT_TRUE(st.last_health);
  EXPECT_TRUE(st.last_health->ok) << st.last_health->message;
  EXPECT_EQ(st.last_health->endpoint, "http://127.0.0.1:" + free_port + "/healthz");

  // On the held port our service exits; the status is its exit, not the
  // other program's answer.
  st = controller_->StartBackendWithRequest(Req("lan", held));
  EXPECT_EQ(service_->ProcessesStarted(), 2u);
  EXPECT_EQ(st.state, "error");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.message, kAddressInUse);
  EXPECT_EQ(st.friendly_error, kAddressInUse);
  EXPECT_EQ(st.configured_listen, "0.0.0.0:" + held);
  ASSERT_TRUE(st.last_health);
  EXPECT_FALSE(st.last_health->ok);
  EXPECT_EQ(st.last_health->message, kAddressInUse);
  EXPECT_EQ(st.last_health->endpoint, other.url("/healthz"));
  ASSERT_TRUE(service_->LastHealth());
  EXPECT_FALSE(service_->LastHealth()->ok);
  const auto logs = controller_->GetBackendLogs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const backend::LogLine& l) {
    return base::Contains(base::ToLowerUnicode(l.message), "address already in use");
  })) << "the service's own line is in the log";
  EXPECT_FALSE(controller_->CheckHealthWithRequest(Req("lan", held)).ok);

  // A service that runs but never shows that it holds the port does not
  // count either ("lan" and "public-url" alike, whatever answers).
  const std::string svc = checkout_.ServicePath();
  ASSERT_EQ(::unlink(svc.c_str()), 0);
  testing::WriteScript(checkout_.ServiceDir(), "larkspindle", "exec sleep 1000\n");
  Controller::Options o;
  o.health_limit = std::chrono::milliseconds(300);
  o.probe_public_health = [](const base::ContextPtr&, std::string_view base_url,
                             std::string_view) -> base::Result<health::HealthStatus> {
    health::HealthStatus h;
    h.ok = true;
    h.http_code = 200;
    h.endpoint = std::string(base_url) + "/healthz";
    h.build.version = "1.0.0";
    h.config.listen = "127.0.0.1:8787";
    return h;
  };
  Make(o);
  st = controller_->RestartBackendWithRequest(Req("lan", held));
  EXPECT_EQ(st.state, "error");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.message, kNoConnection);
  ASSERT_TRUE(st.last_health);
  EXPECT_FALSE(st.last_health->ok);
  // The error is this reply's alone: a later read of the status gives the
  // supervisor's own state again.
  EXPECT_EQ(service_->Status().state, "running");
  EXPECT_EQ(service_->Status().message, "LarkSpindle 本机服务已启动。");
  st = controller_->StartBackendWithRequest(Req("public", held, "https://w.example"));
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.message, kNoConnection);
  ASSERT_TRUE(st.last_health);
  EXPECT_FALSE(st.last_health->ok);
  EXPECT_EQ(st.last_health->endpoint, "https://w.example/healthz");
}

TEST_F(ServiceController, SnapshotShapeAndTheNullLog) {
  auto logs = Call("GetBackendLogs", base::Json::array());
  ASSERT_FALSE(logs.err);
  EXPECT_TRUE(logs.value.is_null());
  auto snapshot = Call("GetSnapshot", base::Json::array());
  ASSERT_FALSE(snapshot.err);
  const base::Json& j = snapshot.value;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"productVersion", "system", "codex", "backend", "tunnel", "accessMode",
                                            "networkContext", "actions", "generatedAt"}));
  EXPECT_EQ(j["productVersion"], "v0.2.0");
  EXPECT_EQ(j["accessMode"], "unconfigured");
  EXPECT_EQ(j["system"]["platform"], LS_PLATFORM_OS);
  EXPECT_EQ(j["system"]["architecture"], LS_PLATFORM_ARCH);
  EXPECT_EQ(j["system"]["desktopConfigDir"], "~/.config/larkspindle");
  // The folder the settings page names is where diagnostics are exported.
  EXPECT_EQ(j["system"]["diagnosticsDir"], "~/.local/state/larkspindle/diagnostics");
  EXPECT_EQ(j["system"].size(), 5u);
  EXPECT_TRUE(j["system"].contains(kToolchainVersionKey));
  std::vector<std::string> system_keys;
  for (auto it = j["system"].begin(); it != j["system"].end(); ++it) system_keys.push_back(it.key());
  EXPECT_EQ(system_keys, (std::vector<std::string>{"platform", "architecture", std::string(kToolchainVersionKey),
                                                   "desktopConfigDir", "diagnosticsDir"}));
  // The four cards as the dashboard shows them, word for word.
  EXPECT_EQ(base::EncodeJson(j["actions"], {.indent = -1}),
            R"([{"id":"install-watch","title":"开始安装手表 App",)"
            R"("description":"进入安装向导，后续接入无线 ADB 配对、安装与 bootstrap。","primary":true},)"
            R"({"id":"start-backend","title":"启动本机服务",)"
            R"("description":"尝试定位 bundled sidecar 或开发模式二进制，并启动本机服务。","primary":false},)"
            R"({"id":"access-mode","title":"配置访问方式",)"
            R"("description":"支持局域网模式、自定义公网 URL 与 LarkSpindle 托管隧道。","primary":false},)"
            R"({"id":"logs","title":"打开日志","description":"查看脱敏后的 Desktop 与 sidecar 日志摘要。","primary":false}])");
  ASSERT_EQ(j["actions"].size(), 4u);
  const char* ids[] = {"install-watch", "start-backend", "access-mode", "logs"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(j["actions"][i]["id"], ids[i]);
    EXPECT_EQ(j["actions"][i]["primary"], i == 0);
  }
  EXPECT_EQ(j["backend"]["running"], false);
  EXPECT_FALSE(j["backend"].contains("lastHealth"));  // a stopped service is not checked
  EXPECT_FALSE(base::ParseRFC3339(j["generatedAt"].get<std::string>()).err);
  EXPECT_FALSE(j["networkContext"]["interfaces"].empty());
}

TEST_F(ServiceController, TheSnapshotAnswersWhenTheTunnelBindingIsAFifo) {
  // Opened for reading, a FIFO without a writer would hold the tunnel's
  // status, and with it the whole snapshot, forever.
  testing::PlantHostileFile(home_.Join(".config/larkspindle/managed-tunnel/binding.json"),
                            testing::Hostile::kFifo, 0, "");
  auto snapshot =
      testing::ReturnsPromptly("GetSnapshot", [this] { return Call("GetSnapshot", base::Json::array()); });
  ASSERT_FALSE(snapshot.err) << snapshot.err.message();
  const base::Json& tunnel = snapshot.value["tunnel"];
  EXPECT_EQ(tunnel["configured"], false);
  EXPECT_EQ(tunnel["message"], "读取托管隧道配置失败。");
}

TEST_F(ServiceController, PublicURLModes) {
  // http is refused before anything starts.
  auto st = controller_->StartBackendWithRequest(Req("public", "", "http://w.example"));
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.message, "自定义公网 URL 仅支持 https；局域网调试请改用局域网模式");
  EXPECT_EQ(st.friendly_error, st.message);
  EXPECT_EQ(service_->ProcessesStarted(), 0u);

  testing::HttpsFixture site;
  testing::TempDir dir;
  Controller::Options o;
  o.probe_public_health = TrustingProber(site.cert().WriteTo(dir).cert);
  Make(o);
  std::atomic<bool> no_auth{false};
  site.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(testing::ServiceHealthBody(true, no_auth.load(), site.base_url()), "application/json");
  });

  const std::string port = std::to_string(testing::FreePort());
  st = controller_->StartBackendWithRequest(Req("public", port, site.base_url() + "/"));
  ASSERT_TRUE(st.last_health);
  EXPECT_TRUE(st.last_health->ok);
  EXPECT_EQ(st.last_health->message, "已验证自定义公网 URL 的 /healthz，并确认目标为 LarkSpindle");
  EXPECT_EQ(st.last_health->endpoint, site.base_url() + "/healthz");
  EXPECT_EQ(st.state, "running");
  auto svc = OnlyService();
  EXPECT_EQ(FlagValue(svc.argv, "--listen"), "127.0.0.1:" + port);
  EXPECT_EQ(FlagValue(svc.argv, "--public-base-url"), site.base_url());

  // A running loopback service keeps its address for a default-port request.
  EXPECT_EQ(controller_->Plan(Req("public", "8787", site.base_url())).config.listen, "127.0.0.1:" + port);
  BackendRequest emulator = Req("public", "", site.base_url());
  emulator.public_base_url = "http://10.0.2.2:8787";
  EXPECT_EQ(controller_->Plan(emulator).config.public_base_url, "http://10.0.2.2:" + port);

  no_auth = true;
  st = controller_->StartBackendWithRequest(Req("public", port, site.base_url()));
  EXPECT_EQ(st.state, "error");
  EXPECT_TRUE(st.running);  // the service keeps running
  EXPECT_EQ(st.message, "自定义公网 URL 对应的 LarkSpindle 后端启用了 no-auth。公开发布路径不允许这样配置");
  EXPECT_EQ(st.friendly_error, st.message);
  auto health = controller_->CheckHealthWithRequest(Req("public", port, site.base_url()));
  EXPECT_FALSE(health.ok);
  EXPECT_EQ(health.message, st.message);
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
}

TEST_F(ServiceController, AHealthCheckOfAnInvalidPublicURLGivesTheReasonAStartGives) {
  Make({});
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"", "请填写自定义公网 URL"},
      {"http://watch.example", "自定义公网 URL 仅支持 https；局域网调试请改用局域网模式"},
      {"ftp://watch.example", "自定义公网 URL 只支持 http 或 https"},
      {"https://watch.example/?from=desk", "自定义公网 URL 不能携带 query 或 fragment"},
  };
  for (const auto& c : cases) {
    const auto health = controller_->CheckHealthWithRequest(Req("public", "", c.url));
    EXPECT_FALSE(health.ok) << c.url;
    EXPECT_EQ(health.message, c.want) << c.url;
    const auto st = controller_->StartBackendWithRequest(Req("public", "", c.url));
    EXPECT_EQ(st.friendly_error, health.message) << c.url;
  }
  EXPECT_EQ(service_->ProcessesStarted(), 0u);
}

TEST_F(ServiceController, AServiceMovedOffATakenPortStaysWhereItIs) {
  testing::HttpsFixture site;
  testing::TempDir dir;
  Controller::Options o;
  o.probe_public_health = TrustingProber(site.cert().WriteTo(dir).cert);
  Make(o);
  site.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(testing::ServiceHealthBody(true, false, site.base_url()), "application/json");
  });

  // Another program holds the wanted port: the service moves up.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string taken = std::to_string(holder.local_endpoint().port());
  auto st = controller_->StartBackendWithRequest(Req("public", taken, site.base_url()));
  ASSERT_TRUE(st.running) << st.message;
  const std::string moved = FlagValue(OnlyService().argv, "--listen");
  EXPECT_NE(moved, "127.0.0.1:" + taken);

  // The same request again keeps it there: no restart, no further move.
  EXPECT_EQ(controller_->Plan(Req("public", taken, site.base_url())).config.listen, moved);
  st = controller_->StartBackendWithRequest(Req("public", taken, site.base_url()));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_EQ(FlagValue(OnlyService().argv, "--listen"), moved);

  // Once the wanted port is free again, the service goes back to it.
  holder.close();
  EXPECT_EQ(controller_->Plan(Req("public", taken, site.base_url())).config.listen, "127.0.0.1:" + taken);
}

TEST_F(ServiceController, ManagedTunnelNeedsARedemptionThenStartsServiceAndCloudflared) {
  // The public probe reaches the tunnel's public address.
  UseTunnel(nullptr, TrustingTunnelProber());
  Controller::Options o;
  o.backend_wait_limit = std::chrono::seconds(20);
  Make(o);
  auto refused = controller_->StartBackendWithRequest(Req("tunnel"));
  EXPECT_EQ(refused.state, "error");
  EXPECT_EQ(refused.message, kNeedsRedemptionMessage);
  EXPECT_EQ(service_->ProcessesStarted(), 0u);
  auto h = controller_->CheckHealthWithRequest(Req("tunnel"));
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.message, kNeedsRedemptionMessage);
  EXPECT_EQ(service_->ProcessesStarted(), 0u);

  auto snap = controller_->RedeemManagedTunnelCode("CODE-ROAD");
  ASSERT_FALSE(snap.err) << snap.err.message();
  EXPECT_EQ(snap.value.tunnel.public_base_url, tunnel_.PublicURL());
  EXPECT_EQ(snap.value.product_version, "v0.2.0");
  ASSERT_EQ(tunnel_.Requests().size(), 1u);
  EXPECT_EQ(base::Json::parse(tunnel_.Requests()[0])["desktopVersion"], "0.2.0");
  EXPECT_EQ(service_->ProcessesStarted(), 0u);  // nothing started by a redemption
  EXPECT_TRUE(tunnel_.CloudflaredPids().empty());

  auto st = controller_->StartBackendWithRequest(Req("tunnel", "9000"));
  ASSERT_TRUE(st.last_health);
  auto svc = OnlyService();
  const std::string listen = FlagValue(svc.argv, "--listen");
  EXPECT_TRUE(base::HasPrefix(listen, "127.0.0.1:87")) << listen;  // 8787 unless it is taken
  EXPECT_EQ(FlagValue(svc.argv, "--public-base-url"), tunnel_.PublicURL());
  std::vector<std::string> argv;
  ASSERT_TRUE(WaitUntil([&] { return !(argv = tunnel_.CloudflaredArgv()).empty(); }));
  EXPECT_EQ(FlagValue(argv, "--url"), "http://" + listen);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--token-file"), argv.end());
  EXPECT_TRUE(tunnel_manager_->Status().running);
  // The public URL was probed after the start; its answer is the record.
  auto checked = tunnel_manager_->Status().last_health;
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->endpoint, tunnel_.PublicURL() + "/healthz");
  EXPECT_TRUE(checked->ok);
  EXPECT_TRUE(st.last_health->ok) << st.last_health->message;
  EXPECT_EQ(st.last_health->message, "HTTP 200");
  EXPECT_EQ(st.last_health->endpoint, tunnel_.PublicURL() + "/healthz");
  EXPECT_EQ(st.state, "running");

  // The same request again: the running tunnel and service are kept.
  (void)controller_->StartBackendWithRequest(Req("tunnel"));
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_EQ(tunnel_.CloudflaredPids().size(), 1u);

  // A restart with the request: the tunnel is stopped, the service restarted
  // and the tunnel started again toward it.
  const int first_cloudflared = tunnel_.CloudflaredPids()[0];
  st = controller_->RestartBackendWithRequest(Req("tunnel"));
  EXPECT_EQ(service_->ProcessesStarted(), 2u);
  EXPECT_TRUE(st.last_health && st.last_health->ok) << (st.last_health ? st.last_health->message : "");
  ASSERT_TRUE(WaitUntil([&] { return tunnel_.CloudflaredPids().size() == 2u; }));
  EXPECT_NE(tunnel_.CloudflaredPids()[1], first_cloudflared);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(first_cloudflared); }));
  EXPECT_TRUE(tunnel_manager_->Status().running);

  // Back to "lan": the tunnel stops.
  (void)controller_->StartBackendWithRequest(Req("lan", std::to_string(testing::FreePort())));
  EXPECT_FALSE(tunnel_manager_->Status().running);
}

TEST_F(ServiceController, ManagedTunnelWithAServiceThatNeverAnswers) {
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);
  // The checkout's service is replaced by one that runs but never listens.
  const std::string svc = checkout_.ServicePath();
  ASSERT_EQ(::unlink(svc.c_str()), 0);
  testing::WriteScript(checkout_.ServiceDir(), "larkspindle", "exec sleep 1000\n");
  Controller::Options o;
  o.backend_wait_limit = std::chrono::milliseconds(0);
  Make(o);
  auto st = controller_->StartBackendWithRequest(Req("tunnel"));
  ASSERT_TRUE(st.last_health);
  EXPECT_FALSE(st.last_health->ok);
  EXPECT_EQ(st.last_health->message, "本地 LarkSpindle 本机服务未就绪，请先启动本机服务。");
  EXPECT_EQ(st.state, "running");  // the supervisor's state is kept in this mode
  EXPECT_TRUE(tunnel_.CloudflaredPids().empty());
}

// The managed tunnel passes only when cloudflared runs and the public
// /healthz answered OK. Otherwise the record is not OK and says why (the
// start's failure, or the public check's own message), after a start and in
// a health pass alike, while the local service runs on untouched.
TEST_F(ServiceController, AManagedTunnelPassesOnlyOnItsOwnOKPublicAnswer) {
  const std::string cloudflared =
      home_.Join(".local/share/larkspindle/runtime/cloudflared/" LS_PLATFORM_TAG "/cloudflared");
  struct Case {
    const char* name;
    // Neither prepared nor found: no cloudflared under HOME or on the search path.
    bool no_cloudflared = false;
    // The public probe trusts the public address (otherwise it cannot reach it).
    bool reachable = false;
    int public_status = 200;
    bool ok = false;
    std::string message;
    // Whose record: the local service's, or the public address's.
    bool local_endpoint = false;
  } cases[] = {
      {"cloudflared neither prepared nor found", true, false, 200, false, "启动托管隧道失败: download failed", true},
      {"the public address does not answer", false, false, 200, false, "无法连接托管隧道公网地址 /healthz"},
      {"the public address answers not OK", false, true, 502, false, "HTTP 502"},
      {"the public address answers OK", false, true, 200, true, "HTTP 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::ScopedEnv> only_fakes;
    if (c.no_cloudflared) {
      ASSERT_FALSE(base::RemoveIfExists(cloudflared));
      only_fakes = std::make_unique<testing::ScopedEnv>("PATH", bin_.path());
      UseTunnel([](const base::ContextPtr&) { return base::Error::New("download failed"); });
    } else {
      testing::WriteScript(base::DirName(cloudflared), "cloudflared", testing::kFakeCloudflared);
      UseTunnel(nullptr, c.reachable ? TrustingTunnelProber() : nullptr);
    }
    tunnel_.AnswerPublicHealth(c.public_status);
    Controller::Options o;
    o.backend_wait_limit = std::chrono::seconds(20);
    Make(o);
    ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);
    const uint64_t started = service_->ProcessesStarted();

    auto st = controller_->StartBackendWithRequest(Req("tunnel"));
    const std::string listen = FlagValue(OnlyService().argv, "--listen");
    const std::string endpoint =
        c.local_endpoint ? "http://" + listen + "/healthz" : tunnel_.PublicURL() + "/healthz";
    ASSERT_TRUE(st.last_health);
    EXPECT_EQ(st.last_health->ok, c.ok);
    EXPECT_EQ(st.last_health->message, c.message);
    EXPECT_EQ(st.last_health->endpoint, endpoint);
    EXPECT_EQ(tunnel_manager_->Status().running, !c.no_cloudflared);
    // The local service's own status stands.
    EXPECT_EQ(st.state, "running");
    EXPECT_EQ(st.message, "LarkSpindle 本机服务已启动。");
    EXPECT_TRUE(st.running);

    auto h = controller_->CheckHealthWithRequest(Req("tunnel"));
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.message, c.message);
    EXPECT_EQ(h.endpoint, endpoint);
    EXPECT_EQ(service_->ProcessesStarted(), started + 1);
    EXPECT_EQ(service_->Status().state, "running");
    ASSERT_TRUE(service_->LastHealth());
    EXPECT_TRUE(service_->LastHealth()->ok) << "the service's own check";
    (void)controller_->StopBackend();
  }
}

TEST_F(ServiceController, ManagedTunnelHealthPassStartsAStoppedServiceAndTheTunnel) {
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);
  ASSERT_EQ(service_->ProcessesStarted(), 0u);

  auto h = controller_->CheckHealthWithRequest(Req("tunnel"));
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_TRUE(service_->Status().running);
  auto svc = OnlyService();
  const std::string listen = FlagValue(svc.argv, "--listen");
  EXPECT_TRUE(base::HasPrefix(listen, "127.0.0.1:87")) << listen;
  std::vector<std::string> argv;
  ASSERT_TRUE(WaitUntil([&] { return !(argv = tunnel_.CloudflaredArgv()).empty(); }));
  EXPECT_EQ(FlagValue(argv, "--url"), "http://" + listen);
  EXPECT_TRUE(tunnel_manager_->Status().running);
  // The tunnel's own public record comes back, not the local one: its
  // certificate is not trusted here (or the time is used up), so it failed.
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.endpoint, tunnel_.PublicURL() + "/healthz");
  // The widget follows the service this pass started.
  EXPECT_EQ(widget_->Events(), (std::vector<std::string>{"follow"}));
}

// The user's stop holds against every start of the page's health pass (its
// requests are "automatic"), the managed-tunnel check's restart included,
// until the user starts the service again.
TEST_F(ServiceController, TheUsersStopHoldsAgainstThePagesOwnStartsAndRestarts) {
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);
  auto started = controller_->StartBackendWithRequest(Req("lan", std::to_string(testing::FreePort())));
  ASSERT_TRUE(started.running) << started.message;
  auto stopped = controller_->StopBackend();
  EXPECT_FALSE(stopped.running);
  EXPECT_TRUE(stopped.stopped_by_user);
  ASSERT_TRUE(WaitUntil([&] { return Services().empty(); }));

  auto automatic = [](BackendRequest r) {
    r.automatic = true;
    return r;
  };
  auto st = controller_->StartBackendWithRequest(automatic(Req("lan")));
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(st.stopped_by_user);
  EXPECT_EQ(st.message, backend::kMsgStoppedByUser);
  st = controller_->RestartBackendWithRequest(automatic(Req("lan")));
  EXPECT_FALSE(st.running);
  auto h = controller_->CheckHealthWithRequest(automatic(Req("tunnel")));
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.message, backend::kMsgStoppedByUser);
  // The page sends the flag as "automatic".
  auto called = Call("StartBackendWithRequest", base::Json::array({{{"mode", "lan"}, {"automatic", true}}}));
  ASSERT_FALSE(called.err);
  EXPECT_EQ(called.value["stoppedByUser"], true);
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_TRUE(tunnel_.CloudflaredPids().empty());
  EXPECT_TRUE(Services().empty());
  EXPECT_EQ(dashboard_->GetSnapshot().backend.stopped_by_user, true);

  // The user's own start (the page's start without the flag) ends the hold.
  st = controller_->StartBackendWithRequest(Req("lan", std::to_string(testing::FreePort())));
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.stopped_by_user);
  EXPECT_EQ(OnlyService().pid > 0, true);
}

// "重置本机服务配置": a dated copy first, then the defaults (every pairing
// gone); the widget's credential hash goes back and a running service
// restarts to read the file.
TEST_F(ServiceController, ResettingTheServiceConfigurationKeepsADatedCopyAndRestartsTheService) {
  const std::string path = settings::BackendConfigPath();
  ASSERT_FALSE(path.empty());
  ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0700));
  const std::string old_config =
      R"({"listen":"127.0.0.1:8787","betaPairing":{"tokenHash":"abc","deviceName":"w","pairedAt":"2026-01-01T00:00:00Z"},)"
      R"("devPairing":{"tokenHash":"def","deviceName":"d","pairedAt":"2026-01-02T00:00:00Z"},"tokenHash":"abc",)"
      R"("quotaRefreshSeconds":30,"activeSessionLimit":2})";
  ASSERT_FALSE(base::WriteFile(path, old_config, 0600));
  auto started = controller_->StartBackendWithRequest(Req("lan", std::to_string(testing::FreePort())));
  ASSERT_TRUE(started.running);
  widget_->Clear();

  auto reset = Call("ResetBackendConfig", base::Json::array());
  ASSERT_FALSE(reset.err) << reset.err.message();
  const std::string backup = reset.value.get<std::string>();
  EXPECT_TRUE(base::HasPrefix(backup, path + ".bak-")) << backup;
  EXPECT_EQ(base::ReadFile(backup).value, old_config);
  EXPECT_EQ(testing::ModeOf(backup), 0600u);
  auto fresh = config::Load(path);
  ASSERT_FALSE(fresh.err);
  EXPECT_FALSE(fresh.config.beta_pairing.has_value());
  EXPECT_FALSE(fresh.config.dev_pairing.has_value());
  EXPECT_EQ(fresh.config.token_hash, "");
  EXPECT_EQ(fresh.config.quota_refresh_seconds, 60);
  // The credential is written back before the service restarts to read the file.
  EXPECT_EQ(service_->ProcessesStarted(), 2u);
  EXPECT_TRUE(service_->Status().running);
  ASSERT_FALSE(widget_->Events().empty());
  EXPECT_EQ(widget_->Events().front(), "credential");

  // A second reset within the same second keeps both copies.
  auto again = controller_->ResetBackendConfig();
  ASSERT_FALSE(again.err);
  EXPECT_NE(again.value, backup);
  EXPECT_TRUE(base::PathExists(backup));

  // Without a file there is nothing to copy; a stopped service stays stopped.
  (void)controller_->StopBackend();
  ASSERT_FALSE(base::RemoveIfExists(path));
  auto bare = controller_->ResetBackendConfig();
  ASSERT_FALSE(bare.err);
  EXPECT_EQ(bare.value, "");
  EXPECT_TRUE(base::PathExists(path));
  EXPECT_FALSE(service_->Status().running);
}

// "撤销托管隧道": cloudflared stops and the binding, its token and the
// installation identity leave the disk; the developer tunnel is revoked too.
TEST_F(ServiceController, RevokingTheManagedTunnelStopsItAndRemovesItsFiles) {
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);
  const std::string root = tunnel_manager_->store().RootDir();
  EXPECT_TRUE(base::PathExists(root + "/identity.json"));
  EXPECT_TRUE(base::PathExists(root + "/binding.json"));
  auto st = controller_->StartBackendWithRequest(Req("tunnel"));
  std::vector<int> cloudflared;
  ASSERT_TRUE(WaitUntil([&] { return !(cloudflared = tunnel_.CloudflaredPids()).empty(); }));

  auto revoked = Call("RevokeManagedTunnel", base::Json::array());
  ASSERT_FALSE(revoked.err) << revoked.err.message();
  EXPECT_EQ(revoked.value["tunnel"]["state"], "unconfigured") << revoked.value["tunnel"].dump();
  EXPECT_EQ(revoked.value["tunnel"]["configured"], false);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(cloudflared[0]); }));
  for (const char* name : {"identity.json", "binding.json", "tunnel-token.txt", "tunnel-credentials.json",
                           "cloudflared-config.yml"}) {
    EXPECT_FALSE(base::PathExists(root + "/" + name)) << name;
  }
  EXPECT_EQ(dev_tunnel_->revokes.load(), 1);
  // A new redemption presents a new installation identity.
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);
  ASSERT_EQ(tunnel_.Requests().size(), 2u);
  EXPECT_NE(base::Json::parse(tunnel_.Requests()[0])["installId"], base::Json::parse(tunnel_.Requests()[1])["installId"]);
}

// The watch was given the "lan" service's address and port; a check of the
// managed tunnel afterwards forwards the tunnel to that service where it runs
// and never moves it, so the "lan" entry keeps passing.
TEST_F(ServiceController, AManagedTunnelCheckLeavesTheLanServiceWhereItRuns) {
  UseTunnel(nullptr, TrustingTunnelProber());
  Make(Controller::Options{});
  const std::string port = std::to_string(testing::FreePort());
  BackendRequest lan = Req("lan", port);
  lan.selected_ip = "127.0.0.1";
  (void)controller_->StartBackendWithRequest(lan);
  ASSERT_TRUE(WaitUntil([&] { return controller_->CheckHealthWithRequest(lan).ok; }));
  const auto service = OnlyService();
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);

  auto tunnel = controller_->CheckHealthWithRequest(Req("tunnel"));
  EXPECT_TRUE(tunnel.ok) << tunnel.message;
  std::vector<std::string> argv;
  ASSERT_TRUE(WaitUntil([&] { return !(argv = tunnel_.CloudflaredArgv()).empty(); }));
  EXPECT_EQ(FlagValue(argv, "--url"), "http://127.0.0.1:" + port);
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_EQ(OnlyService().pid, service.pid);
  EXPECT_EQ(FlagValue(OnlyService().argv, "--listen"), "0.0.0.0:" + port);
  auto again = controller_->CheckHealthWithRequest(lan);
  EXPECT_TRUE(again.ok) << again.message;
}

// A "lan" service that runs but does not answer is restarted by the check of
// the managed tunnel on its own address and port, not on loopback only.
TEST_F(ServiceController, AManagedTunnelCheckRestartsAnUnansweringLanServiceInPlace) {
  // A service that notes its arguments and never listens.
  const std::string bin = checkout_.ServiceDir();
  ASSERT_EQ(::unlink((bin + "/larkspindle").c_str()), 0);
  testing::WriteScript(bin, "larkspindle",
                       "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/listens.txt\"\nexec sleep 1000\n");
  Controller::Options o;
  o.health_limit = std::chrono::milliseconds(300);
  o.backend_wait_limit = std::chrono::milliseconds(0);
  Make(o);
  const std::string port = std::to_string(testing::FreePort());
  (void)controller_->StartBackendWithRequest(Req("lan", port));
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);

  auto tunnel = controller_->CheckHealthWithRequest(Req("tunnel"));
  EXPECT_FALSE(tunnel.ok);
  EXPECT_EQ(tunnel.message, kLocalNotReadyMessage);
  EXPECT_EQ(service_->ProcessesStarted(), 2u);
  std::vector<std::string> listens;
  ASSERT_TRUE(WaitUntil([&] {
    auto text = base::ReadFile(bin + "/listens.txt");
    if (!text.ok()) return false;
    listens.clear();
    const auto lines = base::Split(text.value, "\n");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] == "--listen") listens.push_back(lines[i + 1]);
    }
    return listens.size() == 2;
  }));
  EXPECT_EQ(listens, (std::vector<std::string>{"0.0.0.0:" + port, "0.0.0.0:" + port}));
  EXPECT_TRUE(tunnel_.CloudflaredPids().empty());
}

// The managed tunnel left running beside a "lan" service (as a health pass
// in "managed-beta" can leave it) stops with every "lan" start or restart.
TEST_F(ServiceController, LanStartsAndRestartsStopARunningManagedTunnel) {
  ASSERT_FALSE(controller_->RedeemManagedTunnelCode("CODE").err);
  const std::string port = std::to_string(testing::FreePort());
  (void)controller_->StartBackendWithRequest(Req("lan", port));
  const int service = OnlyService().pid;
  // Starts cloudflared toward the service; its pid once it is the n-th run.
  auto run_tunnel = [&](size_t n) {
    EXPECT_FALSE(tunnel_manager_->Start(process_ctx_, "http://127.0.0.1:" + port));
    std::vector<int> pids;
    EXPECT_TRUE(WaitUntil([&] { return (pids = tunnel_.CloudflaredPids()).size() == n; }));
    EXPECT_TRUE(tunnel_manager_->Status().running);
    return pids.empty() ? 0 : pids.back();
  };

  const int first = run_tunnel(1);
  // A refused request stops nothing: the tunnel and the service run on.
  for (auto call : {&Controller::StartBackendWithRequest, &Controller::RestartBackendWithRequest}) {
    auto refused = ((*controller_).*call)(Req("public", "", "http://w.example"));
    EXPECT_EQ(refused.state, "error");
    EXPECT_TRUE(tunnel_manager_->Status().running);
  }
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_EQ(OnlyService().pid, service);
  EXPECT_EQ(tunnel_.CloudflaredPids().size(), 1u);
  EXPECT_FALSE(testing::ProcessGone(first));

  // The same configuration again: the service is kept, the tunnel stops.
  auto st = controller_->StartBackendWithRequest(Req("lan", port));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(service_->ProcessesStarted(), 1u);
  EXPECT_EQ(OnlyService().pid, service);
  EXPECT_FALSE(tunnel_manager_->Status().running);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(first); }));

  // A restart with the same request: the tunnel stops and the service is
  // restarted although nothing changed.
  const int second = run_tunnel(2);
  st = controller_->RestartBackendWithRequest(Req("lan", port));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(service_->ProcessesStarted(), 2u);
  EXPECT_FALSE(tunnel_manager_->Status().running);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(second); }));
}

TEST_F(ServiceController, ARefusedRedemptionFailsTheCallAndConfiguresNothing) {
  auto call = Call("RedeemManagedTunnelCode", base::Json::array({testing::FakeTunnel::kWrongCode}));
  ASSERT_TRUE(call.err);
  EXPECT_EQ(call.err.message(), "配置码无效，请检查输入内容后重试。");
  EXPECT_TRUE(call.value.is_null());  // no snapshot besides the error
  ASSERT_EQ(tunnel_.Requests().size(), 1u);
  EXPECT_EQ(base::Json::parse(tunnel_.Requests()[0])["desktopVersion"], "0.2.0");

  EXPECT_FALSE(tunnel_manager_->Status().configured);
  EXPECT_EQ(controller_->StartBackendWithRequest(Req("tunnel")).message, kNeedsRedemptionMessage);
  EXPECT_EQ(service_->ProcessesStarted(), 0u);
}

TEST_F(ServiceController, SnapshotChecksARunningServiceAndTheLogHoldsTheNewest120Lines) {
  // A service that writes 130 lines and then runs without ever listening.
  const std::string svc = checkout_.ServicePath();
  ASSERT_EQ(::unlink(svc.c_str()), 0);
  testing::WriteScript(checkout_.ServiceDir(), "larkspindle",
                       "i=1\nwhile [ $i -le 130 ]; do echo \"line $i\"; i=$((i+1)); done\nexec sleep 1000\n");
  const std::string port = std::to_string(testing::FreePort());
  // Started without any check: no last health yet.
  ASSERT_FALSE(service_->StartBackend(process_ctx_, controller_->Plan(Req("lan", port)).config));
  EXPECT_FALSE(service_->LastHealth());

  ASSERT_TRUE(WaitUntil([&] {
    auto logs = controller_->GetBackendLogs();
    return !logs.empty() && logs.back().message == "line 130";
  }));
  auto logs = controller_->GetBackendLogs();
  ASSERT_EQ(logs.size(), 120u);
  EXPECT_EQ(logs.front().message, "line 11");  // oldest first
  EXPECT_EQ(logs.back().message, "line 130");

  // The snapshot of a running service carries a fresh check, kept by the
  // supervisor as its last health.
  auto snap = dashboard_->GetSnapshot();
  EXPECT_TRUE(snap.backend.running);
  ASSERT_TRUE(snap.backend.last_health);
  EXPECT_FALSE(snap.backend.last_health->ok);
  EXPECT_NE(snap.backend.last_health->message, "");
  ASSERT_TRUE(service_->LastHealth());
  EXPECT_EQ(*service_->LastHealth(), *snap.backend.last_health);
}

TEST_F(ServiceController, PlainStartUsesTheLanConfigurationAndLeavesARunningServiceAlone) {
  const std::string port = std::to_string(testing::FreePort());
  (void)controller_->StartBackendWithRequest(Req("lan", port));
  auto first = OnlyService();
  auto st = controller_->StartBackend();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.configured_listen, "0.0.0.0:" + port);  // untouched
  EXPECT_EQ(OnlyService().pid, first.pid);
  st = controller_->RestartBackend();
  EXPECT_EQ(st.configured_listen, "0.0.0.0:8787");
  EXPECT_EQ(service_->ProcessesStarted(), 2u);
}

TEST_F(ServiceController, BoundMethodsDecodeArgumentsAndEncodeResults) {
  auto refused = Call("StartBackendWithRequest", base::Json::parse(R"([{"mode":"tunnel","port":"9000"}])"));
  ASSERT_FALSE(refused.err);
  EXPECT_EQ(refused.value["state"], "error");
  EXPECT_EQ(refused.value["message"], kNeedsRedemptionMessage);
  auto bad_type = Call("StartBackendWithRequest", base::Json::parse(R"([{"port":9000}])"));
  ASSERT_TRUE(bad_type.err);
  EXPECT_EQ(bad_type.err.message(),
            "json: cannot unmarshal number into Go struct field BackendRequest.port of type string");
  EXPECT_EQ(service_->ProcessesStarted(), 0u);
  EXPECT_EQ(Call("GetSnapshot", base::Json::array()).value["productVersion"], "v0.2.0");
  EXPECT_EQ(Call("EnsureRuntimeDependencies", base::Json::array()).value["accessMode"], "unconfigured");
}

}  // namespace
}  // namespace larkspindle::localservice

namespace larkspindle::localservice {
namespace {

TEST_F(ServiceController, TheWidgetFollowsEveryStartAndStopsBeforeTheService) {
  Make(Controller::Options{}, "127.0.0.1:0");
  const base::Json lan = {{"mode", "lan"}, {"port", std::to_string(testing::FreePort())}};
  ASSERT_TRUE(Call("StartBackendWithRequest", base::Json::array({lan})).ok());
  EXPECT_EQ(testing::FlagValue(OnlyService().argv, "--widget-listen"), "127.0.0.1:0");
  ASSERT_TRUE(Call("RestartBackendWithRequest", base::Json::array({lan})).ok());
  ASSERT_TRUE(Call("StopBackend", base::Json::array()).ok());
  EXPECT_TRUE(WaitUntil([&] { return Services().empty(); }));
  EXPECT_EQ(widget_->Events(), (std::vector<std::string>{"follow", "follow", "stop"}));
}

}  // namespace
}  // namespace larkspindle::localservice
