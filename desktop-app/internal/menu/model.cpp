#include "desktop-app/internal/menu/model.h"

#include <array>
#include <utility>

namespace larkspindle::menu {

namespace {

struct ActionRow {
  Action action;
  std::string_view name;
  std::string_view reason;  // without the status item's prefix
};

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

const ActionRow& RowOf(Action action) {
  for (const auto& row : kActions) {
    if (row.action == action) return row;
  }
  return kActions.front();
}

Item RoleItem(std::string title, std::string role) {
  Item item;
  item.title = std::move(title);
  item.role = std::move(role);
  return item;
}

Item Submenu(std::string title, std::vector<Item> items) {
  Item item;
  item.title = std::move(title);
  item.items = std::move(items);
  return item;
}

}  // namespace

std::string_view ActionName(Action action) { return RowOf(action).name; }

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

Item ActionItem(std::string title, Action action) {
  Item item;
  item.title = std::move(title);
  item.action = std::string(ActionName(action));
  return item;
}

Menu ApplicationMenu() {
  Menu menu;
  menu.title = "LarkSpindle";
  menu.items = {
      Submenu("LarkSpindle", {RoleItem("关于 LarkSpindle", "about"), Separator(), ActionItem("退出 LarkSpindle", Action::kQuit)}),
      Submenu("控制",
              {
                  ActionItem("显示 LarkSpindle", Action::kShow),
                  Separator(),
                  ActionItem("启动本机服务", Action::kStartBackend),
                  ActionItem("停止本机服务", Action::kStopBackend),
                  Separator(),
                  ActionItem("启动开发环境", Action::kStartDeveloper),
                  ActionItem("停止开发环境", Action::kStopDeveloper),
                  ActionItem("启动开发隧道", Action::kStartDeveloperTunnel),
                  ActionItem("停止开发隧道", Action::kStopDeveloperTunnel),
                  Separator(),
                  ActionItem("退出 LarkSpindle", Action::kQuit),
              }),
      Submenu("编辑", {RoleItem("撤销", "undo"), RoleItem("重做", "redo"), Separator(), RoleItem("剪切", "cut"),
                       RoleItem("拷贝", "copy"), RoleItem("粘贴", "paste"), RoleItem("全选", "selectAll")}),
      Submenu("窗口", {RoleItem("最小化", "minimise"), RoleItem("缩放", "zoom")}),
  };
  return menu;
}

std::string_view ApplicationMenuReason(Action action) { return RowOf(action).reason; }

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
