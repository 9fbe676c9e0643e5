/*
 * Tests the installer Controller against a scripted adb, a tunnel service run by the test and a
 * loopback submission endpoint, through a fixture that builds a real Manager and real tunnel
 * managers over temporary directories. The tests cover the per-call limits, how each wrapper
 * passes its fields and selects a device, the order and outcomes of remote configuration,
 * tunnel-code redemption by slot, the APK file chooser, and reading the page's JSON forms. The adb
 * double is scripted per subcommand and records its calls, and the tests count those calls to see
 * which commands ran.
 */
#include "desktop-app/internal/installer/controller.h"

#include "desktop-app/internal/installer/apk_fixture_test.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/installer/testing/recording_install_observer.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/text.h"
#include "testing/fake_adb.h"
#include "testing/http_fixture.h"
#include "testing/refusing_port.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"

namespace larkspindle::installer {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdb;

// A networked watch as adb devices lists it; its serial is an address and port.
constexpr const char* kWatchLine = "192.168.1.9:40221 device product:rubyfish model:Pixel_Watch_2 device:rubyfish\n";
// A phone with a plain serial. Listing it next to the watch makes the device choice ambiguous.
constexpr const char* kPhoneLine = "R58N device product:a52 model:SM_A525F device:a52q\n";

// The managed-tunnel service's watch configuration endpoint on loopback.
class SubmitService {
 public:
  // The handler answers with the posted fields echoed into a configured record, so tests can check
  // both what the controller sent and what it returned.
  SubmitService() {
    http_.server().Post("/v1/watch-bootstrap/config", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's thread while the test reads Bodies, so both sides take
      // the lock.
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      const base::Json in = base::Json::parse(req.body, nullptr, false);
      base::Json out = {{"ok", true},
                        {"bootstrapCode", in.value("bootstrapCode", "")},
                        {"status", "configured"},
                        {"config",
                         {{"environment", in.value("environment", "")},
                          {"apiBase", in.value("apiBase", "")},
                          {"source", in.value("source", "")},
                          {"configuredAt", "2026-05-01T10:00:00Z"}}}};
      res.set_content(out.dump(), "application/json");
    });
  }
  std::string base_url() const { return http_.base_url(); }
  // Bodies are kept as raw text and parsed here, under the lock, on each call.
  std::vector<base::Json> Bodies() {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& b : bodies_) out.push_back(base::Json::parse(b));
    return out;
  }

 private:
  testing::HttpFixture http_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

class InstallerControllerTest : public ::testing::Test {
 protected:
  // Each controller made here submits to submit_ unless the test gives its own client factory. It
  // has no file chooser, and installs are reported to ended_.
  std::shared_ptr<Controller> Make(Controller::Options options = {}) {
    if (!options.new_tunnel_client) {
      options.new_tunnel_client = [this] { return tunnel::NewClientWithBaseURL(submit_.base_url()); };
    }
    return std::make_shared<Controller>(
        Controller::Dependencies{manager_, tunnel_, dev_tunnel_, "0.2.0", nullptr, ended_},
        options);
  }

  testing::TempHome home_;
  testing::TempDir checkout_;
  // Both are unset for the test's duration, so the SDK settings of the machine running the tests
  // take no part.
  testing::ScopedEnv no_android_home_ = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root_ = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  // The scripted adb is placed at the runtime path under the temporary home.
  FakeAdb adb_{FakeAdb::RuntimePath(home_.path())};
  std::shared_ptr<const logging::Redactor> redactor_ = logging::NewRedactor();
  // A real Manager over the temporary checkout; its APK locator looks for bundled packages there.
  std::shared_ptr<Manager> manager_ = NewManager(adb::NewService(adb::NewBinaryLocator(checkout_.path()), redactor_),
                                                 NewAPKLocator(checkout_.path()), nullptr, redactor_);
  testing::FakeTunnel tunnel_service_{home_.path()};
  // Members initialize in declaration order, so the variable already points at the tunnel service
  // when the managers below are made.
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", tunnel_service_.APIBase()};
  // The regular and developer slot managers; tests read their status to tell which one redeemed a
  // code.
  std::shared_ptr<tunnel::Manager> tunnel_ = tunnel::NewManager(checkout_.path(), {}, redactor_);
  std::shared_ptr<tunnel::Manager> dev_tunnel_ = tunnel::NewDevManager(checkout_.path(), {}, redactor_);
  // Receives every submission made through Make's default client factory.
  SubmitService submit_;
  // The installs the program was told of.
  std::shared_ptr<testing::RecordingInstallObserver> ended_ = std::make_shared<testing::RecordingInstallObserver>();
};

