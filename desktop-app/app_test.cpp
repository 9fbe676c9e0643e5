/*
 * Tests the desktop app: its version, command-line flags, default UI mode and developer open
 * calls, and that its registered methods match the checked-in table of bound methods. It also
 * checks the order of lifecycle steps and how start-up and shut-down handle the local service, the
 * managed tunnel, a service handed over from the first stage, and a saved developer environment.
 * Each test builds an App with App::New under a temporary HOME. It may bind the App's methods into
 * a MethodRegistry, then drives Startup, PageLoaded and Shutdown with a NoShell. Results are
 * observed through StepLog, the registry's calls and the child processes of the test process. Any
 * test that calls Startup ends with Shutdown and then WaitForBackgroundWork, so background work is
 * over before scoped HOME and environment values are restored.
 */
#include "desktop-app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "desktop-app/flags.h"
#include "desktop-app/internal/platform/notifier.h"
#include "desktop-app/lifecycle_test.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

// Runtime preparation in start-up must not leave this machine.
constexpr const char* kLoopbackManifest = "http://127.0.0.1:9/channel.json";

using testsupport::StepLog;

// Start-up's runtime preparation runs in the background; it must be over
// before the test puts HOME and the environment back.
void WaitForBackgroundWork(const App& app) {
  // Polls until the runtime manager's EnsureRunning reports false. If WaitUntil gives up, the
  // expectation fails rather than letting the test go on while preparation still runs.
  EXPECT_TRUE(testing::WaitUntil([&] { return !app.runtime_manager()->EnsureRunning(); }));
  // The automatic update checks end with the process context (at shut-down).
  if (app.ProcessContext()->Done()) {
    // This wait happens only once the process context is done. While that context still runs, the
    // checks would go on and the wait could only time out.
    EXPECT_TRUE(testing::WaitUntil([&] { return !app.updates()->AutomaticChecksRunning(); }));
  }
}

using testsupport::NoShell;

// The same version string is expected from the runtime manager in ConstructionStartsNothing, so a
// version change touches both tests.
TEST(Desktop, Version) { EXPECT_EQ(DesktopVersion(), "0.2.0"); }

// The first close of the window to the tray says the program goes on there;
// later ones say nothing.
TEST(Desktop, TheFirstCloseToTheTrayIsAnnouncedOnce) {
  // A temporary HOME keeps the App from reading or writing settings under the real home directory.
  testing::TempHome home;
  auto notifier = std::make_shared<platform::FakeNotifier>();
  App::Options options;
  options.notifier = notifier;
  options.window_focused = [] { return true; };  // the window loses the focus only as it goes
  auto app = App::New(std::move(options));
  // The window is closed to the tray twice, and at most one notice is expected.
  app->WindowClosedToTray();
  app->WindowClosedToTray();
  // The notice arrives asynchronously, so the test waits for the first one before counting.
  // Requiring a size of exactly 1 means a second announced close fails the test.
  ASSERT_TRUE(testing::WaitUntil([&] { return !notifier->Shown().empty(); }));
  auto shown = notifier->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "LarkSpindle 仍在运行");
  // The body is matched by substring, so the text around that phrase may change without breaking
  // the test.
  EXPECT_NE(shown[0].body.find("在托盘中继续运行"), std::string::npos);
}

