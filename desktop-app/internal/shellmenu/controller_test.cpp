/*
 * Tests the Controller against fakes. A RecordingShell, the fake service and the fake environment
 * all write into one shared CallLog, so a test can check the exact order of actions and emitted
 * events. Fixture builds one Controller whose run_task counts each task and runs it inline, which
 * makes status-item actions synchronous and countable. The cases cover the order of action then
 * reason, refreshes with and without an install or a shell, falling back to default settings, and
 * the flags behind the status rows. They also cover the two shell calls and their error messages.
 */
#include "desktop-app/internal/shellmenu/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/devenv/testing/fake_environment_control.h"
#include "desktop-app/internal/lifecycle/testing/fake_host.h"
#include "desktop-app/internal/localservice/testing/fake_service_control.h"
#include "desktop-app/internal/platform/testing/fake_menu_bar.h"
#include "internal/base/files.h"
#include "testing/call_log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::shellmenu {
namespace {

using menu::Action;

// A shell that records what the menus ask of it, in the log it shares with
// the fake service and environment.
class RecordingShell : public shell::Runtime {
 public:
  base::ContextPtr Context() const override { return base::Context::Background(); }
  void EmitEvent(const std::string& name, const base::Json& payload) override {
    // The payload is read as a string, so events appear as "event <name> <reason>" among the other
    // entries.
    Record("event " + name + " " + payload.get<std::string>());
  }
  base::Result<std::string> OpenDirectoryDialog(const platform::DirectoryDialogOptions&) override {
    return base::Error::New("no dialog");
  }
  // Show and Quit only log, so their order against other entries can be checked.
  void Show() override { Record("show"); }
  void Quit() override { Record("quit"); }

  void Record(std::string what) { log->Record(std::move(what)); }
  std::vector<std::string> Log() { return log->Entries(); }
  void Clear() { log->Clear(); }

  // Shared so that Fixture can give the same log to the fake service and environment.
  const std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
};

// A status item's native form that keeps what it was given.
class FakeStatusItem : public platform::StatusItem {
 public:
  // Counts installs and keeps both callbacks, so a test can check for a single native install and
  // fire a click or a menu opening by hand.
  void Install(const menu::Menu& m, ActivateFunc a, OpenedFunc o) override {
    // Locked because Install and Update may come from a task thread while a test reads the rows.
    std::lock_guard lock(mu_);
    ++installs_;
    shown_ = m;
    activate_ = std::move(a);
    opened_ = std::move(o);
  }
  void Update(const menu::Menu& m) override {
    std::lock_guard lock(mu_);
    shown_ = m;
  }
  std::string Row(size_t index) {
    std::lock_guard lock(mu_);
    // at() throws on a bad index instead of reading past the rows.
    return shown_.items.at(index).title;
  }

  std::mutex mu_;
  int installs_ = 0;
  menu::Menu shown_;
  ActivateFunc activate_;
  OpenedFunc opened_;
};

struct Fixture {
  explicit Fixture(bool with_shell = true, bool with_developer = true) {
    if (with_shell) shell = std::make_shared<RecordingShell>();
    // Without a shell, the fakes are given a null log.
    auto log = shell ? shell->log : nullptr;
    service = std::make_shared<testing::FakeServiceControl>(log);
    Controller::Dependencies deps;
    auto sh = shell;
    deps.service = service;
    // Every action "fails": it records itself and changes nothing, so the
    // reason must still follow.
    developer = std::make_shared<testing::FakeEnvironmentControl>(log);
    // The fake developer exists either way so tests can set its state; the controller only sees it
    // when with_developer is true.
    if (with_developer) deps.developer = developer;
    // The host gets the shell or null, and a null shell is how the no-context case is built.
    deps.host = std::make_shared<testing::FakeHost>(base::Context::Background(), sh);
    deps.status_item = native;
    Controller::Options options;
    // Runs each task inline on the caller's thread and counts it, so RunStatusItemAction has
    // finished before the next assertion.
    options.run_task = [this](std::function<void()> task) {
      ++tasks;
      task();
    };
    controller = std::make_shared<Controller>(std::move(deps), std::move(options));
  }

