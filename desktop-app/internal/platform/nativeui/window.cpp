#include "desktop-app/internal/platform/nativeui/window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "desktop-app/internal/platform/nativeui/main_loop.h"
#include "desktop-app/internal/platform/nativeui/web_view.h"
#include "internal/base/paths.h"

// Last: Xlib's macros would clash with the names above.
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool

namespace larkspindle::nativeui {

// Lives on the main loop only.
struct Window::Native {
  Options options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accels = nullptr;
  GtkCssProvider* background = nullptr;  // the window's own colour, under the view
  // The menu bar's items in the model's order, depth first; separators and
  // submenus included, so that an update walks the model alongside.
  std::vector<GtkWidget*> menu_items;
};

namespace {

constexpr const char* kAppIconName = "larkspindle-desktop";

// The application icon beside the program, as the install tree and build/
// lay it out.
std::string AppIconFile() {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return "";
  return base::JoinPath({base::DirName(std::string(self, static_cast<size_t>(len))), "..", "share", "icons", "hicolor",
                         "256x256", "apps", std::string(kAppIconName) + ".png"});
}

struct ItemHandle {
  Window::Native* native;
  menu::Item item;
};

void ToggleMaximised(GtkWidget* window) {
  if (gtk_window_is_maximized(GTK_WINDOW(window))) {
    gtk_window_unmaximize(GTK_WINDOW(window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
  }
}

// The zoom steps of the view menu.
constexpr double kZoomLevels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};

double NextZoom(double current, const std::string& role) {
  if (role == "zoomReset") return 1.0;
  if (role == "zoomIn") {
    for (double level : kZoomLevels) {
      if (level > current + 0.001) return level;
    }
    return kZoomLevels[std::size(kZoomLevels) - 1];
  }
  for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it) {
    if (*it < current - 0.001) return *it;
  }
  return kZoomLevels[0];
}

// The application's icon: the icon theme's by name (the install rules put
// it there); else the program's default icon list, which GTK gives the
// dialog by itself; else the icon file beside the program.
void ShowAbout(Window::Native& n) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(dialog, "LarkSpindle");
  gtk_about_dialog_set_version(dialog, n.options.version.c_str());
  gtk_about_dialog_set_comments(dialog, "LarkSpindle 手表应用的桌面伴侣：本机服务、手表安装与远程访问。");
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppIconName)) {
    gtk_about_dialog_set_logo_icon_name(dialog, kAppIconName);
  } else if (GList* defaults = gtk_window_get_default_icon_list(); defaults != nullptr) {
    g_list_free(defaults);
  } else if (GdkPixbuf* logo = gdk_pixbuf_new_from_file(AppIconFile().c_str(), nullptr)) {
    gtk_about_dialog_set_logo(dialog, logo);
    g_object_unref(logo);
  }
  gtk_window_set_title(GTK_WINDOW(about), "关于 LarkSpindle");
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(n.window));
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