TEST(Desktop, FlagsTable) {
  using enum UiMode;
  // For an error case, only the message is compared, and port and ui are left at 0 and nullopt.
  // Otherwise the port is 17870 when no --ui-port is given and ui is unset when no UI flag
  // appears. One and two dashes are both accepted. Boolean flags reject the =value form, which is
  // why "--hidden=yes" is "not defined". Ports must lie in 0..65535, so 0 passes while 70000 and
  // -1 fail. A bare word such as "serve" is rejected.
  struct Case {
    std::vector<std::string> args;
    int port;
    std::optional<UiMode> ui;
    const char* error;
    bool hidden = false;
    bool new_instance = false;
  } cases[] = {
      {{}, 17870, std::nullopt, nullptr},
      {{"--hidden", "--ui=window"}, 17870, kWindow, nullptr, true},
      {{"--hidden=yes"}, 0, std::nullopt, "flag provided but not defined: -hidden"},
      {{"--no-browser"}, 17870, kNone, nullptr},
      {{"--ui-port", "18000"}, 18000, std::nullopt, nullptr},
      {{"--ui-port=0", "-no-browser"}, 0, kNone, nullptr},
      {{"-ui-port", "65535"}, 65535, std::nullopt, nullptr},
      {{"--ui=window"}, 17870, kWindow, nullptr},
      {{"--ui", "browser"}, 17870, kBrowser, nullptr},
      {{"-ui=none", "--ui-port=0"}, 0, kNone, nullptr},
      {{"--ui=window", "--no-browser"}, 17870, kNone, nullptr},  // the later wins
      {{"--ui=tray"}, 0, std::nullopt, "invalid value \"tray\" for flag -ui: want window, browser or none"},
      {{"--ui"}, 0, std::nullopt, "flag needs an argument: -ui"},
      {{"--ui-port", "abc"}, 0, std::nullopt, "invalid value \"abc\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--ui-port=70000"}, 0, std::nullopt, "invalid value \"70000\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--ui-port", "-1"}, 0, std::nullopt, "invalid value \"-1\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--ui-port"}, 0, std::nullopt, "flag needs an argument: -ui-port"},
      {{"--new-instance", "--ui=none"}, 17870, kNone, nullptr, false, true},
      {{"-new-instance", "--hidden"}, 17870, std::nullopt, nullptr, true, true},
      {{"--new-instance=1"}, 0, std::nullopt, "flag provided but not defined: -new-instance"},
      {{"--no-browser=1"}, 0, std::nullopt, "flag provided but not defined: -no-browser"},
      {{"--verbose"}, 0, std::nullopt, "flag provided but not defined: -verbose"},
      {{"serve"}, 0, std::nullopt, "unexpected argument \"serve\""},
  };
  for (const auto& c : cases) {
    // The case's arguments, as JSON, are attached to any failure so the failing row can be
    // identified.
    SCOPED_TRACE(base::Json(c.args).dump());
    auto got = ParseFlags(c.args);
    // The error is tested as a boolean first; its message is read only after that assertion holds.
    if (c.error) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), c.error);
    } else {
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value.ui_port, c.port);
      EXPECT_EQ(got.value.ui, c.ui);
      EXPECT_EQ(got.value.hidden, c.hidden);
      EXPECT_EQ(got.value.new_instance, c.new_instance);
    }
  }
}

// A non-empty DISPLAY or WAYLAND_DISPLAY gives a window. The last case shows that both set to ""
// count as absent and give the browser.
TEST(Desktop, TheDefaultFaceIsAWindowWhenThereIsADisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    UiMode want;
  } cases[] = {
      {":0", nullptr, UiMode::kWindow},
      {nullptr, "wayland-0", UiMode::kWindow},
      {nullptr, nullptr, UiMode::kBrowser},
      {"", "", UiMode::kBrowser},
  };
  for (const auto& c : cases) {
    // Each iteration either sets or unsets both variables, and the scoped objects restore them
    // when the iteration ends.
    auto display = c.display ? testing::ScopedEnv("DISPLAY", c.display) : testing::ScopedEnv::Unset("DISPLAY");
    auto wayland =
        c.wayland ? testing::ScopedEnv("WAYLAND_DISPLAY", c.wayland) : testing::ScopedEnv::Unset("WAYLAND_DISPLAY");
    EXPECT_EQ(DefaultUiMode(), c.want) << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-");
  }
}

TEST(Desktop, ConstructionStartsNothing) {
  testing::TempHome home;
  // App::New alone is expected to leave the shell context null and start no service child.
  auto app = App::New();
  EXPECT_EQ(app->ShellContext(), nullptr);
  // Before start-up a call still gets a context: one that never ends.
  auto ctx = app->ProcessContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->Done());
  // Before Startup, ProcessContext still returns a context, and it has no deadline.
  EXPECT_FALSE(ctx->Deadline().has_value());
  // Only the service children of this test process are counted, so services run by other processes
  // do not affect the result.
  EXPECT_TRUE(testing::ServiceChildren(::getpid()).empty());
  EXPECT_EQ(app->runtime_manager()->desktop_version(), "0.2.0");
}

