/*
 * Checks the menu model: the application menu's layout, items and shortcuts, and which start and
 * stop items the status flags enable. It also checks the round trip between actions, their texts
 * and their reasons, and StatusMenu's life from its checking state through Install and Refresh to
 * its icon. Items are compared as flattened strings made by Lines and LinesWithKeys, so a failure
 * shows a whole submenu at once. The tests index submenus by fixed positions and depend on the
 * item order the model builds.
 */
#include "desktop-app/internal/menu/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-app/internal/menu/status_menu.h"

namespace larkspindle::menu {
namespace {

// "title|action|role|enabled" per item, "---" for a separator.
std::vector<std::string> Lines(const std::vector<Item>& items) {
  // An empty action or role leaves an empty field. "显示 LarkSpindle|show:||on" is an action item
  // and "撤销||undo|on" a role item. Accelerators are left out, so status menu rows compare without
  // them.
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (i.separator) {
      out.push_back("---");
      continue;
    }
    out.push_back(i.title + "|" + i.action + "|" + i.role + "|" + (i.enabled ? "on" : "off"));
  }
  return out;
}

// "title|action|role|enabled|accelerator" per item, "---" for a separator.
std::vector<std::string> LinesWithKeys(const std::vector<Item>& items) {
  // A separator becomes "---" whatever its other fields hold. Every other item's line ends in its
  // accelerator, with nothing after the last '|' when it has none.
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.separator ? "---" : i.title + "|" + i.action + "|" + i.role + "|" + (i.enabled ? "on" : "off") +
                                            "|" + i.accelerator);
  }
  return out;
}

TEST(ApplicationMenu, HasTheLinuxMenusWithTheirItemsAndShortcuts) {
  // Without flags, every start and stop item is expected to be enabled.
  const Menu m = ApplicationMenu();
  std::vector<std::string> tops;
  for (const auto& i : m.items) tops.push_back(i.title);
  EXPECT_EQ(tops, (std::vector<std::string>{"控制", "编辑", "视图", "窗口", "帮助"}));
  // Stops the test before items[0] to items[4] are read if the count is wrong.
  ASSERT_EQ(m.items.size(), 5u);

  // Only quit carries a shortcut in 控制; show and the start and stop items end in an empty
  // accelerator.
  EXPECT_EQ(LinesWithKeys(m.items[0].items), (std::vector<std::string>{
                                                 "显示 LarkSpindle|show:||on|",
                                                 "---",
                                                 "启动本机服务|startBackend:||on|",
                                                 "停止本机服务|stopBackend:||on|",
                                                 "---",
                                                 "启动开发环境|startDeveloper:||on|",
                                                 "停止开发环境|stopDeveloper:||on|",
                                                 "启动开发隧道|startDeveloperTunnel:||on|",
                                                 "停止开发隧道|stopDeveloperTunnel:||on|",
                                                 "---",
                                                 "退出 LarkSpindle|quit:||on|<Control>q",
                                             }));
  EXPECT_EQ(LinesWithKeys(m.items[1].items),
            (std::vector<std::string>{"撤销||undo|on|<Control>z", "重做||redo|on|<Control><Shift>z", "---",
                                      "剪切||cut|on|<Control>x", "复制||copy|on|<Control>c",
                                      "粘贴||paste|on|<Control>v", "全选||selectAll|on|<Control>a"}));
  EXPECT_EQ(LinesWithKeys(m.items[2].items),
            (std::vector<std::string>{"放大||zoomIn|on|<Control>plus", "缩小||zoomOut|on|<Control>minus",
                                      "实际大小||zoomReset|on|<Control>0"}));
  EXPECT_EQ(LinesWithKeys(m.items[3].items), (std::vector<std::string>{"最小化||minimise|on|", "最大化或还原||maximise|on|",
                                                                       "---", "关闭窗口||close|on|<Control>w"}));
  EXPECT_EQ(LinesWithKeys(m.items[4].items), (std::vector<std::string>{"关于 LarkSpindle||about|on|"}));
  // copy belongs to the web view's edit roles; close, from 窗口, does not.
  EXPECT_TRUE(IsEditRole("copy"));
  EXPECT_FALSE(IsEditRole("close"));
}

TEST(ApplicationMenu, EnablesOnlyTheStartsAndStopsThatCanBeDoneNow) {
  struct Case {
    StatusFlags flags;
    std::vector<std::string> want;  // the six start and stop items
  } cases[] = {
      {{}, {"on", "off", "on", "off", "on", "off"}},
      {{.backend_running = true}, {"off", "on", "on", "off", "on", "off"}},
      {{.backend_running = false, .developer_running = true, .developer_tunnel_up = true},
       {"on", "off", "off", "on", "off", "on"}},
      {{.backend_failed = true}, {"on", "off", "on", "off", "on", "off"}},
  };
  // With backend_failed alone the items match the empty flags: only the running flags decide which
  // items are enabled.
  for (const auto& c : cases) {
    const auto control = ApplicationMenu(c.flags).items[0].items;
    std::vector<std::string> got;
    // Positions 2 and 3 are the service's start and stop, 5 and 6 the developer environment's, 7
    // and 8 the tunnel's.
    for (size_t i : {2, 3, 5, 6, 7, 8}) got.push_back(control[i].enabled ? "on" : "off");
    EXPECT_EQ(got, c.want);
    // show is the first item of 控制 and quit the last, and neither depends on the flags.
    EXPECT_TRUE(control.front().enabled && control.back().enabled) << "show and quit always";
  }
}