void RunRole(Window::Native& n, const std::string& role) {
  struct Edit {
    const char* role;
    const char* command;
  } static constexpr kEdits[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (const auto& e : kEdits) {
    if (role == e.role) {
      webkit_web_view_execute_editing_command(n.view, e.command);
      return;
    }
  }
  if (role == "minimise") {
    gtk_window_iconify(GTK_WINDOW(n.window));
  } else if (role == "maximise") {
    ToggleMaximised(n.window);
  } else if (role == "close") {
    // As the window manager's close button: the window's own rule applies.
    gtk_window_close(GTK_WINDOW(n.window));
  } else if (role == "zoomIn" || role == "zoomOut" || role == "zoomReset") {
    webkit_web_view_set_zoom_level(n.view, NextZoom(webkit_web_view_get_zoom_level(n.view), role));
  } else if (role == "about") {
    ShowAbout(n);
  }
}

void OnMenuItem(GtkMenuItem*, gpointer data) {
  auto* h = static_cast<ItemHandle*>(data);
  if (!h->item.role.empty()) {
    RunRole(*h->native, h->item.role);
    return;
  }
  const auto action = menu::ParseAction(h->item.action);
  if (action && h->native->options.on_action) h->native->options.on_action(*action);
}

void FreeHandle(gpointer data, GClosure*) { delete static_cast<ItemHandle*>(data); }

void OnSubmenuShow(GtkWidget*, gpointer data) {
  auto* n = static_cast<Window::Native*>(data);
  if (n->options.on_menu_opened) n->options.on_menu_opened();
}

// Other keys that do the same as an item's shortcut.
std::vector<std::pair<guint, GdkModifierType>> ExtraKeys(const std::string& role) {
  if (role == "zoomIn") return {{GDK_KEY_equal, GDK_CONTROL_MASK}, {GDK_KEY_KP_Add, GDK_CONTROL_MASK}};
  if (role == "zoomOut") return {{GDK_KEY_KP_Subtract, GDK_CONTROL_MASK}};
  if (role == "zoomReset") return {{GDK_KEY_KP_0, GDK_CONTROL_MASK}};
  return {};
}

void AddShortcut(Window::Native& n, GtkWidget* w, const menu::Item& item) {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
  if (key == 0) return;
  // The item shows its key; the view handles the edit keys itself.
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
  if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  if (menu::IsEditRole(item.role)) return;
  gtk_widget_add_accelerator(w, "activate", n.accels, key, mods, GTK_ACCEL_VISIBLE);
  for (const auto& [extra, extra_mods] : ExtraKeys(item.role)) {
    gtk_widget_add_accelerator(w, "activate", n.accels, extra, extra_mods, GtkAccelFlags(0));
  }
}

GtkWidget* BuildMenu(Window::Native& n, const std::vector<menu::Item>& items) {
  GtkWidget* shell = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(shell), n.accels);
  g_signal_connect(shell, "show", G_CALLBACK(OnSubmenuShow), &n);
  for (const auto& item : items) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
    n.menu_items.push_back(w);
    if (!item.items.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), BuildMenu(n, item.items));
    } else if (!item.separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.accelerator.empty()) AddShortcut(n, w, item);
      g_signal_connect_data(w, "activate", G_CALLBACK(OnMenuItem), new ItemHandle{&n, item}, FreeHandle,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  return shell;
}

// Walks model and the menu bar's items alongside (the same shape: the menu
// bar was built from an earlier copy of the model).
void ApplyMenu(Window::Native& n, const std::vector<menu::Item>& items, size_t& at) {
  for (const auto& item : items) {
    if (at >= n.menu_items.size()) return;
    GtkWidget* w = n.menu_items[at++];
    if (!item.items.empty()) {
      ApplyMenu(n, item.items, at);
    } else if (!item.separator) {
      gtk_widget_set_sensitive(w, item.enabled);
    }
  }
}

void OnActiveChanged(GObject* window, GParamSpec*, gpointer data) {
  auto* n = static_cast<Window::Native*>(data);
  if (n->options.on_focus_changed) n->options.on_focus_changed(gtk_window_is_active(GTK_WINDOW(window)));
}

// The page's colour under the view and in the window itself, opaque, so that
// nothing of the toolkit's own (white) background shows before the page draws.
void PaintBackground(Window::Native& n, const shell::Colour& c) {
  const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
  webkit_web_view_set_background_color(n.view, &rgba);
  // The menu bar takes the theme too, its text readable on it.
  const bool dark = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b < 128;
  const char* text = dark ? "#e6edf3" : "#1f2328";
  char css[320];
  std::snprintf(css, sizeof css,
                "window.larkspindle-main, window.larkspindle-main menubar { background-color: #%02x%02x%02x; }"
                " window.larkspindle-main menubar > menuitem { color: %s; }",
                c.r & 0xff, c.g & 0xff, c.b & 0xff, text);
  gtk_css_provider_load_from_data(n.background, css, -1, nullptr);
}

// The work area of the monitor the window opens on (the primary one).
GdkRectangle WorkArea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