// The developer files are opened as the settings page's folders are: the
// opener is waited for, its failure is the call's message, and it only ever
// gets an absolute path.
TEST(Desktop, DeveloperOpenCallsWaitForTheOpenerAndReportItsFailure) {
  testing::TempHome home;
  testing::TempDir cwd;
  // The working directory is moved into a temporary directory so a relative argument resolves
  // under it. "-x" reaches the opener as cwd/-x/.env.development, not as an option.
  testing::ScopedChdir chdir(cwd.path());
  ASSERT_TRUE(chdir.ok());
  testing::FakeBinDir bin;
  const std::string opened = cwd.Join("opened");
  auto app = App::New();
  shell::MethodRegistry registry;
  (void)app->Bind(registry);
  const struct {
    const char* method;
    base::Json args;
    const char* exit;
    std::string want_message;
    // The third case opens the log file, whose path is not checked, so it leaves this empty.
    std::string want_opened;  // "" when not checked
  } cases[] = {
      {"OpenDeveloperEnvFile", base::Json::array({"-x"}), "exit 0", "", cwd.Join("-x/.env.development")},
      {"OpenDeveloperEnvFile", base::Json::array({" /src/app "}), "exit 1", "打开目录失败", "/src/app/.env.development"},
      {"OpenDeveloperLogFile", base::Json::array(), "exit 4", "打开目录失败", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump() + " " + c.exit);
    (void)base::RemoveAll(opened);
    // The script writes each of its arguments on its own line into the opened file, then ends with
    // the case's status. With status 0 the call's message is empty; with a non-zero status it is
    // the failure text.
    bin.Add("xdg-open", "printf '%s\\n' \"$@\" > " + opened + "\n" + c.exit);
    auto got = (*registry.Find(c.method))(c.args);
    ASSERT_FALSE(got.err) << got.err.message();
    // The opener's failure comes back as the result value, not as err, which is why err is
    // asserted false even for exit 1 and exit 4.
    EXPECT_EQ(got.value, base::Json(c.want_message));
    auto args = base::ReadFile(opened);
    // The file is read right after the call returns, so its presence shows that the call waited
    // for the opener.
    ASSERT_FALSE(args.err) << "the opener had not run when the call returned";
    if (!c.want_opened.empty()) {
      EXPECT_EQ(args.value, c.want_opened + "\n");
    }
  }
}

// The one table of bound methods, as the UI's client is generated from it.
struct TableEntry {
  // A row is the full signature (name, argument records, result record and whether the call can
  // fail) plus whether the method is built. Rows not built are pending and must stay unregistered.
  lifecycle::MethodSignature signature;
  bool built = false;
};

std::vector<TableEntry> ReadMethodTable() {
  // The table is read from the source tree through LS_SOURCE_DIR, not from the build output.
  auto text = base::ReadFile(std::string(LS_SOURCE_DIR) + "/desktop-app/bound_methods.json");
  EXPECT_FALSE(text.err) << text.err.message();
  auto json = base::ParseJson(text.value);
  EXPECT_FALSE(json.err) << json.err.message();
  std::vector<TableEntry> out;
  // Each row is read by name for its five keys.
  for (const base::Json& row : json.value) {
    TableEntry e;
    e.signature.name = row.at("name").get<std::string>();
    e.signature.args = row.at("args").get<std::vector<std::string>>();
    e.signature.result = row.at("result").get<std::string>();
    e.signature.fails = row.at("fails").get<bool>();
    e.built = row.at("built").get<bool>();
    out.push_back(std::move(e));
  }
  return out;
}

