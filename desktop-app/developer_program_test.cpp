// The real larkspindle-desktop as a child with a temporary HOME: the page's
// developer calls start a checkout's start script, whose go runs the real
// service, follow it to healthy and stop it; and a program whose developer
// environment was never enabled leaves the developer port alone.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/backend/loopback.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using childtest::Session;
using testing::WaitUntil;

bool PortFree(int port) { return !backend::TrialListen("127.0.0.1:" + std::to_string(port)); }

// Live processes whose arguments include text.
std::vector<int> ProcessesWith(const std::string& text) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Non-numeric entries such as "self" give 0 from atoi and are skipped, as are processes that
    // ended between the listing and the argv read.
    const int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0 || testing::ProcessGone(pid)) continue;
    for (const auto& arg : testing::ArgvOf(pid)) {
      if (base::Contains(arg, text)) {
        // break adds each pid at most once, however many of its arguments match.
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The start script hands the work to a fake go that starts the real service in the background, so
// stopping has to reach a grandchild of the script.
TEST(DeveloperProgram, EnsureFollowsTheCopyToHealthyAndStopEndsItsGroup) {
  testing::TempDir home;
  testing::Checkout checkout;
  testing::TempDir repo;
  // The script calls go through LARKSPINDLE_GO_BIN, so it runs whichever go the program puts in
  // that variable, here the fake one on the program's PATH.
  repo.WriteFile("scripts/start-local.sh", "#!/bin/sh\n\"$LARKSPINDLE_GO_BIN\" run ./cmd/larkspindle serve\n", 0755);
  // The port clean-up runs the system's lsof.
  testing::ToolDir tools({"lsof"});
  // go "runs" the service as its child.
  tools.Add("go", "'" + testing::BuildDir() +
                      "/bin/larkspindle' serve --listen \"$LARKSPINDLE_LISTEN\" --public-base-url "
                      "\"$LARKSPINDLE_PUBLIC_BASE_URL\" --pairing-slot \"$LARKSPINDLE_PAIRING_SLOT\" &\nwait\n");
  // The PATH holds only the tool directory, so the program and the script find the fake go and the
  // system's lsof there.
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"},
                        .env = {{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", "http://127.0.0.1:9"}},
                        .dir = checkout.path(),
                        .path = tools.path()});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  Session s;
  ASSERT_TRUE(s.Open(url));

  const int port = testing::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  base::Json req = {{"enabled", true},       {"mode", "workspace"}, {"repoPath", repo.path()},
                    {"baseURL", "http://localhost:" + std::to_string(port)},
                    {"deviceName", "watch"}, {"hostAlias", ""},     {"managedTunnelEnabled", false}};
  base::Json snap = s.Call("EnsureDeveloperEnvironment", base::Json::array({req}))["result"];
  EXPECT_EQ(snap["status"]["managedByDesktop"], true) << snap.dump();
  // Going from the script through go to a healthy service can take a while, so up to 20 seconds
  // are allowed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        snap = s.Call("GetDeveloperEnvironmentSnapshot", base::Json::array({req}))["result"];
        return snap["status"]["state"] == "healthy";
      },
      std::chrono::seconds(20)))
      << snap.dump();
  EXPECT_EQ(snap["status"]["message"], "开发环境运行中");
  const std::vector<int> services = ProcessesWith(listen);
  ASSERT_EQ(services.size(), 1u);
  // The diagnostics carry the developer snapshot.
  const std::string diagnostics = s.Call("CopyDiagnostics")["result"].get<std::string>();
  EXPECT_TRUE(base::Contains(diagnostics, "开发环境运行中")) << diagnostics.substr(0, 2000);

  snap = s.Call("StopDeveloperEnvironment")["result"];
  // The stop answers pending at once, so the end of the service and the freeing of its port are
  // waited for separately.
  EXPECT_EQ(snap["status"]["state"], "pending");
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(services[0]); }));
  EXPECT_TRUE(WaitUntil([&] { return PortFree(port); }));
  // No process still has the repo path in its arguments, so the script's shell has ended too, not
  // only the service.
  EXPECT_TRUE(ProcessesWith(repo.path()).empty());
  s.Close();
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
}