TEST_F(InstallerControllerTest, AnAdbRunPastTheCallsLimitEndsInTroubleshooting) {
  // With a 300ms call limit, a connect scripted to take 30 does not finish. The timeout shows in
  // the status as troubleshooting, not as an error return.
  auto c = Make({.call_limit = 300ms, .install_limit = 30s});
  adb_.On("connect", {.out = "connected to 192.168.1.9:40221\n", .delay = 30});
  Status st = c->RunADBConnect({.connect_ip = "192.168.1.9", .connect_port = "40221"});
  EXPECT_EQ(st.phase, "troubleshooting");
  EXPECT_EQ(st.message, "ADB 命令执行失败");

  // The install has a limit of its own, longer than the others'.
  checkout_.WriteFile("bundled/watch-apk/larkspindle-watch-release.apk", "R");
  // The bundled APK written above gives the install something to push, and only the watch is
  // listed, so no choice is needed.
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader) + kWatchLine});
  // Install and launch share one delay, which the tight controller's call limit does not cover but
  // its install limit does.
  adb_.On("install", {.out = "Success\n", .delay = 0.6});
  adb_.On("shell-monkey", {.delay = 0.6});
  // A run as slow as the launch's outlasts the other calls' limit but not
  // the install's.
  auto tight = Make({.call_limit = 400ms, .install_limit = 30s});
  // Same install limit but a longer call limit, so the launch that fails under tight succeeds
  // here.
  auto slow_calls = Make({.call_limit = 5s, .install_limit = 30s});
  st = tight->InstallWatchApp("");
  EXPECT_EQ(st.message, "手表 APK 安装完成");
  st = tight->LaunchWatchApp("");
  EXPECT_EQ(st.phase, "troubleshooting");
  EXPECT_EQ(st.message, "ADB 命令执行失败");
  st = slow_calls->LaunchWatchApp("");
  EXPECT_EQ(st.message, "手表 App 已启动");
}

TEST_F(InstallerControllerTest, WrappersPassTheirFieldsAndChooseTheDeviceFirst) {
  auto c = Make();
  adb_.On("devices", {.out = std::string(testing::kDevicesHeader) + kWatchLine + kPhoneLine});
  adb_.On("connect", {.out = "connected to 192.168.1.9:40221\n"});
  // In order: pairing address, port and code, connection address and port, and a blank selected
  // serial.
  const InstallerRequest full{"192.168.1.9", "37153", "482913", "192.168.1.9", "40221", ""};

  // Pair: the connection fields are not passed on (no connect runs).
  Status st = c->RunADBPair(full);
  EXPECT_EQ(st.message, "ADB 配对已完成");
  // One pair command and no connect show that RunADBPair dropped the connection fields.
  EXPECT_EQ(adb_.CallsOf("pair").size(), 1u);
  EXPECT_TRUE(adb_.CallsOf("connect").empty());
  // Connect: the pairing fields are not passed on (no pairing, no code).
  st = c->RunADBConnect(full);
  // With both devices listed and none selected, the connect succeeds but the status asks for a
  // choice.
  EXPECT_EQ(st.message, "检测到多个 ADB 设备，请先选择目标手表");
  EXPECT_EQ(adb_.CallsOf("pair").size(), 1u);
  EXPECT_EQ(adb_.CallsOf("connect").size(), 1u);
  // An empty stdin shows that no pairing code went to connect.
  EXPECT_EQ(adb_.CallsOf("connect")[0].stdin_text, "");
  EXPECT_EQ(st.selected_serial, "");

  // A non-blank serial is chosen before the operation; a blank one keeps it.
  InstallerRequest chosen = full;
  // A padded serial, which the status shows trimmed.
  chosen.selected_serial = " R58N ";
  st = c->RunADBConnect(chosen);
  EXPECT_EQ(st.selected_serial, "R58N");
  EXPECT_EQ(st.message, "ADB 连接已完成");
  // A blank serial in the request keeps the earlier selection.
  st = c->RunADBConnect(full);
  EXPECT_EQ(st.selected_serial, "R58N");
  st = c->SelectInstallerDevice("192.168.1.9:40221");
  EXPECT_EQ(st.selected_serial, "192.168.1.9:40221");
  // The label comes from the model field of the devices line, with underscores shown as spaces.
  EXPECT_EQ(st.selected_label, "Pixel Watch 2");
  // A blank serial again leaves the selection as it was.
  EXPECT_EQ(c->VerifyWatchStatus("  ").selected_serial, "192.168.1.9:40221");
  EXPECT_EQ(c->LaunchWatchApp("R58N").selected_serial, "R58N");
  // Only an install tells the program that it ended, however it ended.
  EXPECT_TRUE(ended_->Ended().empty());
  // The install ends in troubleshooting here, and the observer still records its phase and
  // message.
  st = c->InstallWatchApp("R58N");
  EXPECT_EQ(ended_->Ended(), (std::vector<std::string>{"troubleshooting " + st.message}));

  // Pairing and connecting in one call, blank connection fields taking the
  // pairing address and port: that address is not listed.
  st = c->RunADBPairing({"192.168.1.9", "37153", "482913", "", "", "192.168.1.9:40221"});
  // The count includes the earlier RunADBPair call.
  EXPECT_EQ(adb_.CallsOf("pair").size(), 2u);
  // The connect went to the pairing port 37153, not to 40221.
  EXPECT_EQ(adb_.CallsOf("connect").back().args, (std::vector<std::string>{"connect", "192.168.1.9:37153"}));
  EXPECT_EQ(st.message, "连接成功后仍未检测到设备");
}