  testing::TempHome home;
  std::shared_ptr<testing::FakeServiceControl> service;
  std::shared_ptr<testing::FakeEnvironmentControl> developer;
  std::shared_ptr<RecordingShell> shell;
  // Initialised at its declaration, before the constructor body copies it into deps.
  std::shared_ptr<FakeStatusItem> native = std::make_shared<FakeStatusItem>();
  std::atomic<int> tasks{0};
  std::shared_ptr<Controller> controller;
};

TEST(MenuActions, EveryStartAndStopItemRunsItsActionThenEmitsItsReason) {
  struct Case {
    Action action;
    std::string did;
  } cases[] = {
      {Action::kStartBackend, "start backend"},
      {Action::kStopBackend, "stop backend"},
      {Action::kStartDeveloper, "ensure developer"},
      {Action::kStopDeveloper, "stop developer"},
      {Action::kStartDeveloperTunnel, "ensure developer"},
      {Action::kStopDeveloperTunnel, "stop dev tunnel"},
  };
  // Both developer starts log "ensure developer" because both go through EnsureFromSavedSettings.
  Fixture f;
  // Installed first because status actions are dropped before the first install.
  f.controller->InstallStatusItem();
  for (const auto& c : cases) {
    SCOPED_TRACE(menu::ActionName(c.action));
    f.shell->Clear();
    f.controller->RunApplicationMenuAction(c.action);
    EXPECT_EQ(f.shell->Log(), (std::vector<std::string>{
                                  c.did, "event desktop-state-changed " + std::string(menu::ApplicationMenuReason(c.action))}));
    f.shell->Clear();
    f.controller->RunStatusItemAction(c.action);
    EXPECT_EQ(f.shell->Log(), (std::vector<std::string>{
                                  c.did, "event desktop-state-changed " + std::string(menu::StatusMenuReason(c.action))}));
  }
  // One task per status action in the six cases; the application-menu path runs directly and adds
  // none.
  EXPECT_EQ(f.tasks.load(), 6);  // each status action on a task of its own

  // Show and quit give no reason.
  f.shell->Clear();
  f.controller->RunApplicationMenuAction(Action::kShow);
  f.controller->RunStatusItemAction(Action::kShow);
  f.controller->RunApplicationMenuAction(Action::kQuit);
  f.controller->RunStatusItemAction(Action::kQuit);
  // Each call logs only its show or quit, with no event, because the reason is empty.
  EXPECT_EQ(f.shell->Log(), (std::vector<std::string>{"show", "show", "quit", "quit"}));
}

TEST(MenuActions, WithoutAShellContextTheItemIsRefreshedAndNothingIsEmitted) {
  // The host has no context, so actions run and refresh but nothing can be emitted or shown.
  Fixture f(/*with_shell=*/false);
  f.controller->InstallStatusItem();
  f.service->running = true;
  f.controller->RunApplicationMenuAction(Action::kStartBackend);
  // Row 2 is the service row. It shows the running title because EmitDesktopStateChanged refreshes
  // before it looks for a context.
  EXPECT_EQ(f.native->Row(2), "本机服务：运行中");
  // Show and quit do nothing without a shell.
  f.controller->ShowMainWindow();
  // These two must simply return when there is no shell.
  f.controller->QuitApplication();
}

TEST(MenuActions, EveryRefreshHandsTheApplicationMenuItsEnabledStates) {
  Fixture f;
  auto menu_bar = std::make_shared<testing::FakeMenuBar>();
  Controller::Dependencies deps;
  // failed true while not running makes backend_failed true, which the final error-icon check
  // relies on.
  f.service->failed = true;
  deps.service = f.service;
  deps.menu_bar = menu_bar;
  deps.status_item = f.native;
  // A separate controller with only the service, the menu bar and the native item, and with no
  // run_task.
  auto controller = std::make_shared<Controller>(std::move(deps), Controller::Options{});
  auto starts_and_stops = [](const menu::Menu& m) {
    // Encodes the enabled states of items 2 and 3 of the first submenu as digits; for example,
    // "10" means item 2 is enabled and item 3 is not.
    return std::to_string(m.items[0].items[2].enabled) + std::to_string(m.items[0].items[3].enabled);
  };

  // Before the status item is installed as well.
  controller->RefreshStatusItem();
  // Exactly one menu-bar update for this one refresh.
  ASSERT_EQ(menu_bar->Shown().size(), 1u);
  EXPECT_EQ(starts_and_stops(menu_bar->Shown().back()), "10");
  controller->InstallStatusItem();
  f.service->running = true;
  // EmitDesktopStateChanged refreshes, so the running state reaches both the menu bar and the
  // native icon.
  controller->EmitDesktopStateChanged("backend-started");
  EXPECT_EQ(starts_and_stops(menu_bar->Shown().back()), "01");
  EXPECT_EQ(f.native->shown_.icon, "larkspindle-status-running");
  f.service->running = false;
  controller->RefreshStatusItem();
  EXPECT_EQ(starts_and_stops(menu_bar->Shown().back()), "10");
  // running is back to false while failed is still true, so the flags give the error icon.
  EXPECT_EQ(f.native->shown_.icon, "larkspindle-status-error") << "ended with an error";
}

TEST(MenuActions, AStatusActionBeforeAnyInstallDoesNothing) {
  Fixture f;
  f.controller->RunStatusItemAction(Action::kStartBackend);
  // Without an install, the click is dropped before run_task, so no task is counted and nothing is
  // logged.
  EXPECT_EQ(f.tasks.load(), 0);
  EXPECT_TRUE(f.shell->Log().empty());
}

TEST(MenuActions, DeveloperItemsUseTheSavedSettingsOrTheDefaults) {
  {
    // Starting the tunnel while the environment is off starts it with its tunnel on.
    Fixture f;
    // Starts from the defaults so that only repo_path and device_name differ from them.
    settings::DesktopSettings saved = settings::DefaultDesktopSettings();
    saved.developer_environment.repo_path = "/src/larkspindle";
    saved.developer_environment.device_name = "wrist";
    ASSERT_FALSE(settings::SaveDesktopSettings(saved));
    f.controller->StartDeveloperTunnelFromSettings();
    f.controller->StartDeveloperEnvironmentFromSettings();
    // Recorded in call order: the tunnel start first, then the plain start.
    ASSERT_EQ(f.developer->ensured.size(), 2u);
    EXPECT_TRUE(f.developer->ensured[0].enabled);
    EXPECT_TRUE(f.developer->ensured[0].managed_tunnel_enabled);
    EXPECT_EQ(f.developer->ensured[0].repo_path, "/src/larkspindle");
    EXPECT_EQ(f.developer->ensured[0].device_name, "wrist");
    EXPECT_TRUE(f.developer->ensured[1].enabled);
    // The plain start keeps the saved false. The tunnel start raised the flag only in its own copy
    // and never saved it.
    EXPECT_FALSE(f.developer->ensured[1].managed_tunnel_enabled);
  }
  {
    // Unreadable settings: the defaults.
    Fixture f;
    auto dir = settings::ConfigDir();
    ASSERT_FALSE(dir.err);
    ASSERT_FALSE(base::MkdirAll(dir.value, 0755));
    // Malformed JSON in the settings file makes the load fail, so the controller falls back to the
    // defaults.
    ASSERT_FALSE(base::WriteFile(dir.value + "/desktop-settings.json", "{not json", 0600));
    f.controller->StartDeveloperTunnelFromSettings();
    ASSERT_EQ(f.developer->ensured.size(), 1u);
    settings::DeveloperEnvironmentSettings want = settings::DefaultDesktopSettings().developer_environment;
    want.enabled = true;
    want.managed_tunnel_enabled = true;
    // Whole-struct comparison: the defaults with only enabled and managed_tunnel_enabled forced
    // on.
    EXPECT_EQ(f.developer->ensured[0], want);
    // Pins one default field so that a change to the defaults shows up here.
    EXPECT_EQ(want.base_url, "http://10.0.2.2:18787");
  }
}

TEST(MenuActions, StoppingTheDeveloperTunnelKeepsTheEnvironmentAndSavesTheTunnelOff) {
  // Run once with the environment up and once down; the saved enabled flag must follow the live
  // state, not the saved true.
  for (bool environment_runs : {true, false}) {
    SCOPED_TRACE(environment_runs);
    Fixture f;
    settings::DesktopSettings saved = settings::DefaultDesktopSettings();
    saved.developer_environment.enabled = true;
    saved.developer_environment.managed_tunnel_enabled = true;
    saved.developer_environment.repo_path = "/src/larkspindle";
    ASSERT_FALSE(settings::SaveDesktopSettings(saved));
    f.developer->running = environment_runs;
    // The tunnel starts out running so the stop has something to turn off.
    f.developer->tunnel.running = true;

    f.controller->StopDeveloperTunnel();
    EXPECT_FALSE(f.developer->tunnel.running);
    EXPECT_EQ(f.shell->Log(), std::vector<std::string>{"stop dev tunnel"});  // the environment is left alone
    auto now = settings::LoadDesktopSettings();
    ASSERT_FALSE(now.err);
    EXPECT_EQ(now.value.developer_environment.enabled, environment_runs);
    EXPECT_FALSE(now.value.developer_environment.managed_tunnel_enabled);
    // Fields the update does not touch keep their saved values.
    EXPECT_EQ(now.value.developer_environment.repo_path, "/src/larkspindle");
  }
}

TEST(StatusItem, FlagsFollowTheServiceTheEnvironmentAndTheTunnelsHealth) {
  struct Case {
    std::string name;
    bool service, developer, tunnel_running;
    std::optional<bool> health_ok;
    std::vector<std::string> rows;  // the three rows
    bool tunnel_start_enabled, tunnel_stop_enabled;
  } cases[] = {
      {"nothing runs", false, false, false, std::nullopt, {"本机服务：未启动", "开发环境：未启动", "开发隧道：未启动"}, true, false},
      {"all up", true, true, true, true, {"本机服务：运行中", "开发环境：运行中", "开发隧道：运行中"}, false, true},
      {"tunnel runs, health failed", true, false, true, false, {"本机服务：运行中", "开发环境：未启动", "开发隧道：未启动"}, true, false},
      {"tunnel runs, no health yet", false, true, true, std::nullopt, {"本机服务：未启动", "开发环境：运行中", "开发隧道：未启动"}, true, false},
      {"tunnel stopped, last health ok", false, false, false, true, {"本机服务：未启动", "开发环境：未启动", "开发隧道：未启动"}, true, false},
  };
  // Covers a failed or missing health check making a running tunnel count as down, and a stale
  // passing check with the tunnel stopped counting as down as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service->running = c.service;
    f.developer->running = c.developer;
    f.developer->tunnel.running = c.tunnel_running;
    // last_health is set only when the case gives one, so "no health yet" keeps it empty.
    if (c.health_ok) f.developer->tunnel.last_health = tunnel::HealthCheck{.ok = *c.health_ok, .message = "x"};
    f.controller->InstallStatusItem();
    f.controller->RefreshStatusItem();
    const menu::Menu shown = f.native->shown_;
    // Rows 2, 6 and 10 are the service, environment and tunnel rows; items 11 and 12 are the
    // tunnel's start and stop.
    EXPECT_EQ((std::vector<std::string>{shown.items[2].title, shown.items[6].title, shown.items[10].title}), c.rows);
    EXPECT_EQ(shown.items[11].enabled, c.tunnel_start_enabled);
    EXPECT_EQ(shown.items[12].enabled, c.tunnel_stop_enabled);
    // Items 3 and 4 are the service's start and stop: start is enabled exactly when the service is
    // not running.
    EXPECT_EQ(shown.items[3].enabled, !c.service);
    EXPECT_EQ(shown.items[4].enabled, c.service);
  }
}

