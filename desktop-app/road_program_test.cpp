// The real larkspindle-desktop as a child, started in a checkout with a
// temporary HOME: the automatic start of the local service, the road's calls
// over the page's WebSocket, and the end of the service with the program.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/backend/loopback.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/shell/client_test.h"
#include "testing/service_fixture.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using testing::FlagValue;
using childtest::Session;
using testing::WaitUntil;
using childtest::Session;

// The program running as a child in a checkout.
class Desktop : public childtest::DesktopChild {
 public:
  Desktop(const testing::TempDir& home, const testing::Checkout& checkout, const std::string& manifest_url)
      : DesktopChild(home, {.args = {"--no-browser", "--ui-port", "0"},
                            .env = {{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", manifest_url},
                                    // Nothing in these tests redeems; should anything try, it stays here.
                                    {"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", "http://127.0.0.1:9"}},
                            .dir = checkout.path()}) {}
  std::vector<testing::ChildProcess> Services() const { return testing::ServiceChildren(proc_->pid()); }
};

bool Traced(const testing::TempDir& home, const std::string& step) {
  auto lines = childtest::TraceLines(home);
  return std::find(lines.begin(), lines.end(), step) != lines.end();
}

// A manifest server on loopback that counts the runtime preparation's
// requests and answers 404.
class ManifestServer {
 public:
  ManifestServer() {
    http_.server().Get("/channel.json", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 404;
    });
  }
  std::string url() const { return http_.url("/channel.json"); }
  int hits() const { return hits_.load(); }

 private:
  testing::HttpFixture http_;
  std::atomic<int> hits_{0};
};

TEST(RoadProgram, AutoStartsTheLanServiceServesTheRoadAndSigtermEndsIt) {
  testing::TempDir home;
  testing::Checkout checkout;
  ManifestServer manifest;
  const bool default_port_free = !backend::TrialListen("0.0.0.0:8787");
  const std::string ip = network::DetectContext().recommended_ip;

  Desktop p(home, checkout, manifest.url());
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  Session s;
  ASSERT_TRUE(s.Open(url));

  // The automatic start: "lan" on the default port, no health check needed.
  ASSERT_TRUE(WaitUntil([&] { return Traced(home, "startup: prepare runtime resources"); })) << p.ErrText();
  base::Json snap = s.Call("GetSnapshot")["result"];
  const base::Json& backend_status = snap["backend"];
  EXPECT_EQ(backend_status["configuredListen"], "0.0.0.0:8787");
  EXPECT_EQ(backend_status["configuredPublicBaseUrl"], "http://" + ip + ":8787");
  EXPECT_EQ(backend_status["configuredPairingSlot"], "beta");
  // config.json of the temporary home, shown under "~".
  EXPECT_EQ(backend_status["configPathLabel"], "~/.larkspindle/config.json");
  testing::ChildProcess auto_started;
  const bool seen = WaitUntil([&] {
    auto svc = p.Services();
    if (svc.size() != 1) return false;
    auto_started = svc[0];
    return true;
  });
  if (seen) {
    // The service beside the program, run from the file that was checked.
    EXPECT_EQ(auto_started.argv[0], testing::BuildDir() + "/bin/larkspindle");
    EXPECT_EQ((std::vector<std::string>(auto_started.argv.begin() + 1, auto_started.argv.end())),
              (std::vector<std::string>{"serve", "--config", home.path() + "/.larkspindle/config.json", "--listen",
                                        "0.0.0.0:8787", "--public-base-url", "http://" + ip + ":8787",
                                        "--pairing-slot", "beta"}));
  } else {
    // Only another program on 8787 (another test's service) excuses an exit.
    EXPECT_TRUE(WaitUntil([&] {
      return base::Contains(s.Call("GetBackendLogs")["result"].dump(), "address already in use");
    })) << "default port free at the start: " << default_port_free;
  }
  EXPECT_TRUE(WaitUntil([&] { return manifest.hits() >= 1; }));

  // The snapshot's shape.
  EXPECT_EQ(snap["productVersion"], "v0.2.0");
  EXPECT_EQ(snap["accessMode"], "unconfigured");
  ASSERT_EQ(snap["actions"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(snap["actions"][i]["primary"], i == 0) << i;
  EXPECT_EQ(snap["actions"][0]["id"], "install-watch");

  // "lan" on another port: started there with the expected flags.
  const std::string port = std::to_string(testing::FreePort());
  const base::Json lan = {{"mode", "lan"}, {"selectedIP", ""}, {"port", port}, {"customURL", ""},
                          {"tunnelCode", ""}, {"deviceName", ""}, {"publicBaseURL", ""}};
  base::Json st = s.Call("StartBackendWithRequest", base::Json::array({lan}))["result"];
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["lastHealth"]["endpoint"], "http://127.0.0.1:" + port + "/healthz");
  testing::ChildProcess first;
  ASSERT_TRUE(WaitUntil([&] {
    auto svc = p.Services();
    if (svc.size() != 1 || FlagValue(svc[0].argv, "--listen") != "0.0.0.0:" + port) return false;
    first = svc[0];
    return true;
  }));
  EXPECT_EQ(FlagValue(first.argv, "--public-base-url"), "http://" + ip + ":" + port);
  EXPECT_EQ(FlagValue(first.argv, "--pairing-slot"), "beta");
  ASSERT_TRUE(WaitUntil([&] {
    return s.Call("CheckHealthWithRequest", base::Json::array({lan}))["result"]["ok"] == true;
  }));

  // The same request: the same process.
  st = s.Call("StartBackendWithRequest", base::Json::array({lan}))["result"];
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["lastHealth"]["ok"], true);
  ASSERT_EQ(p.Services().size(), 1u);
  EXPECT_EQ(p.Services()[0].pid, first.pid);

  // A changed port: restarted.
  base::Json moved = lan;
  moved["port"] = std::to_string(testing::FreePort());
  st = s.Call("StartBackendWithRequest", base::Json::array({moved}))["result"];
  testing::ChildProcess second;
  ASSERT_TRUE(WaitUntil([&] {
    auto svc = p.Services();
    if (svc.size() != 1 || svc[0].pid == first.pid) return false;
    second = svc[0];
    return true;
  }));
  EXPECT_EQ(FlagValue(second.argv, "--listen"), "0.0.0.0:" + moved["port"].get<std::string>());

  // Refused requests touch nothing.
  base::Json http = lan;
  http["mode"] = "public";
  http["customURL"] = "http://w.example";
  st = s.Call("StartBackendWithRequest", base::Json::array({http}))["result"];
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["message"], "自定义公网 URL 仅支持 https；局域网调试请改用局域网模式");
  base::Json tunnel = lan;
  tunnel["mode"] = "tunnel";
  st = s.Call("StartBackendWithRequest", base::Json::array({tunnel}))["result"];
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["message"], "请先输入配置码并完成兑换，再启动 LarkSpindle 托管隧道。");
  ASSERT_EQ(p.Services().size(), 1u);
  EXPECT_EQ(p.Services()[0].pid, second.pid);
  // A redemption that cannot reach the tunnel service fails the call.
  base::Json redeemed = s.Call("RedeemManagedTunnelCode", base::Json::array({"CODE"}));
  EXPECT_TRUE(redeemed.contains("error")) << redeemed.dump();
  EXPECT_FALSE(redeemed.contains("result"));
  s.Close();

  // SIGTERM: shut-down kills the service.
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(second.pid); }));
  auto lines = childtest::TraceLines(home);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown: cancel process context");
}