// Every registered method stands in the table as built, with the argument
// and result records and the failing column it is registered with; every
// method the table calls built is registered. The pending ones are listed.
TEST(Desktop, RegisteredMethodsMatchTheTableOfBoundMethods) {
  testing::TempHome home;
  auto app = App::New();
  shell::MethodRegistry registry;
  const auto registered = app->Bind(registry);
  const auto table = ReadMethodTable();
  // The row count is pinned at 62, so adding or removing a row in the table means changing this
  // number.
  ASSERT_EQ(table.size(), 62u);

  std::set<std::string> names;
  for (const auto& sig : registered) {
    // insert returns false in .second for a name already present, which is how a duplicate
    // registration is caught.
    EXPECT_TRUE(names.insert(sig.name).second) << sig.name << " is registered twice";
    auto row = std::find_if(table.begin(), table.end(), [&](const TableEntry& e) { return e.signature.name == sig.name; });
    if (row == table.end()) {
      ADD_FAILURE() << sig.name << " is registered but not in the table of bound methods";
      continue;
    }
    EXPECT_TRUE(row->built) << sig.name << " is registered but pending in the table";
    // The whole signature is compared, so a changed argument list, result or failing flag fails
    // the test even when the name matches.
    EXPECT_EQ(sig, row->signature) << sig.name << ": registered as (" << base::Json(sig.args).dump() << ") -> "
                                   << sig.result << (sig.fails ? ", fails" : "");
  }
  std::vector<std::string> pending;
  // The second pass goes from the table's side: pending rows must be absent from the registry, and
  // built rows must be present.
  for (const auto& row : table) {
    if (!row.built) {
      pending.push_back(row.signature.name);
      EXPECT_EQ(registry.Find(row.signature.name), nullptr) << row.signature.name << " is pending but registered";
    } else {
      EXPECT_NE(registry.Find(row.signature.name), nullptr) << row.signature.name << " is built but not registered";
    }
  }
  // Equal sizes mean the registry holds no method beyond those that Bind returned.
  EXPECT_EQ(registry.Names().size(), names.size());
  // The pending list is printed for information only and is not asserted.
  std::cout << "pending bound methods (" << pending.size() << "): " << base::Json(pending).dump() << std::endl;
}

TEST(Desktop, EveryStepAComponentRegistersHasItsPlaceInAnOrder) {
  testing::TempHome home;
  auto app = App::New();
  // kStartupOrder holds StartupEntry records compared by .step, while the other orders hold plain
  // names. The if constexpr picks the right comparison for each element type.
  auto in = [](const auto& order, std::string_view name) {
    return std::any_of(std::begin(order), std::end(order), [&](const auto& e) {
      if constexpr (std::is_same_v<std::decay_t<decltype(e)>, StartupEntry>) {
        return e.step == name;
      } else {
        return e == name;
      }
    });
  };
  for (const auto& s : app->steps().startup()) EXPECT_TRUE(in(kStartupOrder, s.name)) << s.name;
  for (const auto& s : app->steps().page_loaded()) EXPECT_TRUE(in(kPageLoadedOrder, s.name)) << s.name;
  for (const auto& s : app->steps().shutdown()) EXPECT_TRUE(in(kShutdownOrder, s.name)) << s.name;
  std::vector<std::string> components;
  for (const auto& c : app->components()) components.emplace_back(c->Name());
  // The component list and its order are pinned in full, so adding or reordering a component
  // changes this list.
  EXPECT_EQ(components, (std::vector<std::string>{"dashboard", "widget", "localservice", "devenv", "installer",
                                                 "bootstrap", "preferences", "updates", "menus", "diagnostics"}));
}