gboolean OnDelete(GtkWidget* window, GdkEvent*, gpointer data) {
  const auto* n = static_cast<const Window::Native*>(data);
  // Closing hides: the program and its children keep running; unless the
  // program says otherwise, and then quits on its own.
  if (!n->options.close_hides || n->options.close_hides()) gtk_widget_hide(window);
  return TRUE;
}

}  // namespace

std::shared_ptr<Window> Window::New(Options options) {
  auto n = std::make_shared<Native>();
  n->options = std::move(options);
  const shell::WindowOptions& o = n->options.window;

  n->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(n->window), o.title.c_str());
  // As large as asked for, but no larger than the screen's work area: the
  // window of a small laptop keeps its bottom (and its menu bar) on screen.
  const GdkRectangle area = WorkArea();
  auto fit = [](int wanted, int room) { return room > 0 ? std::min(wanted, room) : wanted; };
  gtk_window_set_default_size(GTK_WINDOW(n->window), fit(o.width, area.width), fit(o.height, area.height));
  GdkGeometry geometry{};
  geometry.min_width = fit(o.min_width, area.width);
  geometry.min_height = fit(o.min_height, area.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(n->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_style_context_add_class(gtk_widget_get_style_context(n->window), "larkspindle-main");
  n->background = gtk_css_provider_new();
  // For the screen (scoped by the class): a widget's own provider would not
  // reach its menu bar.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(n->window), GTK_STYLE_PROVIDER(n->background),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (o.hide_on_close || n->options.close_hides) {
    g_signal_connect(n->window, "delete-event", G_CALLBACK(OnDelete), n.get());
  }
  g_signal_connect(n->window, "notify::is-active", G_CALLBACK(OnActiveChanged), n.get());

  n->view = NewWebView(n->options.data_dir, n->options.cache_dir, o.background);
  PaintBackground(*n, o.background);

  n->accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(n->window), n->accels);
  GtkWidget* menubar = gtk_menu_bar_new();
  for (const auto& top : n->options.menu.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(top.title.c_str());
    n->menu_items.push_back(w);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), BuildMenu(*n, top.items));
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), w);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(n->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(n->window), box);
  if (n->options.start_hidden) {
    gtk_widget_show_all(box);
  } else {
    gtk_widget_show_all(n->window);
  }
  return std::shared_ptr<Window>(new Window(std::move(n)));
}

void Window::Load(const std::string& url) {
  MainLoop::Post([n = native_, url] { webkit_web_view_load_uri(n->view, url.c_str()); });
}

void Window::Present() { PresentFor(""); }

void Window::PresentFor(const std::string& startup_id) {
  MainLoop::Post([n = native_, startup_id] {
    GtkWindow* w = GTK_WINDOW(n->window);
    gtk_widget_show(n->window);
    gtk_window_deiconify(w);
    if (!startup_id.empty()) {
      // The launcher's own timestamp lets the window take the focus.
      gtk_window_set_startup_id(w, startup_id.c_str());
      gtk_window_present(w);
      return;
    }
    // Without one, the server's time now: a window manager that prevents
    // focus stealing would otherwise only mark the window as wanting attention.
    GdkWindow* g = gtk_widget_get_window(n->window);
    if (g && GDK_IS_X11_WINDOW(g)) {
      gtk_window_present_with_time(w, gdk_x11_get_server_time(g));
    } else {
      gtk_window_present(w);
    }
  });
}

void Window::UpdateMenu(const menu::Menu& model) {
  MainLoop::Post([n = native_, model] {
    size_t at = 0;
    for (const auto& top : model.items) {
      if (at >= n->menu_items.size()) return;
      ++at;
      ApplyMenu(*n, top.items, at);
    }
  });
}

void Window::SetBackground(const shell::Colour& colour) {
  MainLoop::Post([n = native_, colour] { PaintBackground(*n, colour); });
}

void Window::ToggleMaximise() {
  MainLoop::Post([n = native_] { ToggleMaximised(n->window); });
}

}  // namespace larkspindle::nativeui