TEST(RoadProgram, WithoutAutomaticStartNothingRunsButResourcesArePrepared) {
  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":true})");
  testing::Checkout checkout;
  ManifestServer manifest;

  Desktop p(home, checkout, manifest.url());
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  ASSERT_TRUE(WaitUntil([&] { return Traced(home, "startup: prepare runtime resources"); })) << p.ErrText();
  // The background preparation asked the (loopback) release channel.
  EXPECT_TRUE(WaitUntil([&] { return manifest.hits() >= 1; }));
  EXPECT_FALSE(Traced(home, "startup: start local service"));
  EXPECT_TRUE(p.Services().empty());

  Session s;
  ASSERT_TRUE(s.Open(url));
  base::Json snap = s.Call("GetSnapshot")["result"];
  EXPECT_EQ(snap["backend"]["running"], false);
  EXPECT_FALSE(snap["backend"].contains("configuredListen"));
  EXPECT_TRUE(s.Call("GetBackendLogs")["result"].is_null());
  s.Close();

  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
}

// Live `larkspindle serve` processes of the program run with this HOME (the
// service beside the program, told the HOME's config.json), whoever their
// parent is now.
std::vector<int> ServeProcessesOf(const testing::TempDir& home) {
  std::vector<int> out;
  const std::string program = testing::BuildDir() + "/bin/larkspindle";
  const std::string config = home.path() + "/.larkspindle/config.json";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    auto argv = testing::ArgvOf(pid);
    if (argv.size() >= 2 && argv[0] == program && argv[1] == "serve" &&
        std::find(argv.begin(), argv.end(), config) != argv.end() && !testing::ProcessGone(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

// Waits for the program's launch URL and opens a page with it.
void OpenPage(const Desktop& p, Session& s) {
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  ASSERT_TRUE(s.Open(url));
}

TEST(RoadProgram, AProgramKilledBySigkillLeavesNoServiceBehind) {
  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false})");
  testing::Checkout checkout;
  ManifestServer manifest;

  Desktop p(home, checkout, manifest.url());
  Session s;
  ASSERT_NO_FATAL_FAILURE(OpenPage(p, s));
  // Started by a call, on a call thread that ends with the call.
  const std::string port = std::to_string(testing::FreePort());
  const base::Json lan = {{"mode", "lan"}, {"port", port}};
  base::Json st = s.Call("StartBackendWithRequest", base::Json::array({lan}))["result"];
  EXPECT_EQ(st["running"], true) << st.dump();
  testing::ChildProcess svc;
  ASSERT_TRUE(WaitUntil([&] {
    auto all = p.Services();
    if (all.size() != 1) return false;
    svc = all[0];
    return true;
  })) << p.ErrText();
  ASSERT_TRUE(WaitUntil([&] {
    return s.Call("CheckHealthWithRequest", base::Json::array({lan}))["result"]["ok"] == true;
  }));
  s.Close();
  EXPECT_EQ(ServeProcessesOf(home), std::vector<int>{svc.pid});

  // No shut-down runs: the service must still not outlive the program.
  ASSERT_FALSE(p.proc_->Kill());
  EXPECT_EQ(p.proc_->Wait().message(), "signal: killed");
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(svc.pid); }));
  EXPECT_TRUE(WaitUntil([&] { return ServeProcessesOf(home).empty(); }))
      << ::testing::PrintToString(ServeProcessesOf(home));
}

}  // namespace
}  // namespace larkspindle::desktop