TEST(ApplicationMenu, ActionsRoundTripAndGiveTheirReasons) {
  struct Case {
    Action action;
    std::string name, reason, status_reason;
  } cases[] = {
      {Action::kShow, "show:", "", ""},
      {Action::kStartBackend, "startBackend:", "backend-started", "status-item-backend-started"},
      {Action::kStopBackend, "stopBackend:", "backend-stopped", "status-item-backend-stopped"},
      {Action::kStartDeveloper, "startDeveloper:", "developer-started", "status-item-developer-started"},
      {Action::kStopDeveloper, "stopDeveloper:", "developer-stopped", "status-item-developer-stopped"},
      {Action::kStartDeveloperTunnel, "startDeveloperTunnel:", "developer-tunnel-started",
       "status-item-developer-tunnel-started"},
      {Action::kStopDeveloperTunnel, "stopDeveloperTunnel:", "developer-tunnel-stopped",
       "status-item-developer-tunnel-stopped"},
      {Action::kQuit, "quit:", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ActionName(c.action), c.name);
    EXPECT_EQ(ParseAction(c.name), c.action);
    EXPECT_EQ(ApplicationMenuReason(c.action), c.reason);
    EXPECT_EQ(StatusMenuReason(c.action), c.status_reason);
  }
  // Names must match with their colon, and an empty name matches no action.
  EXPECT_FALSE(ParseAction("show"));
  EXPECT_FALSE(ParseAction(""));
}

TEST(StatusMenu, ShowsCheckingUntilTheFirstRefreshAfterTheInstall) {
  StatusMenu m;
  const std::vector<std::string> checking = {
      "显示 LarkSpindle|show:||on",
      "---",
      "本机服务：检查中|||off",
      "启动本机服务|startBackend:||on",
      "停止本机服务|stopBackend:||on",
      "---",
      "开发环境：检查中|||off",
      "启动开发环境|startDeveloper:||on",
      "停止开发环境|stopDeveloper:||on",
      "---",
      "开发隧道：检查中|||off",
      "启动开发隧道|startDeveloperTunnel:||on",
      "停止开发隧道|stopDeveloperTunnel:||on",
      "---",
      "退出 LarkSpindle|quit:||on",
  };
  // A refresh before the install changes nothing.
  EXPECT_FALSE(m.Refresh({.backend_running = true}));
  // A Refresh before Install returns false and leaves the menu in its checking state, with the
  // status rows disabled.
  EXPECT_FALSE(m.installed());
  EXPECT_EQ(m.Current().title, "LarkSpindle");
  EXPECT_EQ(Lines(m.Current().items), checking);
  EXPECT_EQ(m.Current().icon, "larkspindle-status-symbolic");

  // Install succeeds only once; the menu keeps its checking rows until the first Refresh after it.
  EXPECT_TRUE(m.Install());
  EXPECT_FALSE(m.Install());  // a second install adds nothing
  EXPECT_EQ(Lines(m.Current().items), checking);

  // After Install, Refresh returns true and rewrites each status row and its start and stop pair.
  ASSERT_TRUE(m.Refresh({.backend_running = true, .developer_running = false, .developer_tunnel_up = true}));
  auto items = Lines(m.Current().items);
  // Each group is a status row followed by its start and stop items: rows 2–4 for the service, 6–8
  // for the developer environment, 10–12 for the tunnel.
  EXPECT_EQ(std::vector<std::string>(items.begin() + 2, items.begin() + 5),
            (std::vector<std::string>{"本机服务：运行中|||off", "启动本机服务|startBackend:||off",
                                      "停止本机服务|stopBackend:||on"}));
  EXPECT_EQ(std::vector<std::string>(items.begin() + 6, items.begin() + 9),
            (std::vector<std::string>{"开发环境：未启动|||off", "启动开发环境|startDeveloper:||on",
                                      "停止开发环境|stopDeveloper:||off"}));
  EXPECT_EQ(std::vector<std::string>(items.begin() + 10, items.begin() + 13),
            (std::vector<std::string>{"开发隧道：运行中|||off", "启动开发隧道|startDeveloperTunnel:||off",
                                      "停止开发隧道|stopDeveloperTunnel:||on"}));
  EXPECT_EQ(items.front(), "显示 LarkSpindle|show:||on");
  EXPECT_EQ(items.back(), "退出 LarkSpindle|quit:||on");
}

// The icon follows the local service only. Running wins over failed, failure alone gives the error
// icon, and the developer flags leave it at stopped.
TEST(StatusMenu, ItsIconFollowsTheLocalService) {
  struct Case {
    StatusFlags flags;
    std::string icon;
  } cases[] = {
      {{.backend_running = true}, "larkspindle-status-running"},
      {{.backend_running = true, .backend_failed = true}, "larkspindle-status-running"},
      {{}, "larkspindle-status-stopped"},
      {{.developer_running = true}, "larkspindle-status-stopped"},
      {{.backend_failed = true}, "larkspindle-status-error"},
  };
  for (const auto& c : cases) {
    // A fresh menu for each case, installed first, since a Refresh before Install changes nothing.
    StatusMenu m;
    m.Install();
    m.Refresh(c.flags);
    EXPECT_EQ(m.Current().icon, c.icon);
  }
}

}  // namespace
}  // namespace larkspindle::menu