TEST(StatusItem, InstallsOnceRefreshesOnOpenAndNotBeforeTheInstall) {
  Fixture f;
  f.controller->RefreshStatusItem();  // before the install: nothing
  EXPECT_EQ(f.native->installs_, 0);
  // The model still holds its initial title, because Refresh changed nothing before the install.
  EXPECT_EQ(f.controller->StatusMenu().items[2].title, "本机服务：检查中");

  f.controller->InstallStatusItem();
  f.controller->InstallStatusItem();
  // The second install does not reach the native item.
  EXPECT_EQ(f.native->installs_, 1);
  EXPECT_EQ(f.native->Row(2), "本机服务：检查中");

  f.service->running = true;
  f.developer->running = true;
  {
    std::lock_guard lock(f.developer->mu);
    f.developer->tunnel.running = true;
    f.developer->tunnel.last_health = tunnel::HealthCheck{.ok = true, .message = "HTTP 200"};
  }
  f.native->opened_();  // the menu opens: all three rows and their items follow
  {
    std::lock_guard lock(f.native->mu_);
    const auto& items = f.native->shown_.items;
    EXPECT_EQ((std::vector<std::string>{items[2].title, items[6].title, items[10].title}),
              (std::vector<std::string>{"本机服务：运行中", "开发环境：运行中", "开发隧道：运行中"}));
    // For each of the three sections, the start item is disabled and the stop item enabled while
    // that section runs.
    for (size_t start : {3, 7, 11}) {
      EXPECT_FALSE(items[start].enabled) << items[start].title;
      EXPECT_TRUE(items[start + 1].enabled) << items[start + 1].title;
    }
  }
  f.developer->running = false;
  f.native->opened_();  // opened again: the rows follow once more
  EXPECT_EQ(f.native->Row(6), "开发环境：未启动");

  // The native item's click runs the status action.
  f.native->activate_(Action::kStopBackend);
  // The click goes through the inline run_task, so the log is complete on return and carries the
  // status-item reason.
  EXPECT_EQ(f.shell->Log(), (std::vector<std::string>{"stop backend", "event desktop-state-changed status-item-backend-stopped"}));
}