TEST(Desktop, LifecycleOrders) {
  testing::TempHome home;
  testing::ScopedEnv manifest("LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest);
  // No service can be found from here: the automatic start fails quietly.
  auto app = App::New();
  StepLog log;
  // The observer records each step as "phase: name", and those strings are asserted below.
  app->SetStepObserver(log.Observer());
  auto rt = std::make_shared<NoShell>();

  app->Startup(rt);
  EXPECT_EQ(app->ShellContext(), rt);
  auto process_ctx = app->ProcessContext();
  EXPECT_FALSE(process_ctx->Done());
  app->PageLoaded(rt);
  // PageLoaded is called twice to show that its three steps repeat each time and are not
  // deduplicated.
  app->PageLoaded(rt);
  app->Shutdown();
  WaitForBackgroundWork(*app);
  EXPECT_TRUE(process_ctx->Done());
  // Shutdown cancels only the App's own process context, so the shell's context is still live
  // afterwards.
  EXPECT_FALSE(rt->Context()->Done());  // only the process context ends

  // No settings file exists, so automatic start is on and "start local service" appears. At
  // shut-down the widget and tunnel stop before the services, and the process context is cancelled
  // last.
  EXPECT_EQ(log.Steps(), (std::vector<std::string>{
                             "startup: keep shell context",
                             "startup: create process context",
                             "startup: install status item",
                             "startup: load settings (automatic start on)",
                             "startup: start local service",
                             "startup: prepare widget credential",
                             "startup: refresh status item",
                             "startup: prepare runtime resources",
                             "startup: check for updates",
                             "domReady: keep shell context",
                             "domReady: install status item",
                             "domReady: refresh status item",
                             "domReady: keep shell context",
                             "domReady: install status item",
                             "domReady: refresh status item",
                             "shutdown: stop following widget endpoint",
                             "shutdown: stop widget helper",
                             "shutdown: stop managed tunnel",
                             "shutdown: stop local service",
                             "shutdown: stop developer service",
                             "shutdown: stop developer environment",
                             "shutdown: stop developer tunnel",
                             "shutdown: stop adb server",
                             "shutdown: cancel process context",
                         }));
}

TEST(Desktop, ProcessContextIsDerivedFromTheShellContext) {
  testing::TempHome home;
  testing::ScopedEnv manifest("LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest);
  auto app = App::New();
  auto rt = std::make_shared<NoShell>();
  app->Startup(rt);
  auto process_ctx = app->ProcessContext();
  // The process context is a separate object, but ending the shell's context with End ends it too.
  EXPECT_NE(process_ctx, rt->Context());
  EXPECT_FALSE(process_ctx->Done());
  rt->End();
  EXPECT_TRUE(process_ctx->Done());
  app->Shutdown();
  WaitForBackgroundWork(*app);
}

// ---- Start-up and shut-down around the real service ---------------------------

class DesktopWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed chdir into the checkout stops the test before any service is started.
    ASSERT_TRUE(cwd_.ok());
    bin_.Add("pgrep", "exit 1\n");
  }
  std::vector<testing::ChildProcess> Services() const { return testing::ServiceChildren(::getpid()); }
  // Polls until exactly one service child exists and returns that last snapshot. On timeout the
  // expectation fails, the message gives the current count, and a default ChildProcess is
  // returned.
  testing::ChildProcess OnlyService() const {
    testing::ChildProcess only;
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto s = Services();
      if (s.size() != 1) return false;
      only = s[0];
      return true;
    })) << "service children: " << Services().size();
    return only;
  }
  // Invokes a bound method by name with a JSON array of arguments, the way the UI calls it.
  static base::Result<base::Json> Call(shell::MethodRegistry& registry, const std::string& name, base::Json args) {
    return (*registry.Find(name))(args);
  }

  // Members are built in declaration order. HOME is set before the tunnel uses home_.path(), the
  // tunnel exists before api_ reads APIBase(), and the checkout exists before cwd_ changes into
  // it. They are destroyed in reverse order.
  testing::TempHome home_;
  testing::ScopedEnv manifest_{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest};
  testing::FakeTunnel tunnel_{home_.path()};
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", tunnel_.APIBase()};
  testing::FakeBinDir bin_;  // pgrep finds no other cloudflared
  testing::Checkout checkout_;
  testing::ScopedChdir cwd_{checkout_.path()};
};