// A program with a checkout whose start script runs script_body, the
// service started by hand only, and a PATH of the fake go and the system's
// tools; its page is open.
class DeveloperDesktop {
 public:
  // The fake go exits 0 at once, and the PATH adds /usr/bin and /bin so the script's sleep and sh
  // are found.
  explicit DeveloperDesktop(const std::string& script_body) {
    home_.WriteFile(".config/larkspindle/desktop-settings.json",
                    R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
    repo_.WriteFile("scripts/start-local.sh", "#!/bin/sh\n" + script_body, 0755);
    testing::WriteScript(tools_.path(), "go", "exit 0\n");
    program_ = std::make_unique<DesktopChild>(
        home_, childtest::ChildOptions{.args = {"--no-browser", "--ui-port", "0"},
                                       .env = {{"PATH", tools_.path() + ":/usr/bin:/bin"},
                                               {"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", "http://127.0.0.1:9"}},
                                       .dir = checkout_.path()});
  }
  // Opens the page; false (with the reason added to the test) when it cannot.
  bool Open() {
    // ADD_FAILURE is used because gtest's ASSERT macros need a void function, and this one returns
    // bool.
    if (program_->start_err_) {
      ADD_FAILURE() << program_->start_err_.message();
      return false;
    }
    const std::string url = program_->WaitLaunchURL();
    if (url.empty() || !page_.Open(url)) {
      ADD_FAILURE() << "no page: " << program_->ErrText();
      return false;
    }
    return true;
  }
  // Only the port changes between requests; every other field is fixed.
  base::Json Request(int port) const {
    return {{"enabled", true},       {"mode", "workspace"}, {"repoPath", repo_.path()},
            {"baseURL", "http://10.0.2.2:" + std::to_string(port)},
            {"deviceName", "watch"}, {"hostAlias", ""},     {"managedTunnelEnabled", false}};
  }
  base::Json Call(const std::string& method, base::Json args = base::Json::array()) {
    return page_.Call(method, std::move(args))["result"];
  }

  testing::TempDir home_;
  testing::Checkout checkout_;
  testing::TempDir repo_;
  testing::TempDir tools_;
  std::unique_ptr<DesktopChild> program_;
  Session page_;
};

TEST(DeveloperProgram, WhatTheStartScriptStartedEndsWithAProgramKilledBySigkill) {
  // The script starts its server in the background and waits, as go run does.
  testing::TempDir marks;
  // The script records its background server's pid through $! and then waits, so the test can
  // watch that grandchild directly.
  DeveloperDesktop d("sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > '" + marks.Join("server.pid") + "'\nwait\n");
  ASSERT_TRUE(d.Open());
  base::Json snap = d.Call("EnsureDeveloperEnvironment", base::Json::array({d.Request(testing::FreePort())}));
  ASSERT_EQ(snap["status"]["managedByDesktop"], true) << snap.dump();
  int server = 0;
  ASSERT_TRUE(WaitUntil([&] {
    auto text = base::ReadFile(marks.Join("server.pid"));
    server = text.ok() ? std::atoi(text.value.c_str()) : 0;
    return server > 0;
  }));

  // SIGKILL gives the program no shutdown steps, yet the server is expected to end anyway.
  ASSERT_FALSE(d.program_->proc_->Kill());
  EXPECT_EQ(d.program_->proc_->Wait().message(), "signal: killed");
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(server); })) << "the script's server outlived the program";
  // A server that outlives the program is killed here, so it does not outlast the test.
  if (!testing::ProcessGone(server)) ::kill(server, SIGKILL);
}

