/*
 * Keeps the status item's install and refresh state under one mutex and builds a fresh menu from a
 * snapshot of it on each call. Install must come first: Refresh does nothing until then, and only
 * Refresh sets refreshed_. So until the first refresh after install, Current shows the checking
 * icon and "检查中" rows. After that, the backend flags choose the icon, and each flag sets its
 * group's row text and which of its two switch items is turned on.
 */
#include "desktop-app/internal/menu/status_menu.h"

#include <string>

namespace larkspindle::menu {

namespace {

// Status rows are plain labels, so they are built disabled and carry no action.
Item Row(std::string title) {
  Item item;
  item.title = std::move(title);
  item.enabled = false;
  return item;
}

// One group: its row, then its start and stop items.
void AddGroup(std::vector<Item>& items, const std::string& label, bool refreshed, bool on, std::string start_title,
              Action start, std::string stop_title, Action stop) {
  // For example, refreshed with on false gives "<label>：未启动". Before any refresh the text is "检查中"
  // whatever on holds.
  items.push_back(Row(label + "：" + (!refreshed ? "检查中" : on ? "运行中" : "未启动")));
  // After a refresh exactly one of the pair gets true: start when stopped, stop when running.
  // Before a refresh both do.
  items.push_back(SwitchItem(std::move(start_title), start, !refreshed || !on));
  items.push_back(SwitchItem(std::move(stop_title), stop, !refreshed || on));
}

}  // namespace

bool StatusMenu::Install() {
  std::lock_guard lock(mu_);
  if (installed_) return false;
  installed_ = true;
  return true;
}

bool StatusMenu::Refresh(const StatusFlags& flags) {
  std::lock_guard lock(mu_);
  if (!installed_) return false;
  // Marks the checking phase over, even when the flags equal the defaults.
  refreshed_ = true;
  flags_ = flags;
  return true;
}

bool StatusMenu::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

Menu StatusMenu::Current() const {
  bool refreshed;
  StatusFlags flags;
  {
    std::lock_guard lock(mu_);
    refreshed = refreshed_;
    flags = flags_;
  }
  Menu menu;
  menu.title = "LarkSpindle";
  // Running takes precedence over failed: running and failed both true give the running icon.
  menu.icon = !refreshed                ? kStatusIconChecking
              : flags.backend_running   ? kStatusIconRunning
              : flags.backend_failed    ? kStatusIconError
                                        : kStatusIconStopped;
  auto& items = menu.items;
  items.push_back(ActionItem("显示 LarkSpindle", Action::kShow));
  items.push_back(Separator());
  AddGroup(items, "本机服务", refreshed, flags.backend_running, "启动本机服务", Action::kStartBackend, "停止本机服务",
           Action::kStopBackend);
  items.push_back(Separator());
  AddGroup(items, "开发环境", refreshed, flags.developer_running, "启动开发环境", Action::kStartDeveloper,
           "停止开发环境", Action::kStopDeveloper);
  items.push_back(Separator());
  AddGroup(items, "开发隧道", refreshed, flags.developer_tunnel_up, "启动开发隧道", Action::kStartDeveloperTunnel,
           "停止开发隧道", Action::kStopDeveloperTunnel);
  items.push_back(Separator());
  items.push_back(ActionItem("退出 LarkSpindle", Action::kQuit));
  return menu;
}

}  // namespace larkspindle::menu