TEST_F(DesktopWithService, StartUpStartsTheLanServiceUnlessSwitchedOffAndShutDownStopsIt) {
  const std::string dir = home_.Join(".config/larkspindle");
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file
    bool starts;
  } cases[] = {
      {"missing settings", nullptr, true},
      {"unreadable settings", "{not json", true},
      {"automatic start off", R"({"autoStartBackend":false,"floatingWidgetEnabled":true})", false},
  };
  // All cases share one fixture and one home, so their order matters. The missing-settings case
  // runs first, before any later case writes the file, and each later case overwrites it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      ASSERT_FALSE(base::MkdirAll(dir, 0755));
      ASSERT_FALSE(base::WriteFileAtomic(dir + "/desktop-settings.json", c.file));
    }
    auto app = App::New();
    StepLog log;
    app->SetStepObserver(log.Observer());
    app->Startup(std::make_shared<NoShell>());
    std::vector<std::string> want = {"startup: keep shell context", "startup: create process context",
                                     "startup: install status item",
                                     c.starts ? "startup: load settings (automatic start on)"
                                              : "startup: load settings (automatic start off)"};
    // Only an explicit autoStartBackend of false removes this step; a missing or unparsable file
    // leaves automatic start on.
    if (c.starts) want.push_back("startup: start local service");
    want.push_back("startup: prepare widget credential");
    want.push_back("startup: refresh status item");
    want.push_back("startup: prepare runtime resources");
    want.push_back("startup: check for updates");
    EXPECT_EQ(log.Steps(), want);

    int pid = 0;
    if (c.starts) {
      // The "lan" configuration, with no health check at start-up.
      auto svc = OnlyService();
      pid = svc.pid;
      // The automatic start uses the lan configuration: all interfaces on port 8787, pairing slot
      // beta, and a public URL built from the detected recommended IP.
      EXPECT_EQ(testing::FlagValue(svc.argv, "--listen"), "0.0.0.0:8787");
      EXPECT_EQ(testing::FlagValue(svc.argv, "--pairing-slot"), "beta");
      EXPECT_EQ(testing::FlagValue(svc.argv, "--public-base-url"),
                "http://" + network::DetectContext().recommended_ip + ":8787");
    } else {
      EXPECT_TRUE(Services().empty());
    }
    app->Shutdown();
    WaitForBackgroundWork(*app);
    // pid stays 0 when no service was started, so this wait is skipped in that case.
    if (pid) {
      EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(pid); }));
    }
    const auto steps = log.Steps();
    // Only the last seven shut-down steps are compared, so the widget steps before them may differ
    // between cases.
    EXPECT_EQ(std::vector<std::string>(steps.end() - 7, steps.end()),
              (std::vector<std::string>{"shutdown: stop managed tunnel", "shutdown: stop local service",
                                        "shutdown: stop developer service", "shutdown: stop developer environment",
                                        "shutdown: stop developer tunnel", "shutdown: stop adb server", "shutdown: cancel process context"}));
  }
}

TEST_F(DesktopWithService, ShutDownStopsTheRunningTunnelAndServiceAndEndsTheProcessContext) {
  ASSERT_FALSE(base::MkdirAll(home_.Join(".config/larkspindle"), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join(".config/larkspindle/desktop-settings.json"),
                                     R"({"autoStartBackend":false})"));
  auto app = App::New();
  shell::MethodRegistry registry;
  (void)app->Bind(registry);
  // The tunnel code is redeemed before Startup, and automatic start is off, so the only service
  // running is the one that the tunnel-mode request below starts.
  ASSERT_FALSE(Call(registry, "RedeemManagedTunnelCode", base::Json::array({"CODE"})).err);
  app->Startup(std::make_shared<NoShell>());
  auto process_ctx = app->ProcessContext();
  auto st = Call(registry, "StartBackendWithRequest", base::Json::parse(R"([{"mode":"tunnel"}])"));
  ASSERT_FALSE(st.err);
  auto svc = OnlyService();
  std::vector<int> cloudflared;
  // The assignment inside the lambda keeps the pids found, for the final check.
  ASSERT_TRUE(testing::WaitUntil([&] { return !(cloudflared = tunnel_.CloudflaredPids()).empty(); }))
      << st.value.dump();
  app->Shutdown();
  WaitForBackgroundWork(*app);
  EXPECT_TRUE(process_ctx->Done());
  // GetSnapshot still answers after shut-down and reports both the tunnel and the service as
  // stopped.
  auto snapshot = Call(registry, "GetSnapshot", base::Json::array()).value;
  EXPECT_EQ(snapshot["tunnel"]["running"], false);
  EXPECT_EQ(snapshot["backend"]["running"], false);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::ProcessGone(svc.pid) && testing::ProcessGone(cloudflared[0]); }));
}