TEST_F(InstallerControllerTest, RemoteConfigurationSubmitsAfterTheProbe) {
  auto c = Make();
  testing::HttpFixture api;
  // A loopback API whose /healthz reply the probe accepts, as the health check below confirms.
  api.server().Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(testing::ServiceHealthBody(true, false, api.base_url()), "application/json");
  });
  // A healthy base.
  auto r = c->SubmitRemoteWatchBootstrap({" 7K3Q9 ", "DEV ", "  " + api.base_url() + "  ", ""});
  ASSERT_TRUE(r.ok()) << r.err.message();
  auto bodies = submit_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The code goes to the client as typed; the client sends it trimmed.
  EXPECT_EQ(bodies[0].dump(), base::Json({{"bootstrapCode", "7K3Q9"},
                                          {"environment", "dev"},
                                          {"apiBase", api.base_url()},
                                          {"source", "desktop-remote-bootstrap"}})
                                  .dump());
  EXPECT_EQ(r.value.bootstrap_code, "7K3Q9");
  EXPECT_EQ(r.value.environment, "dev");
  EXPECT_EQ(r.value.api_base, api.base_url());
  EXPECT_FALSE(r.value.tunnel_redeemed);
  EXPECT_TRUE(r.value.health.ok) << r.value.health.message;
  EXPECT_EQ(r.value.message, "已提交临时配置，等待手表获取。");
  EXPECT_TRUE(base::ParseRFC3339(r.value.submitted_at).ok());
  // The result's JSON keys come out in a fixed order, which is checked below.
  const base::Json j = base::ToJson(r.value);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bootstrapCode", "environment", "apiBase", "tunnelRedeemed", "health",
                                            "submittedAt", "message"}));

  // An unreachable base is still submitted, and says so.
  testing::RefusingPort refusing;
  // A port that refuses connections makes the probe fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port());
  // "prod" is not "dev", so it is sent as beta.
  r = c->SubmitRemoteWatchBootstrap({"ABC", "prod", dead, ""});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_FALSE(r.value.health.ok);
  EXPECT_EQ(r.value.message, "已提交临时配置，但 API 基址未通过 /healthz 检查。");
  EXPECT_EQ(submit_.Bodies().back()["environment"], "beta");
  // The second submission happened despite the failed probe.
  EXPECT_EQ(submit_.Bodies().size(), 2u);

  // A blank base without a tunnel code is refused by the URL rules; nothing is sent.
  r = c->SubmitRemoteWatchBootstrap({"ABC", "beta", "   ", "  "});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), network::ValidatePublicURL("", false).err.message());
  // On error the value stays default-constructed.
  EXPECT_EQ(r.value, RemoteWatchBootstrapResult{});
  EXPECT_EQ(submit_.Bodies().size(), 2u);
  // No redemption was attempted either.
  EXPECT_TRUE(tunnel_service_.Requests().empty());

  // The tunnel service refuses the code: its error as the client gives it, and an empty result.
  testing::HttpFixture refusing_service;
  // A service that refuses every submission with a 404 and a JSON error.
  refusing_service.server().Post("/v1/watch-bootstrap/config", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"ok":false,"error":"code_not_found","message":"bootstrap code not found"})",
                    "application/json");
  });
  auto refused_by = Make({.new_tunnel_client = [&] { return tunnel::NewClientWithBaseURL(refusing_service.base_url()); }});
  r = refused_by->SubmitRemoteWatchBootstrap({"ABC", "beta", api.base_url(), ""});
  // Making the same request straight through a client gives the error that the controller must
  // pass on unchanged.
  const auto direct = tunnel::NewClientWithBaseURL(refusing_service.base_url())
                          .SubmitWatchBootstrapConfig(base::Context::Background(),
                                                      {"ABC", "beta", api.base_url(), "desktop-remote-bootstrap"});
  ASSERT_TRUE(direct.err);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), direct.err.message());
  EXPECT_EQ(r.value, RemoteWatchBootstrapResult{});
}

