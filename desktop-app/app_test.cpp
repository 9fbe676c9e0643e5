#include "desktop-app/app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "desktop-app/flags.h"
#include "desktop-app/lifecycle_test.h"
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
  EXPECT_TRUE(testing::WaitUntil([&] { return !app.runtimeManager()->ensureRunning(); }));
}

using testsupport::NoShell;

TEST(Desktop, Version) { EXPECT_EQ(desktopVersion(), "0.2.0"); }

TEST(Desktop, WindowOptionsMatchTheProjectFile) {
  const char* src = LS_SOURCE_DIR;
  auto text = base::ReadFile(std::string(src) + "/desktop-app/larkspindle-desktop.json");
  ASSERT_FALSE(text.err) << text.err.message();
  auto json = base::ParseJson(text.value);
  ASSERT_FALSE(json.err);
  const base::Json& w = json.value["window"];
  const shell::WindowOptions o = windowOptions();
  EXPECT_EQ(o.title, "LarkSpindle");
  EXPECT_EQ(w["title"], o.title);
  EXPECT_EQ(w["width"], o.width);
  EXPECT_EQ(w["height"], o.height);
  EXPECT_EQ(w["minWidth"], o.minWidth);
  EXPECT_EQ(w["minHeight"], o.minHeight);
  EXPECT_EQ(w["hideOnClose"], o.hideOnClose);
  EXPECT_EQ(o.width, 1320);
  EXPECT_EQ(o.minHeight, 760);
  EXPECT_EQ(w["backgroundColour"], base::Json::parse(R"({"r":10,"g":17,"b":26,"a":1})"));
  EXPECT_EQ(o.background.r, 10);
  EXPECT_EQ(o.background.g, 17);
  EXPECT_EQ(o.background.b, 26);
  EXPECT_EQ(o.background.a, 1);
  const base::Json& mac = w["mac"];
  EXPECT_EQ(mac["titleBarAppearsTransparent"], o.mac.titleBarAppearsTransparent);
  EXPECT_EQ(mac["hideTitle"], o.mac.hideTitle);
  EXPECT_EQ(mac["hideTitleBar"], o.mac.hideTitleBar);
  EXPECT_EQ(mac["fullSizeContent"], o.mac.fullSizeContent);
  EXPECT_EQ(mac["useToolbar"], o.mac.useToolbar);
  EXPECT_EQ(mac["hideToolbarSeparator"], o.mac.hideToolbarSeparator);
  EXPECT_TRUE(o.mac.titleBarAppearsTransparent && o.mac.hideTitle && !o.mac.hideTitleBar && o.mac.fullSizeContent &&
              o.mac.useToolbar && o.mac.hideToolbarSeparator);
}

TEST(Desktop, FlagsTable) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool no_browser;
    const char* error;
  } cases[] = {
      {{}, 17870, false, nullptr},
      {{"--no-browser"}, 17870, true, nullptr},
      {{"--ui-port", "18000"}, 18000, false, nullptr},
      {{"--ui-port=0", "-no-browser"}, 0, true, nullptr},
      {{"-ui-port", "65535"}, 65535, false, nullptr},
      {{"--ui-port", "abc"}, 0, false, "invalid value \"abc\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--ui-port=70000"}, 0, false, "invalid value \"70000\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--ui-port", "-1"}, 0, false, "invalid value \"-1\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--ui-port"}, 0, false, "flag needs an argument: -ui-port"},
      {{"--no-browser=1"}, 0, false, "flag provided but not defined: -no-browser"},
      {{"--verbose"}, 0, false, "flag provided but not defined: -verbose"},
      {{"serve"}, 0, false, "unexpected argument \"serve\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Json(c.args).dump());
    auto got = ParseFlags(c.args);
    if (c.error) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), c.error);
    } else {
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value.ui_port, c.port);
      EXPECT_EQ(got.value.no_browser, c.no_browser);
    }
  }
}