TEST_F(DesktopWithService, AServiceStartedBeforeStartUpOutlivesTheProcessContextButNotShutDown) {
  auto app = App::New();
  shell::MethodRegistry registry;
  (void)app->Bind(registry);
  // A free port keeps this lan service from clashing with any other listener.
  const std::string port = std::to_string(testing::FreePort());
  const base::Json request = base::Json::array({{{"mode", "lan"}, {"port", port}}});
  ASSERT_FALSE(Call(registry, "StartBackendWithRequest", request).err);
  auto svc = OnlyService();
  // value("ok", false) treats a reply without "ok" as unhealthy.
  auto healthy = [&] { return Call(registry, "CheckHealthWithRequest", request).value.value("ok", false); };
  ASSERT_TRUE(testing::WaitUntil(healthy));

  auto rt = std::make_shared<NoShell>();
  app->Startup(rt);
  // The same pid after Startup shows the automatic start reused the running service instead of
  // starting a second one.
  EXPECT_EQ(OnlyService().pid, svc.pid);  // the automatic start found it running
  rt->End();
  // The process context is done as soon as End returns.
  ASSERT_TRUE(app->ProcessContext()->Done());
  // A kill bound to the process context is sent as it ends; the service
  // still answers a request made after that.
  EXPECT_TRUE(healthy());
  EXPECT_EQ(OnlyService().pid, svc.pid);

  app->Shutdown();
  WaitForBackgroundWork(*app);
  // Shutdown, unlike the end of the process context, does stop the service that was started before
  // Startup.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(svc.pid); }));
}

// The service the first stage started before the program loaded, handed
// over across its exec (here started by the test itself for hand-over).
backend::EarlyStart StartEarlyService(const std::string& home, int port) {
  backend::EarlyStart early;
  // Two candidate locations are given for the service binary: a relative build path and the build
  // directory's bin.
  early.binary = {"build/bin/larkspindle", testing::BuildDir() + "/bin/larkspindle"};
  early.config = {.config_path = home + "/.larkspindle/config.json",
                  .listen = "127.0.0.1:" + std::to_string(port),
                  .public_base_url = "http://127.0.0.1:" + std::to_string(port),
                  .pairing_slot = "beta"};
  base::ProcessOptions opts;
  // The command line is built from the same binary and config that the App receives through
  // options.early_service.
  opts.argv = backend::ServiceCommandLine(early.binary.path, early.config);
  auto child = base::StartForHandOver(opts);
  // A failed start is only flagged, and the record is still returned with whatever child the call
  // gave.
  EXPECT_TRUE(child.ok()) << child.err.message();
  early.child = child.value;
  return early;
}

TEST_F(DesktopWithService, TheAutomaticStartTakesOverTheServiceTheFirstStageStarted) {
  const int port = testing::FreePort();
  App::Options options;
  options.early_service = StartEarlyService(home_.path(), port);
  // The pid is taken before options is moved into App::New.
  const int pid = options.early_service->child.pid;
  auto app = App::New(std::move(options));
  app->Startup(std::make_shared<NoShell>());
  // No second service: the one handed over runs, supervised, and what it
  // writes reaches the log.
  EXPECT_EQ(OnlyService().pid, pid);
  const backend::DesktopStatus st = app->backend_manager()->Status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.configured_listen, "127.0.0.1:" + std::to_string(port));
  // Health is polled because the handed-over service may still be starting.
  EXPECT_TRUE(testing::WaitUntil([&] { return app->local_service()->CheckHealth().ok; }));
  EXPECT_TRUE(testing::WaitUntil([&] {
    // The log is searched for the service's "serving on" line with its listen address, which shows
    // that the handed-over child's output is captured.
    for (const auto& line : app->backend_manager()->GetBackendLogs(0)) {
      if (base::Contains(line.message, "serving on 127.0.0.1:" + std::to_string(port))) return true;
    }
    return false;
  }));
  // A stop ends it; the next start is the supervisor's own.
  (void)app->local_service()->StopBackend();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(pid); }));
  // After StopBackend the handed-over process exits and the status is no longer running.
  EXPECT_FALSE(app->backend_manager()->Status().running);
  app->Shutdown();
  WaitForBackgroundWork(*app);
}