TEST_F(InstallerControllerTest, ATunnelCodeIsRedeemedByTheSlotsManagerAndItsURLBecomesTheBase) {
  std::vector<std::string> probed;
  // The injected prober records each URL and label and reports healthy, so no network probe runs.
  auto c = Make({.probe_public_health = [&](const base::ContextPtr&, std::string_view url, std::string_view label) {
    probed.push_back(std::string(url) + " " + std::string(label));
    health::HealthStatus h;
    h.ok = true;
    return base::Result<health::HealthStatus>(h);
  }});
  // A typed base plus a padded tunnel code: the code is redeemed and the typed base is dropped.
  auto r = c->SubmitRemoteWatchBootstrap({"W1", "beta", "http://typed.example:8787", " LS-ABCD-1234 "});
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(tunnel_service_.Requests().size(), 1u);
  // The tunnel service received the trimmed code and the desktop version from Dependencies.
  EXPECT_EQ(base::Json::parse(tunnel_service_.Requests()[0])["code"], "LS-ABCD-1234");
  EXPECT_EQ(base::Json::parse(tunnel_service_.Requests()[0])["desktopVersion"], "0.2.0");
  const std::string tunnel_url = tunnel_->Status().public_base_url;
  EXPECT_FALSE(tunnel_url.empty());
  EXPECT_EQ(dev_tunnel_->Status().public_base_url, "");  // the regular slot's manager redeemed it
  EXPECT_TRUE(r.value.tunnel_redeemed);
  // The submitted base is the validated form of the redeemed URL.
  EXPECT_EQ(r.value.api_base, network::ValidatePublicURL(tunnel_url, false).value);
  // The probe ran once, with the fixed label.
  EXPECT_EQ(probed, (std::vector<std::string>{r.value.api_base + " 远程配置 API 基址"}));
  EXPECT_EQ(submit_.Bodies().at(0)["apiBase"], r.value.api_base);

  // A refused code: its error as it is, nothing submitted.
  r = c->SubmitRemoteWatchBootstrap({"W2", "dev", "", testing::FakeTunnel::kWrongCode});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.err.message().empty());
  // The message matches the one from redeeming that code directly on the developer manager.
  EXPECT_EQ(r.err.message(),
            dev_tunnel_->Redeem(base::Context::Background(), testing::FakeTunnel::kWrongCode, "0.2.0").err.message());
  EXPECT_EQ(r.value, RemoteWatchBootstrapResult{});
  // Only the first submission is recorded.
  EXPECT_EQ(submit_.Bodies().size(), 1u);
  EXPECT_EQ(NormalizeRemoteWatchEnvironment(" Dev\t"), "dev");
  EXPECT_EQ(NormalizeRemoteWatchEnvironment("develop"), "beta");
}

// The wizard's forms as the page sends them: each key read into its own field.
// A chooser that answers what the test set and records its dialogs.
class ScriptedFileChooser final : public platform::FileChooser {
 public:
  // Records each dialog's options and returns whatever answer the test set.
  base::Result<std::string> ChooseFile(const platform::FileDialogOptions& options) override {
    asked.push_back(options);
    return answer;
  }
  base::Result<std::string> answer;
  std::vector<platform::FileDialogOptions> asked;
};

