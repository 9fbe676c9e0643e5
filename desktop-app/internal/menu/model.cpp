/*
 * Builds the menu models the native forms show and maps each Action to its action text and to the
 * reasons it reports to the page. One constant table, kActions, holds each action's text and
 * reason, and ActionName, ParseAction, ApplicationMenuReason and StatusMenuReason all look rows up
 * in it by linear search. BuildApplicationMenu assembles the menu bar from the item helpers. The
 * two public ApplicationMenu overloads differ only in whether status flags decide which start and
 * stop items are enabled.
 */
#include "desktop-app/internal/menu/model.h"

#include "desktop-app/internal/menu/status_menu.h"

#include <array>
#include <utility>

namespace larkspindle::menu {

namespace {

// A row of kActions: the action text an Item carries (each one here ends in ':') and the reason
// the application menu reports. An empty reason means the action reports none.
struct ActionRow {
  Action action;
  std::string_view name;
  std::string_view reason;  // without the status item's prefix
};

// Lookups scan the rows and never index by enum value, but StatusMenuReason builds an array
// parallel to this one, so a row's position must stay fixed once that array exists.
constexpr std::array<ActionRow, 8> kActions = {{
    {Action::kShow, "show:", ""},
    {Action::kStartBackend, "startBackend:", "backend-started"},
    {Action::kStopBackend, "stopBackend:", "backend-stopped"},
    {Action::kStartDeveloper, "startDeveloper:", "developer-started"},
    {Action::kStopDeveloper, "stopDeveloper:", "developer-stopped"},
    {Action::kStartDeveloperTunnel, "startDeveloperTunnel:", "developer-tunnel-started"},
    {Action::kStopDeveloperTunnel, "stopDeveloperTunnel:", "developer-tunnel-stopped"},
    {Action::kQuit, "quit:", ""},
}};

// An Action with no row, such as a value cast from outside the enum, gets the show row instead of
// failing. Its name is then "show:" and its reason is empty.
const ActionRow& RowOf(Action action) {
  for (const auto& row : kActions) {
    if (row.action == action) return row;
  }
  return kActions.front();
}

Item Submenu(std::string title, std::vector<Item> items) {
  Item item;
  item.title = std::move(title);
  item.items = std::move(items);
  return item;
}

// An empty accelerator means the item has no shortcut.
Item RoleItem(std::string title, std::string role, std::string accelerator = "") {
  Item item;
  item.title = std::move(title);
  item.role = std::move(role);
  item.accelerator = std::move(accelerator);
  return item;
}

// A null flags means the status is unknown.
Menu BuildApplicationMenu(const StatusFlags* flags) {
  // Unknown state: every start and stop item is enabled.
  auto can = [flags](bool running, bool start) { return flags == nullptr || running != start; };
  // can(running, start) is true when the item would change the state. With backend_running set,
  // can(true, true) is false, so start is off, and can(true, false) is true, so stop is on. When
  // flags is null these three read false, but can ignores them.
  const bool service = flags && flags->backend_running;
  const bool developer = flags && flags->developer_running;
  const bool tunnel = flags && flags->developer_tunnel_up;
  // ActionItem takes no accelerator, so quit's shortcut is set afterwards. It is the only item of
  // 控制 that has one.
  Item quit = ActionItem("退出 LarkSpindle", Action::kQuit);
  quit.accelerator = "<Control>q";
  Menu menu;
  menu.title = "LarkSpindle";
  // Tests index 控制 by position: show at 0, the start and stop pairs at 2–3 and 5–8, separators at
  // 1, 4 and 9, and quit at 10.
  menu.items = {
      Submenu("控制",
              {
                  ActionItem("显示 LarkSpindle", Action::kShow),
                  Separator(),
                  SwitchItem("启动本机服务", Action::kStartBackend, can(service, true)),
                  SwitchItem("停止本机服务", Action::kStopBackend, can(service, false)),
                  Separator(),
                  SwitchItem("启动开发环境", Action::kStartDeveloper, can(developer, true)),
                  SwitchItem("停止开发环境", Action::kStopDeveloper, can(developer, false)),
                  SwitchItem("启动开发隧道", Action::kStartDeveloperTunnel, can(tunnel, true)),
                  SwitchItem("停止开发隧道", Action::kStopDeveloperTunnel, can(tunnel, false)),
                  Separator(),
                  quit,
              }),
      Submenu("编辑", {RoleItem("撤销", "undo", "<Control>z"), RoleItem("重做", "redo", "<Control><Shift>z"),
                       Separator(), RoleItem("剪切", "cut", "<Control>x"), RoleItem("复制", "copy", "<Control>c"),
                       RoleItem("粘贴", "paste", "<Control>v"), RoleItem("全选", "selectAll", "<Control>a")}),
      Submenu("视图", {RoleItem("放大", "zoomIn", "<Control>plus"), RoleItem("缩小", "zoomOut", "<Control>minus"),
                       RoleItem("实际大小", "zoomReset", "<Control>0")}),
      Submenu("窗口", {RoleItem("最小化", "minimise"), RoleItem("最大化或还原", "maximise"), Separator(),
                       RoleItem("关闭窗口", "close", "<Control>w")}),
      Submenu("帮助", {RoleItem("关于 LarkSpindle", "about")}),
  };
  return menu;
}

}  // namespace

// Returns a view into the constant table, valid for the life of the program.
std::string_view ActionName(Action action) { return RowOf(action).name; }

// Needs an exact match, colon included, so "show" and "" both give nullopt.
std::optional<Action> ParseAction(std::string_view name) {
  for (const auto& row : kActions) {
    if (row.name == name) return row.action;
  }
  return std::nullopt;
}

Item Separator() {
  Item item;
  item.separator = true;
  item.enabled = false;
  return item;
}

// The item stores the action's text rather than the enum, because the text is what Item's JSON
// fields carry.
Item ActionItem(std::string title, Action action) {
  Item item;
  item.title = std::move(title);
  item.action = std::string(ActionName(action));
  return item;
}

Item SwitchItem(std::string title, Action action, bool enabled) {
  Item item = ActionItem(std::move(title), action);
  item.enabled = enabled;
  return item;
}

Menu ApplicationMenu() { return BuildApplicationMenu(nullptr); }

Menu ApplicationMenu(const StatusFlags& flags) { return BuildApplicationMenu(&flags); }

// Exactly the six roles of the 编辑 submenu. close, the zoom roles and about are not edit roles.
bool IsEditRole(std::string_view role) {
  for (std::string_view edit : {"undo", "redo", "cut", "copy", "paste", "selectAll"}) {
    if (role == edit) return true;
  }
  return false;
}

std::string_view ApplicationMenuReason(Action action) { return RowOf(action).reason; }

// The prefixed texts are built once, on the first call, as a function-local static that C++
// initialises thread-safely. The returned view therefore points into storage that lasts to the end
// of the program. Rows with an empty reason (show, quit) keep an empty string, and an Action with
// no row gets an empty view.
std::string_view StatusMenuReason(Action action) {
  static const auto kPrefixed = [] {
    std::array<std::string, kActions.size()> out;
    for (size_t i = 0; i < kActions.size(); ++i) {
      if (!kActions[i].reason.empty()) out[i] = "status-item-" + std::string(kActions[i].reason);
    }
    return out;
  }();
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i].action == action) return kPrefixed[i];
  }
  return {};
}

}  // namespace larkspindle::menu