TEST_F(DesktopWithService, AServiceTheFirstStageStartedEndsWhenAutomaticStartIsOff) {
  ASSERT_FALSE(base::MkdirAll(home_.Join(".config/larkspindle"), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join(".config/larkspindle/desktop-settings.json"),
                                     R"({"autoStartBackend":false})"));
  App::Options options;
  options.early_service = StartEarlyService(home_.path(), testing::FreePort());
  const int pid = options.early_service->child.pid;
  auto app = App::New(std::move(options));
  app->Startup(std::make_shared<NoShell>());
  // ProcessGone is checked without waiting, so Startup must already have ended the early service
  // by the time it returns.
  EXPECT_TRUE(testing::ProcessGone(pid));
  EXPECT_TRUE(Services().empty());
  EXPECT_FALSE(app->backend_manager()->Status().running);
  app->Shutdown();
  WaitForBackgroundWork(*app);
}

// What start-up starts runs under the process context: once that ends (here
// with the shell's own context), the automatically started service ends too,
// before any shut-down step has run.
TEST_F(DesktopWithService, TheAutomaticallyStartedServiceEndsWithTheProcessContext) {
  auto app = App::New();
  auto rt = std::make_shared<NoShell>();
  app->Startup(rt);
  const auto svc = OnlyService();
  ASSERT_GT(svc.pid, 0);
  // Only the shell's context is ended here; the service is expected to exit before Shutdown is
  // called.
  rt->End();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(svc.pid); }));
  app->Shutdown();
  WaitForBackgroundWork(*app);
}

// A saved enabled developer environment is ensured after the local service's
// start and before the status item's refresh; shut-down stops it in its place.
TEST_F(DesktopWithService, ASavedEnabledDeveloperEnvironmentIsEnsuredAtStartUp) {
  testing::TempDir repo;
  // The script writes its own pid and then execs sleep, which keeps that pid. The number in the
  // file is therefore the sleeping process that shut-down must end.
  repo.WriteFile("scripts/start-local.sh", "#!/bin/sh\necho \"$$\" > \"$(dirname \"$0\")/pid\"\nexec sleep 1000\n",
                 0755);
  bin_.Add("go", "exit 0\n");
  const std::string dir = home_.Join(".config/larkspindle");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  // Automatic start and the widget are off, and the developer environment is enabled with the repo
  // and a base URL on a free port. As a result the step list has no local-service start, and the
  // developer environment starts between the widget credential and the refresh.
  ASSERT_FALSE(base::WriteFileAtomic(
      dir + "/desktop-settings.json",
      R"({"autoStartBackend":false,"floatingWidgetEnabled":false,"developerEnvironment":{"enabled":true,"repoPath":")" +
          repo.path() + R"(","baseUrl":"http://10.0.2.2:)" + std::to_string(testing::FreePort()) + R"("}})"));
  auto app = App::New();
  StepLog log;
  app->SetStepObserver(log.Observer());
  app->Startup(std::make_shared<NoShell>());
  EXPECT_EQ(log.Steps(), (std::vector<std::string>{"startup: keep shell context", "startup: create process context",
                                                   "startup: install status item",
                                                   "startup: load settings (automatic start off)",
                                                   "startup: prepare widget credential",
                                                   "startup: start developer environment", "startup: refresh status item",
                                                   "startup: prepare runtime resources",
                                                   "startup: check for updates"}));
  // The file exists before the shell has written the number into it.
  int script = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {
    // atoi gives 0 for an empty or partly written file, so the loop keeps polling until a positive
    // pid is readable.
    script = std::atoi(base::ReadFile(repo.Join("scripts/pid")).value.c_str());
    return script > 0;
  }));
  app->Shutdown();
  WaitForBackgroundWork(*app);
  // Shut-down must end the script's process, which the developer environment had kept running.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(script); }));
  const auto steps = log.Steps();
  // Only the last five shut-down steps are compared; the steps before them are not checked here.
  EXPECT_EQ(std::vector<std::string>(steps.end() - 5, steps.end()),
            (std::vector<std::string>{"shutdown: stop developer service", "shutdown: stop developer environment",
                                      "shutdown: stop developer tunnel", "shutdown: stop adb server", "shutdown: cancel process context"}));
}

}  // namespace
}  // namespace larkspindle::desktop
