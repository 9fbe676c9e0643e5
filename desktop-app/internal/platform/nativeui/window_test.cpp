/*
 * Runs the real window under a display and a session bus of its own, and drives its menu bar
 * through GTK's accelerator groups. The test finds the window among the toplevels by title and
 * checks the shortcut each item shows. It fires shortcuts and checks their effect on actions, zoom
 * and visibility. SetBackground and UpdateMenu only post to the main loop, so their effects are
 * polled through Pump.
 */
#include "desktop-app/internal/platform/nativeui/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-app/internal/menu/model.h"
#include "desktop-app/internal/menu/status_menu.h"
#include "desktop-app/internal/platform/nativeui/main_loop.h"
#include "testing/own_session.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::nativeui {
namespace {

// Under a display and a session bus of the test's own.
std::vector<std::string> WithBus(std::vector<std::string> wrap) {
  // Appended after the display wrapper, so that the wrapper starts a fresh session bus, which in
  // turn runs the test.
  wrap.insert(wrap.end(), {"dbus-run-session", "--"});
  return wrap;
}

bool Pump(const std::function<bool()>& cond) {
  return testing::WaitUntil([&] {
    // Drains every pending event without blocking, then tests cond; WaitUntil repeats this, and
    // its result says whether cond became true.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return cond();
  });
}

// The program's window as GTK holds it: found among the toplevels by title.
GtkWidget* Toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const gchar* title = gtk_window_get_title(GTK_WINDOW(l->data));
    // The last window whose title matches wins; only the list is freed, not the windows in it.
    if (title && std::string(title) == "LarkSpindle") found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Every menu item of the menu bar below w, depth first, by label.
void Collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  // An item is recorded before its submenu, which gives depth-first order. A submenu is not a
  // container child of its item, so it is followed explicitly.
  if (GTK_IS_MENU_ITEM(w)) {
    out.push_back(w);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) Collect(sub, out);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l; l = l->next) Collect(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

GtkWidget* ItemByLabel(GtkWidget* window, const std::string& label) {
  std::vector<GtkWidget*> items;
  Collect(window, items);
  for (GtkWidget* item : items) {
    // Separators have no label and are skipped by the null check.
    const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (text && label == text) return item;
  }
  return nullptr;
}

// The shortcut the item's label shows, in GTK's form ("<Primary>q").
std::string ShownKey(GtkWidget* item) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_ACCEL_LABEL(label)) return "";
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
  // Key 0 means the label carries no shortcut.
  if (key == 0) return "";
  gchar* name = gtk_accelerator_name(key, mods);
  std::string out = name;
  g_free(name);
  return out;
}

TEST(NativeWindow, TheMenuBarShowsItsShortcutsRunsThemAndFollowsTheState) {
  // The body goes on only when InOwnSession returns true; otherwise the test returns at once.
  if (!testing::InOwnSession(WithBus(testing::XvfbRun()))) return;
  ASSERT_TRUE(MainLoop::Init());
  testing::TempDir data;
  std::vector<menu::Action> ran;
  Window::Options o;
  o.window.title = "LarkSpindle";
  o.window.width = 1000;
  o.window.height = 700;
  o.menu = menu::ApplicationMenu(menu::StatusFlags{});
  o.on_action = [&ran](menu::Action a) { ran.push_back(a); };
  o.data_dir = data.Join("webview");
  auto window = Window::New(std::move(o));
  GtkWidget* w = Toplevel();
  ASSERT_NE(w, nullptr);

  struct Shortcut {
    const char* label;
    const char* key;
  } shortcuts[] = {{"退出 LarkSpindle", "<Primary>q"}, {"关闭窗口", "<Primary>w"}, {"放大", "<Primary>plus"},
                   {"缩小", "<Primary>minus"},          {"实际大小", "<Primary>0"}, {"复制", "<Primary>c"},
                   {"全选", "<Primary>a"}};
  for (const auto& s : shortcuts) {
    GtkWidget* item = ItemByLabel(w, s.label);
    ASSERT_NE(item, nullptr) << s.label;
    EXPECT_EQ(ShownKey(item), s.key) << s.label;
  }

  // Ctrl+Q reaches our quit; Ctrl+= zooms as Ctrl++ does; Ctrl+W closes.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w), GDK_KEY_q, GDK_CONTROL_MASK));
  // The quit shortcut reaches the program only through on_action, which records it in ran.
  Pump([&] { return !ran.empty(); });
  EXPECT_EQ(ran, std::vector<menu::Action>{menu::Action::kQuit});
  WebKitWebView* view = nullptr;
  {
    GList* all = nullptr;
    // The web view is found by a depth-first walk of the widget tree, starting at the window.
    std::vector<GtkWidget*> stack{w};
    while (!stack.empty() && !view) {
      GtkWidget* c = stack.back();
      stack.pop_back();
      if (WEBKIT_IS_WEB_VIEW(c)) view = WEBKIT_WEB_VIEW(c);
      if (GTK_IS_CONTAINER(c)) {
        all = gtk_container_get_children(GTK_CONTAINER(c));
        for (GList* l = all; l; l = l->next) stack.push_back(GTK_WIDGET(l->data));
        g_list_free(all);
      }
    }
  }
  ASSERT_NE(view, nullptr);
  // Ctrl+= is one of the extra zoom-in keys, and from 1.0 the next step is 1.1; Ctrl+0 then resets
  // the zoom to 1.0.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w), GDK_KEY_equal, GDK_CONTROL_MASK));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.1);
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w), GDK_KEY_0, GDK_CONTROL_MASK));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0);

  // The colour under the page follows the page's theme, opaque.
  window->SetBackground({0xf4, 0xf7, 0xfb, 255});
  GdkRGBA under{};
  EXPECT_TRUE(Pump([&] {
    // The colour change is posted to the main loop, so the test polls until red reaches the light
    // colour's 0xf4 (about 0.96).
    webkit_web_view_get_background_color(view, &under);
    return under.red > 0.9;
  }));
  EXPECT_DOUBLE_EQ(under.alpha, 1.0);

  // The start and stop items follow the state the program hands over.
  GtkWidget* start = ItemByLabel(w, "启动本机服务");
  GtkWidget* stop = ItemByLabel(w, "停止本机服务");
  EXPECT_TRUE(gtk_widget_get_sensitive(start));
  EXPECT_FALSE(gtk_widget_get_sensitive(stop));
  // The menu update is posted as well; the two items' sensitivity swaps only once Pump lets it
  // run.
  window->UpdateMenu(menu::ApplicationMenu(menu::StatusFlags{.backend_running = true}));
  EXPECT_TRUE(Pump([&] { return !gtk_widget_get_sensitive(start) && gtk_widget_get_sensitive(stop); }));

  // No "缩放" that does nothing: the window menu's items are Linux's.
  EXPECT_EQ(ItemByLabel(w, "缩放"), nullptr);
  EXPECT_NE(ItemByLabel(w, "最大化或还原"), nullptr);
  ASSERT_TRUE(gtk_widget_get_visible(w));
  // Ctrl+W runs the close role through gtk_window_close, and the test then waits for the window to
  // become invisible.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w), GDK_KEY_w, GDK_CONTROL_MASK));
  EXPECT_TRUE(Pump([&] { return !gtk_widget_get_visible(w); }));
}

}  // namespace
}  // namespace larkspindle::nativeui