TEST(Desktop, ConstructionStartsNothingAndSharesOneRedactor) {
  testing::TempHome home;
  auto app = NewApp();
  ASSERT_TRUE(app->runtimeManager() && app->backendManager() && app->devBackendManager() && app->tunnelManager() &&
              app->devTunnelManager() && app->redactor());
  EXPECT_NE(app->backendManager(), app->devBackendManager());
  EXPECT_NE(app->tunnelManager(), app->devTunnelManager());
  EXPECT_EQ(app->runtimeManager()->desktopVersion(), "0.2.0");
  EXPECT_EQ(app->shellContext(), nullptr);
  // Before start-up a call still gets a context: one that never ends.
  auto ctx = app->processContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->Deadline().has_value());
}

TEST(Desktop, RegisteredBoundOperations) {
  testing::TempHome home;
  auto app = NewApp();
  shell::MethodRegistry registry;
  app->RegisterBound(registry);
  // Grows with every operation built, up to the 51 of the bound table.
  EXPECT_EQ(registry.Names(),
            (std::vector<std::string>{"CheckHealth", "CheckHealthWithRequest", "EnsureRuntimeDependencies",
                                      "GetBackendLogs", "GetSnapshot", "RedeemManagedTunnelCode", "RestartBackend",
                                      "RestartBackendWithRequest", "StartBackend", "StartBackendWithRequest",
                                      "StopBackend"}));
}

TEST(Desktop, LifecycleOrders) {
  testing::TempHome home;
  testing::ScopedEnv manifest("LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest);
  auto app = NewApp();
  StepLog log;
  app->SetStepObserver(log.Observer());
  auto rt = std::make_shared<NoShell>();

  app->startup(rt);
  EXPECT_EQ(app->shellContext(), rt);
  auto processCtx = app->processContext();
  EXPECT_FALSE(processCtx->Done());
  app->domReady(rt);
  app->domReady(rt);
  app->shutdown(rt);
  WaitForBackgroundWork(*app);
  EXPECT_TRUE(processCtx->Done());
  EXPECT_FALSE(rt->Context()->Done());  // only the process context ends

  EXPECT_EQ(log.Steps(), (std::vector<std::string>{
                             "startup: keep shell context",
                             "startup: create process context",
                             "startup: load settings (automatic start on)",
                             "startup: start local service",
                             "startup: prepare runtime resources",
                             "domReady: keep shell context",
                             "domReady: keep shell context",
                             "shutdown: stop managed tunnel",
                             "shutdown: stop local service",
                             "shutdown: stop developer service",
                             "shutdown: stop developer tunnel",
                             "shutdown: cancel process context",
                         }));
}

TEST(Desktop, ProcessContextIsDerivedFromTheShellContext) {
  testing::TempHome home;
  testing::ScopedEnv manifest("LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest);
  auto app = NewApp();
  auto rt = std::make_shared<NoShell>();
  app->startup(rt);
  auto processCtx = app->processContext();
  EXPECT_NE(processCtx, rt->Context());
  EXPECT_FALSE(processCtx->Done());
  rt->End();
  EXPECT_TRUE(processCtx->Done());
  app->shutdown(rt);
  WaitForBackgroundWork(*app);
}

TEST(Desktop, SettingsDecideTheAutomaticStartStep) {
  testing::TempHome home;
  testing::ScopedEnv manifest("LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", kLoopbackManifest);
  const std::string dir = home.Join("Library/Application Support/LarkSpindle");
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"missing file", nullptr, "startup: load settings (automatic start on)"},
      {"unreadable file", "{not json", "startup: load settings (automatic start on)"},
      {"automatic start off", R"({"autoStartBackend":false,"floatingWidgetEnabled":true})",
       "startup: load settings (automatic start off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      ASSERT_FALSE(base::MkdirAll(dir, 0755));
      ASSERT_FALSE(base::WriteFileAtomic(dir + "/desktop-settings.json", c.file));
    }
    auto app = NewApp();
    StepLog log;
    app->SetStepObserver(log.Observer());
    app->startup(std::make_shared<NoShell>());
    auto steps = log.Steps();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[2], c.want);
    EXPECT_EQ(steps.back(), "startup: prepare runtime resources");
    app->shutdown(nullptr);
    WaitForBackgroundWork(*app);
  }
}

}  // namespace
}  // namespace larkspindle::desktop