TEST_F(InstallerControllerTest, AChosenAPKFileBecomesTheWatchPackage) {
  auto chooser = std::make_shared<ScriptedFileChooser>();
  // Built directly, with the scripted chooser and no install observer.
  auto c = std::make_shared<Controller>(
      Controller::Dependencies{manager_, tunnel_, dev_tunnel_, "0.2.0", chooser}, Controller::Options{});
  const std::string apk = checkout_.Join("watch.apk");
  // An APK whose manifest gives this package, version name and code; the status below reads them
  // back.
  testapk::WriteWatchAPK(apk, "app.larkspindle.watchapp", "1.6.0", 160);

  // The dialog offers APK files first and opens in ~/Downloads when there is one.
  (void)base::MkdirAll(home_.Join("Downloads"), 0755);
  // With Downloads present under the temporary home, the dialog starts there.
  chooser->answer = apk;
  EXPECT_EQ(c->ChooseWatchPackageFile().value, apk);
  ASSERT_EQ(chooser->asked.size(), 1u);
  EXPECT_EQ(chooser->asked[0].default_directory, home_.Join("Downloads"));
  EXPECT_EQ(chooser->asked[0].filters[0].patterns, std::vector<std::string>{"*.apk"});
  // An empty answer plays a cancelled dialog and comes back as an empty path.
  chooser->answer = std::string();
  EXPECT_EQ(c->ChooseWatchPackageFile().value, "");

  // No package is offered before one is chosen, because the checkout bundles none.
  EXPECT_FALSE(c->GetInstallerStatus().apk.available);
  auto status = c->UseWatchPackageFile(apk);
  ASSERT_TRUE(status.ok()) << status.err.message();
  EXPECT_TRUE(status.value.apk.available);
  EXPECT_EQ(status.value.apk.path, apk);
  EXPECT_EQ(status.value.apk.version_name, "1.6.0");
  // The status log names the path, package and version read from the chosen file.
  EXPECT_EQ(status.value.logs.back().message,
            "已选用手表安装包 " + apk + "（app.larkspindle.watchapp，版本 1.6.0）");

  // A path that does not exist gives an error naming it.
  EXPECT_EQ(c->UseWatchPackageFile(checkout_.Join("nothing.apk")).err.message(),
            "找不到所选文件：" + checkout_.Join("nothing.apk"));
  // Without a chooser the call says so.
  EXPECT_EQ(Make()->ChooseWatchPackageFile().err.message(), "无法打开文件选择窗口：未找到 zenity");
}

TEST(InstallerPageRecords, TheFormsReadEveryKeyOfThePage) {
  InstallerRequest adb;
  // FromJson must report no failure on a full form, and every key must land in its own field.
  ASSERT_FALSE(base::FromJson(base::ParseJson(R"({"pairIP":"192.168.1.9","pairPort":"37153","pairingCode":"482913",)"
                                              R"("connectIP":"192.168.1.10","connectPort":"40221",)"
                                              R"("selectedSerial":"emulator-5554"})")
                                  .value,
                              adb));
  EXPECT_EQ(adb, (InstallerRequest{"192.168.1.9", "37153", "482913", "192.168.1.10", "40221", "emulator-5554"}));
  // An empty form still encodes every key, in field order, under the page's camelCase names.
  EXPECT_EQ(base::EncodeJson(base::ToJson(InstallerRequest{}), {.indent = -1}),
            R"({"pairIP":"","pairPort":"","pairingCode":"","connectIP":"","connectPort":"","selectedSerial":""})");

  RemoteWatchBootstrapRequest remote;
  // The remote form is read the same way: code, environment, base and tunnel code.
  ASSERT_FALSE(base::FromJson(base::ParseJson(R"({"bootstrapCode":"7K3Q9","environment":"dev",)"
                                              R"("apiBase":"https://h.example","tunnelCode":"LS-1"})")
                                  .value,
                              remote));
  EXPECT_EQ(remote, (RemoteWatchBootstrapRequest{"7K3Q9", "dev", "https://h.example", "LS-1"}));
  // Its empty form likewise lists all four keys in order.
  EXPECT_EQ(base::EncodeJson(base::ToJson(RemoteWatchBootstrapRequest{}), {.indent = -1}),
            R"({"bootstrapCode":"","environment":"","apiBase":"","tunnelCode":""})");
}

}  // namespace
}  // namespace larkspindle::installer