TEST(StatusItem, WithoutADeveloperEnvironmentItsItemsDoNothingButStillReport) {
  // With no developer dependency, both actions do nothing, yet each reason is still emitted and
  // the environment row stays at its not-started title.
  Fixture f(/*with_shell=*/true, /*with_developer=*/false);
  f.controller->InstallStatusItem();
  f.controller->RunApplicationMenuAction(Action::kStartDeveloper);
  f.controller->RunApplicationMenuAction(Action::kStopDeveloper);
  EXPECT_EQ(f.shell->Log(), (std::vector<std::string>{"event desktop-state-changed developer-started",
                                                      "event desktop-state-changed developer-stopped"}));
  EXPECT_EQ(f.native->Row(6), "开发环境：未启动");
}

TEST(ShellCalls, ListTheMenusAndActivateTheirItems) {
  Fixture f;
  shell::MethodRegistry registry;
  f.controller->BindShellCalls(registry);
  // Find returns a pointer to the registered handler, which is dereferenced and called with the
  // JSON arguments.
  auto call = [&](const char* name, base::Json args) { return (*registry.Find(name))(args); };

  // Before the install the status menu cannot be used.
  auto early = call(kShellMenuActivateMethod, base::Json::array({"statusMenu", "startBackend:"}));
  EXPECT_EQ(early.err.message(), "the status item is not installed");

  f.controller->InstallStatusItem();
  f.service->running = true;
  // ShellMenus refreshes first, so the running service shows even though no refresh happened since
  // running was set.
  auto menus = call(kShellMenusMethod, base::Json::array());
  ASSERT_FALSE(menus.err);
  // Reading the menus counts as opening the status menu.
  EXPECT_EQ(menus.value["statusMenu"]["items"][2]["title"], "本机服务：运行中");
  EXPECT_EQ(menus.value["statusMenu"]["items"][3]["action"], "startBackend:");
  // Start is disabled because the service is running.
  EXPECT_EQ(menus.value["statusMenu"]["items"][3]["enabled"], false);
  EXPECT_EQ(menus.value["applicationMenu"]["items"][0]["title"], "控制");
  EXPECT_EQ(menus.value["applicationMenu"]["items"][0]["items"][2]["action"], "startBackend:");
  EXPECT_EQ(menus.value["applicationMenu"]["items"][0]["items"][2]["enabled"], false);
  EXPECT_EQ(menus.value["applicationMenu"]["items"][0]["items"][10]["accelerator"], "<Control>q");

  struct Case {
    base::Json args;
    std::string error;  // empty: runs
    std::vector<std::string> log;
  } cases[] = {
      {base::Json::array({"statusMenu", "stopBackend:"}), "",
       {"stop backend", "event desktop-state-changed status-item-backend-stopped"}},
      {base::Json::array({"applicationMenu", "stopBackend:"}), "",
       {"stop backend", "event desktop-state-changed backend-stopped"}},
      {base::Json::array({"statusMenu", "startBackend:"}), "no enabled menu item: startBackend:", {}},
      {base::Json::array({"applicationMenu", "startBackend:"}), "no enabled menu item: startBackend:", {}},
      {base::Json::array({"applicationMenu", "about"}), "no enabled menu item: about", {}},
      {base::Json::array({"dock", "quit:"}), "no such menu: dock", {}},
      {base::Json::array({"statusMenu", 3}), "json: cannot unmarshal number into Go value of type string", {}},
  };
  // The cases run in order on one controller. Later cases expect startBackend still disabled, so
  // the earlier stops must leave the fake's running flag as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    f.shell->Clear();
    auto r = call(kShellMenuActivateMethod, c.args);
    // An empty message means the call succeeded; otherwise the exact text is compared, and a
    // failed call must have logged nothing.
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(f.shell->Log(), c.log);
  }
}

}  // namespace
}  // namespace larkspindle::shellmenu
