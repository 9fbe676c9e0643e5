/*
 * Builds an AppIndicator with a GTK menu from the menu model and keeps both in a Native record
 * shared by the item and each posted task. Install and Update only post work to MainLoop, so every
 * GTK and indicator call runs on the loop in posting order, and Update does nothing until
 * Install's task has run. Clicks reach the activate callback through a per-item handle. The menu's
 * show signal and the exported menu's about-to-show signal reach the opened callback. A few
 * seconds after install, WhyNoStatusHost is asked whether any panel can show the item.
 */
#include "desktop-app/internal/platform/nativeui/indicator_status_item.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "desktop-app/internal/menu/status_menu.h"
#include "desktop-app/internal/platform/nativeui/main_loop.h"
#include "desktop-app/internal/platform/nativeui/status_icon.h"

// Last: Xlib's macros would clash with the names above.
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool

namespace larkspindle::nativeui {

namespace {
constexpr const char* kIndicatorId = "larkspindle-desktop";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// How long a panel may take to pick the item up before we say that none did.
constexpr guint kHostGraceSeconds = 4;

// Waits up to 2000 ms; an error or timeout leaves reply null and counts as no owner.
bool HasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
  }
  return has;
}

// An XEmbed system tray on the display: the indicator falls back to it when
// no StatusNotifier host is on the bus.
bool HasXEmbedTray() {
  GdkDisplay* display = gdk_display_get_default();
  // Only an X11 display can carry the tray selection, so Wayland or no display answers false.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // The selection is per screen, e.g. screen 0 gives _NET_SYSTEM_TRAY_S0; any owner of it is a
  // tray.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
}

// Says, a little after the install, when nothing can show the item.
gboolean CheckForHost(gpointer) {
  if (std::string why = WhyNoStatusHost(); !why.empty()) {
    std::fprintf(stderr, "LarkSpindle: 状态栏图标无法显示: %s\n", why.c_str());
  }
  // Removing the source makes this check run only once.
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string WhyNoStatusHost() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // With no session bus the watcher counts as absent, and error keeps the reason used below.
  const bool watcher = bus && HasOwner(bus, kWatcherName);
  if (bus) g_object_unref(bus);
  std::string why;
  if (!watcher && !HasXEmbedTray()) {
    // When the bus was reachable the reason is the no-host message; otherwise it is the bus
    // error's text.
    why = bus ? "没有状态栏图标宿主（StatusNotifier 或系统托盘）" : std::string(error ? error->message : "no session bus");
  }
  if (error) g_error_free(error);
  return why;
}

// Lives on the main loop only.
struct IndicatorStatusItem::Native {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> items;  // one per model item, separators included
  // The action string of each model item, at the same index as its widget in items.
  std::vector<std::string> actions;
  ActivateFunc activate;
  OpenedFunc opened;
  bool icons = false;  // the icons were written
};

namespace {

// User data of one item's activate signal; the connection's destroy notify deletes it.
struct ItemHandle {
  IndicatorStatusItem::Native* native;
  size_t index;
};

void OnItemActivate(GtkMenuItem*, gpointer data) {
  auto* h = static_cast<ItemHandle*>(data);
  // Parsed at click time; an action that does not parse, or no activate callback, makes the click
  // do nothing.
  const auto action = menu::ParseAction(h->native->actions[h->index]);
  if (action && h->native->activate) h->native->activate(*action);
}

void OnMenuOpened(gpointer data) {
  auto* native = static_cast<IndicatorStatusItem::Native*>(data);
  if (native->opened) native->opened();
}

void OnMenuShow(GtkWidget*, gpointer data) { OnMenuOpened(data); }

gboolean OnAboutToShow(GObject*, gpointer data) {
  OnMenuOpened(data);
  return FALSE;
}

}  // namespace

// The record is shared so that posted tasks holding a copy keep it alive even if the item goes
// first.
IndicatorStatusItem::IndicatorStatusItem() : native_(std::make_shared<Native>()) {}

IndicatorStatusItem::~IndicatorStatusItem() = default;

void IndicatorStatusItem::Install(const menu::Menu& model, ActivateFunc activate, OpenedFunc opened) {
  MainLoop::Post([native = native_, model, activate = std::move(activate), opened = std::move(opened)] {
    // A second Install is ignored once an indicator exists.
    if (native->indicator) return;
    native->activate = activate;
    native->opened = opened;

    const std::string dir = StatusIconDir();
    // A truthy Error means failure, so icons is true only when every icon file was written.
    native->icons = !WriteStatusIcons(dir);
    // Before the first refresh the model may carry no icon, so the checking icon is shown.
    const std::string icon = model.icon.empty() ? menu::kStatusIconChecking : model.icon;
    // With the icons on disk, names are looked up in dir; without them the indicator gets no icon
    // name, only the label set below.
    native->indicator =
        native->icons ? app_indicator_new_with_path(kIndicatorId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                    dir.c_str())
                      : app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(native->indicator, "LarkSpindle");
    if (!native->icons) app_indicator_set_label(native->indicator, kStatusIconFallbackLabel, kStatusIconFallbackLabel);

    native->menu = gtk_menu_new();
    // Separators get a widget too, so index i matches the model in both items and actions, and
    // Update can pair them by position.
    for (size_t i = 0; i < model.items.size(); ++i) {
      const menu::Item& item = model.items[i];
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      native->items.push_back(w);
      native->actions.push_back(item.action);
      if (!item.action.empty()) {
        g_signal_connect_data(w, "activate", G_CALLBACK(OnItemActivate), new ItemHandle{native.get(), i},
                              [](gpointer d, GClosure*) { delete static_cast<ItemHandle*>(d); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(native->menu), w);
    }
    gtk_widget_show_all(native->menu);
    g_signal_connect(native->menu, "show", G_CALLBACK(OnMenuShow), native.get());
    app_indicator_set_menu(native->indicator, GTK_MENU(native->menu));
    app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_ACTIVE);

    // A host asks before it shows the exported menu.
    GObject* server = nullptr;
    // g_object_get hands back references to the server and root node, released below.
    g_object_get(native->indicator, "dbus-menu-server", &server, nullptr);
    if (server) {
      GObject* root = nullptr;
      g_object_get(server, "root-node", &root, nullptr);
      if (root) {
        g_signal_connect(root, "about-to-show", G_CALLBACK(OnAboutToShow), native.get());
        g_object_unref(root);
      }
      g_object_unref(server);
    }
    // Gives a panel kHostGraceSeconds to register the item before it reports that no host exists.
    g_timeout_add_seconds(kHostGraceSeconds, CheckForHost, nullptr);
  });
}

void IndicatorStatusItem::Update(const menu::Menu& model) {
  MainLoop::Post([native = native_, model] {
    if (!native->indicator) return;
    // Without written icons the label stays and no icon name is set; an empty model icon keeps the
    // current icon.
    if (native->icons && !model.icon.empty()) {
      app_indicator_set_icon_full(native->indicator, model.icon.c_str(), "LarkSpindle");
    }
    // Items are paired by position up to the shorter list, so extra model items get no widgets,
    // and separators are left unchanged.
    for (size_t i = 0; i < model.items.size() && i < native->items.size(); ++i) {
      const menu::Item& item = model.items[i];
      if (item.separator) continue;
      gtk_menu_item_set_label(GTK_MENU_ITEM(native->items[i]), item.title.c_str());
      gtk_widget_set_sensitive(native->items[i], item.enabled);
    }
  });
}

}  // namespace larkspindle::nativeui
