#include "desktop-app/internal/platform/nativeui/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop-app/internal/platform/nativeui/main_loop.h"
#include "internal/base/paths.h"

namespace larkspindle::nativeui {

// Lives on the main loop only.
struct Window::Native {
  Options options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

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
  } else if (role == "zoom") {
    ToggleMaximised(n.window);
  } else if (role == "about") {
    gtk_show_about_dialog(GTK_WINDOW(n.window), "program-name", "LarkSpindle", "version",
                          n.options.version.c_str(), "title", "关于 LarkSpindle", nullptr);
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

GtkWidget* BuildMenu(Window::Native& n, const std::vector<menu::Item>& items) {
  GtkWidget* shell = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
    if (!item.items.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), BuildMenu(n, item.items));
    } else if (!item.separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect_data(w, "activate", G_CALLBACK(OnMenuItem), new ItemHandle{&n, item}, FreeHandle,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  return shell;
}

// Past the limit WebKit drops its caches and collects garbage; it looks
// every few seconds. The page idles well below the limit once collected.
WebKitMemoryPressureSettings* MemoryPressure() {
  constexpr guint kLimitMiB = 64;
  constexpr gdouble kPollSeconds = 2;
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, kLimitMiB);
  webkit_memory_pressure_settings_set_poll_interval(s, kPollSeconds);
  return s;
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
  gtk_window_set_default_size(GTK_WINDOW(n->window), o.width, o.height);
  GdkGeometry geometry{};
  geometry.min_width = o.min_width;
  geometry.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(n->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (o.hide_on_close || n->options.close_hides) {
    g_signal_connect(n->window, "delete-event", G_CALLBACK(OnDelete), n.get());
  }

  // The view shows one page of our own that stays small: WebKit's caches and
  // its compositing cost more memory than they save work here.
  WebKitMemoryPressureSettings* pressure = MemoryPressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", n->options.data_dir.c_str(), "base-cache-directory",
      (n->options.cache_dir.empty() ? base::JoinPath({n->options.data_dir, "cache"}) : n->options.cache_dir).c_str(),
      nullptr);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  n->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(n->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA background{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
                           o.background.a / 255.0};
  webkit_web_view_set_background_color(n->view, &background);

  GtkWidget* menubar = gtk_menu_bar_new();
  for (const auto& top : n->options.menu.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(top.title.c_str());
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

void Window::Present() {
  MainLoop::Post([n = native_] {
    gtk_widget_show(n->window);
    gtk_window_deiconify(GTK_WINDOW(n->window));
    gtk_window_present(GTK_WINDOW(n->window));
  });
}

void Window::ToggleMaximise() {
  MainLoop::Post([n = native_] { ToggleMaximised(n->window); });
}

}  // namespace larkspindle::nativeui
