#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"

namespace larkspindle::menu {

// What an item of ours does when chosen; the native forms and the page's
// menu calls name it by its action text ("show:", "startBackend:" ...).
enum class Action {
  kShow,
  kStartBackend,
  kStopBackend,
  kStartDeveloper,
  kStopDeveloper,
  kStartDeveloperTunnel,
  kStopDeveloperTunnel,
  kQuit,
};

std::string_view ActionName(Action action);
std::optional<Action> ParseAction(std::string_view name);

// One entry of a menu: a separator, a text item with one of our actions, a
// standard item the native form carries out itself (role: "about", "undo",
// "redo", "cut", "copy", "paste", "selectAll", "minimise", "maximise",
// "close", "zoomIn", "zoomOut", "zoomReset"), a row that only shows text
// (neither), or a submenu (items).
struct Item {
  std::string title;
  std::string action;
  std::string role;
  bool enabled = true;
  bool separator = false;
  std::vector<Item> items;
  // Its keyboard shortcut in GTK's accelerator form ("<Control>q"), shown
  // beside it; empty when it has none. The edit roles' shortcuts belong to
  // the web view, which handles them itself.
  std::string accelerator;

  bool operator==(const Item&) const = default;
};

struct Menu {
  std::string title;
  std::vector<Item> items;
  // The icon name a status item shows for it; empty for the application menu.
  std::string icon;

  bool operator==(const Menu&) const = default;
};

constexpr auto JsonFields(const Item*) {
  using R = Item;
  using base::Field;
  return base::Record<R>("menu.Item", Field("title", &R::title, base::Empty::kOmit),
                         Field("action", &R::action, base::Empty::kOmit), Field("role", &R::role, base::Empty::kOmit),
                         Field("enabled", &R::enabled), Field("separator", &R::separator, base::Empty::kOmit),
                         Field("items", &R::items, base::Empty::kOmit),
                         Field("accelerator", &R::accelerator, base::Empty::kOmit));
}

constexpr auto JsonFields(const Menu*) {
  using R = Menu;
  using base::Field;
  return base::Record<R>("menu.Menu", Field("title", &R::title), Field("items", &R::items),
                         Field("icon", &R::icon, base::Empty::kOmit));
}

Item Separator();
Item ActionItem(std::string title, Action action);
// An action item that is enabled only when enabled is.
Item SwitchItem(std::string title, Action action, bool enabled);

struct StatusFlags;

// The application menu as a Linux menu bar has it: "控制" (show, start and
// stop, quit), "编辑", "视图" (zoom), "窗口" and "帮助" (about), each a
// submenu of the top level. With flags, each start and stop item of
// "控制" is enabled only when it can be done now; without, all are.
Menu ApplicationMenu();
Menu ApplicationMenu(const StatusFlags& flags);
// The edit roles: the web view handles their shortcuts itself.
bool IsEditRole(std::string_view role);

// The reason the application menu's item gives the page after its action,
// empty for the items that give none (show, quit).
std::string_view ApplicationMenuReason(Action action);
// The same for the status item's menu ("status-item-backend-started" ...).
std::string_view StatusMenuReason(Action action);

}  // namespace larkspindle::menu