TEST(DeveloperProgram, TheRegularServiceOnTheDeveloperPortIsNeitherAdoptedNorKilled) {
  // The script only sleeps, so the one server on the port is the regular service started below.
  DeveloperDesktop d("exec sleep 1000\n");
  ASSERT_TRUE(d.Open());
  const std::string port = std::to_string(testing::FreePort());
  const base::Json lan = {{"mode", "lan"},        {"selectedIP", "127.0.0.1"}, {"bindAll", true},
                          {"port", port},         {"customURL", ""},           {"tunnelCode", ""},
                          {"deviceName", "watch"}, {"publicBaseURL", ""}};
  // The regular service takes the same port the developer request will use.
  ASSERT_EQ(d.Call("StartBackendWithRequest", base::Json::array({lan}))["running"], true);
  ASSERT_TRUE(WaitUntil([&] { return d.Call("CheckHealthWithRequest", base::Json::array({lan})).value("ok", false); }));
  const auto services = testing::ServiceChildren(d.program_->proc_->pid());
  ASSERT_EQ(services.size(), 1u);
  const int service = services[0].pid;
  const base::Json req = d.Request(std::atoi(port.c_str()));

  // An ensure does not take the service for the copy: it starts the script.
  base::Json snap = d.Call("EnsureDeveloperEnvironment", base::Json::array({req}));
  EXPECT_EQ(snap["status"]["externallyManaged"], false) << snap.dump();
  EXPECT_NE(snap["status"]["message"], "已检测到本机开发环境");
  EXPECT_EQ(d.Call("StopDeveloperEnvironment")["status"]["state"], "pending");
  // A snapshot does not either; the stop that follows frees the port of
  // nothing of ours, and says what it spared.
  snap = d.Call("GetDeveloperEnvironmentSnapshot", base::Json::array({req}));
  EXPECT_EQ(snap["status"]["externallyManaged"], false) << snap.dump();
  snap = d.Call("StopDeveloperEnvironment");
  EXPECT_EQ(snap["status"]["state"], "error");
  EXPECT_EQ(snap["status"]["message"], "停止端口占用进程失败：" + std::to_string(service));

  // The service is still alive and still answers health, so neither the ensure, the snapshot nor
  // the stop touched it.
  EXPECT_FALSE(testing::ProcessGone(service));
  EXPECT_EQ(d.Call("CheckHealthWithRequest", base::Json::array({lan})).value("ok", false), true);
  d.page_.Close();
  ASSERT_FALSE(d.program_->proc_->Signal(SIGTERM));
  EXPECT_FALSE(d.program_->proc_->Wait());
}

TEST(DeveloperProgram, ShutDownWithTheEnvironmentNeverEnabledLeavesTheDeveloperPortAlone) {
  // The test needs this fixed port for itself and skips when something else already holds it.
  if (!PortFree(18787)) GTEST_SKIP() << "something else listens on 18787";
  testing::TempDir home;
  base::ProcessOptions opts;
  opts.argv = {testing::BuildDir() + "/bin/larkspindle", "serve", "--listen", "127.0.0.1:18787"};
  // LARKSPINDLE_CONFIG gives the listener a config under its own directory, apart from the desktop
  // program's files.
  opts.env = {{"HOME", home.path()}, {"LARKSPINDLE_CONFIG", home.Join("listener/config.json")}};
  auto listener = base::Process::Start(std::move(opts));
  ASSERT_TRUE(listener.ok()) << listener.err.message();
  ASSERT_TRUE(WaitUntil([&] { return !PortFree(18787); }));

  // With the system's lsof at hand, the port clean-up could kill the listener.
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"}, .tools = {"lsof"}});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  ASSERT_FALSE(p.WaitLaunchURL().empty()) << p.ErrText();
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  // The trace shows the shutdown step ran, yet the listener on 18787 is still alive and still
  // holds the port.
  const auto trace = childtest::TraceLines(home);
  EXPECT_TRUE(std::find(trace.begin(), trace.end(), "shutdown: stop developer environment") != trace.end());
  EXPECT_FALSE(listener.value->Finished());
  EXPECT_FALSE(PortFree(18787));
  (void)listener.value->Kill();
  (void)listener.value->Wait();
}

}  // namespace
}  // namespace larkspindle::desktop
