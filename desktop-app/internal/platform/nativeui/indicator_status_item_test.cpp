#include "desktop-app/internal/platform/nativeui/indicator_status_item.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop-app/internal/menu/status_menu.h"
#include "desktop-app/internal/platform/nativeui/main_loop.h"
#include "testing/own_session.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::nativeui {
namespace {

// Under a display and a session bus of the test's own.
std::vector<std::string> WithBus(std::vector<std::string> wrap) {
  wrap.insert(wrap.end(), {"dbus-run-session", "--"});
  return wrap;
}

constexpr const char* kInside = "LS_NATIVEUI_UNDER_XVFB";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/larkspindle_desktop";

// Runs this test again inside xvfb-run and dbus-run-session, once per icon
// case (one process holds one item), with a HOME of its own: the toolkit
// keeps caches and settings there. True when this is a run inside.
bool Inside() {
  if (std::getenv(kInside)) return true;
  for (const char* icon : {"broken", "drawn"}) {
    SCOPED_TRACE(icon);
    (void)testing::InOwnSession(WithBus(testing::XvfbRun()), {{kInside, icon}});
  }
  return false;
}

// A property of the status item as a host reads it: over a connection of
// its own, from another thread, while this thread runs the main loop.
std::string ItemProperty(const std::string& name) {
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!shared) return "";
  const std::string owner = g_dbus_connection_get_unique_name(shared);
  g_object_unref(shared);
  std::string out;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, nullptr)
                                   : nullptr;
    g_free(address);
    if (bus) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, owner.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    done = true;
  });
  while (!done) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reader.join();
  return out;
}

// Lets the main loop run until cond holds (or a few seconds pass).
bool Pump(const std::function<bool()>& cond) {
  return testing::WaitUntil([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return cond();
  });
}

TEST(IndicatorStatusItem, ShowsTheStateIconOrElseLS) {
  if (!Inside()) return;
  ASSERT_TRUE(MainLoop::Init());
  testing::TempDir runtime;
  const bool broken = std::string(std::getenv(kInside)) == "broken";
  // Broken: the icons cannot be written (the runtime directory is a file).
  if (broken) runtime.WriteFile("file", "x");
  ::setenv("XDG_RUNTIME_DIR", broken ? runtime.Join("file").c_str() : runtime.path().c_str(), 1);
  menu::StatusMenu model;
  model.Install();

  auto item = std::make_shared<IndicatorStatusItem>();
  item->Install(model.Current(), [](menu::Action) {}, [] {});
  ASSERT_TRUE(Pump([] { return !ItemProperty("Id").empty(); }));
  EXPECT_EQ(ItemProperty("Id"), "larkspindle-desktop");
  EXPECT_EQ(ItemProperty("Title"), "LarkSpindle");
  if (broken) {
    EXPECT_EQ(ItemProperty("XAyatanaLabel"), "LS");
    EXPECT_EQ(ItemProperty("IconName"), "");
    return;
  }
  EXPECT_EQ(ItemProperty("XAyatanaLabel"), "");
  EXPECT_EQ(ItemProperty("IconName"), "larkspindle-status-symbolic") << "until the first refresh";
  EXPECT_EQ(ItemProperty("IconThemePath"), runtime.path() + "/larkspindle-desktop");
  // Each refresh shows the service's state.
  model.Refresh({.backend_running = true});
  item->Update(model.Current());
  EXPECT_TRUE(Pump([] { return ItemProperty("IconName") == "larkspindle-status-running"; }));
  model.Refresh({.backend_failed = true});
  item->Update(model.Current());
  EXPECT_TRUE(Pump([] { return ItemProperty("IconName") == "larkspindle-status-error"; }));
}

// A panel of either kind takes the item: nothing is said then.
TEST(IndicatorStatusItem, ASystemTrayOrAStatusNotifierHostCountsAsAHost) {
  if (!testing::InOwnSession(WithBus(testing::XvfbRun()))) return;
  ASSERT_TRUE(MainLoop::Init());
  EXPECT_EQ(WhyNoStatusHost(), "没有状态栏图标宿主（StatusNotifier 或系统托盘）");

  // An XEmbed tray: the owner of the screen's system tray selection.
  GtkWidget* tray = gtk_invisible_new();
  gtk_widget_realize(tray);
  ASSERT_TRUE(gtk_selection_owner_set(tray, gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE), GDK_CURRENT_TIME));
  EXPECT_EQ(WhyNoStatusHost(), "");
  gtk_selection_owner_set(nullptr, gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE), GDK_CURRENT_TIME);
  gtk_widget_destroy(tray);
  EXPECT_TRUE(Pump([] { return !WhyNoStatusHost().empty(); }));

  // A StatusNotifier host's watcher on the session bus.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_EQ(WhyNoStatusHost(), "");
  g_object_unref(bus);
}

}  // namespace
}  // namespace larkspindle::nativeui
