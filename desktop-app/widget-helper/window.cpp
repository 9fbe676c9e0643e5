/*
 * Shows the service status in a small always-on-top GTK window with two faces: a ball whose ring
 * colour gives the state, and a panel of text rows, toggled by a click and moved by a drag.
 * RunWindow builds the Widget, then runs a Poller whose thread asks the StatusClient every
 * interval, writes each changed answer to out and queues outcomes onto the main loop with
 * g_idle_add. There Apply calls Show to update the ring and rows, or quits the loop with an exit
 * code after a refusal or two failures in a row. The ball's dropped place is saved and restored
 * across starts.
 */
#include "desktop-app/widget-helper/window.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop-app/widget-helper/helper.h"
#include "desktop-app/widget-helper/position.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::widgethelper {

namespace {

// The ball's side in pixels; OnBallDraw draws on a 64-unit square scaled to the drawing area.
constexpr int kBallSize = 64;
// The panel's minimum width; Relayout widens it when the labels ask for more.
constexpr int kPanelWidth = 300;
constexpr double kPanelRadius = 16;

struct Rgb {
  double r, g, b;
};

// The ring's colour: what the service says, at a glance.
enum class Tone { kWaiting, kGood, kAttention, kDown };

// Maps each tone to a fixed colour; kWaiting and any value outside the listed cases get the last
// one.
Rgb ToneColour(Tone tone) {
  switch (tone) {
    case Tone::kGood:
      return {0x1a / 255.0, 0x8f / 255.0, 0x4e / 255.0};
    case Tone::kAttention:
      return {0xd9 / 255.0, 0x8a / 255.0, 0x06 / 255.0};
    case Tone::kDown:
      return {0xd0 / 255.0, 0x31 / 255.0, 0x2d / 255.0};
    case Tone::kWaiting:
      break;
  }
  return {0x64 / 255.0, 0x6d / 255.0, 0x7a / 255.0};
}

// Colours of the two themes: the window, its edge, the text and the
// secondary text.
struct Palette {
  Rgb window, edge;
  const char* text;
  const char* secondary;
};
// Window and edge colours are fractions in 0..1 for cairo; the text colours are CSS strings put
// into ApplyTheme's stylesheet.
constexpr Palette kDark = {{0x1b / 255.0, 0x22 / 255.0, 0x30 / 255.0}, {0x3d / 255.0, 0x47 / 255.0, 0x57 / 255.0},
                           "#e6edf3", "#a8b3c2"};
constexpr Palette kLight = {{1, 1, 1}, {0xc8 / 255.0, 0xcf / 255.0, 0xd8 / 255.0}, "#1f2328", "#4d5661"};

// Everything the window shows; lives on the main loop only.
struct Widget {
  // The helper's output stream, written by OnShowMainWindow on the main loop and by the poller
  // thread.
  std::FILE* out = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* ball = nullptr;   // the collapsed face
  GtkWidget* panel = nullptr;  // the expanded face
  GtkWidget* title = nullptr;
  // The status rows under the title; Show hides rows 1 to 3 while no answer is held.
  GtkWidget* rows[4] = {};
  GtkCssProvider* css = nullptr;
  // Which face shows; flipped by a click in OnRelease and read by Relayout, Show and the drawing.
  bool expanded = false;
  bool dark = false;
  // Set by Show and read by OnBallDraw when the ball is redrawn.
  Tone tone = Tone::kWaiting;

  // Where the ball sits (the panel opens from there and may be moved to fit).
  std::string position_path;
  // The anchor for both faces; only a drag changes it, so collapsing after the panel was pushed to
  // fit returns the ball to the same spot.
  Position ball_at;

  // A press that becomes a drag once it moves past the threshold.
  bool pressed = false;
  bool dragging = false;
  double press_x = 0, press_y = 0;
  // press_x and press_y are root coordinates of the press, start_x and start_y the window's
  // position then, so a drag moves the window by the pointer's offset.
  int start_x = 0, start_y = 0;

  // Returned by RunWindow; set by Poller::Apply just before it quits the main loop.
  int exit_code = 0;
};

// ---- The look -------------------------------------------------------------

double Luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

// The desktop's colour scheme from the settings portal: 1 dark, 2 light,
// 0 no preference; -1 when there is no portal to ask.
int PortalColorScheme() {
  // No session bus means no portal, so the caller falls back to the GTK settings.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return -1;
  // Waits at most 500 ms, and NO_AUTO_START keeps the call from launching a portal that is not
  // running; the reply must be one variant.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return -1;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Older portals wrap the value once more.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  int scheme = -1;
  // Any type other than uint32 leaves -1, the same as no portal.
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = static_cast<int>(g_variant_get_uint32(value));
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return scheme;
}

// Dark when the desktop prefers it (the settings portal), else when the GTK
// theme is a dark one (asked for, named so, or drawn so).
bool PrefersDark(GtkWidget* window) {
  // Only an explicit 1 or 2 decides; 0 (no preference) and -1 go on to the GTK checks.
  const int scheme = PortalColorScheme();
  if (scheme == 1) return true;
  if (scheme == 2) return false;
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name, nullptr);
  // The name is lowered first, so "dark" in any case counts.
  const bool named_dark = name && base::Contains(base::ToLowerAscii(name), "dark");
  g_free(name);
  if (prefer || named_dark) return true;
  GdkRGBA bg{};
  if (gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_bg_color", &bg)) {
    // A theme neither asking for nor named dark still counts as dark when its background is dim:
    // luminance below 0.4 on the 0..1 scale.
    return Luminance(bg) < 0.4;
  }
  return false;
}

// Runs again on each theme or portal change; the provider was added for the whole screen in Build,
// so reloading its data restyles every label, and the queued draw repaints the background from the
// new palette.
void ApplyTheme(Widget& w) {
  w.dark = PrefersDark(w.window);
  const Palette& p = w.dark ? kDark : kLight;
  const std::string css = std::string("label { color: ") + p.text + "; } label.secondary { color: " + p.secondary +
                          "; } label.title { font-weight: bold; }";
  gtk_css_provider_load_from_data(w.css, css.c_str(), -1, nullptr);
  gtk_widget_queue_draw(w.window);
}

// Connected to both GTK settings notifications in Build.
void OnThemeChanged(GObject*, GParamSpec*, gpointer data) { ApplyTheme(*static_cast<Widget*>(data)); }

// Called for every portal SettingChanged signal; only the appearance color-scheme key picks the
// theme again, and the value itself is skipped by passing nullptr for it.
void OnPortalSetting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     gpointer data) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, nullptr);
  if (ns && key && std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    ApplyTheme(*static_cast<Widget*>(data));
  }
}

// The window's outline: a circle, or the panel's rounded rectangle.
void Outline(cairo_t* cr, int width, int height, bool expanded) {
  if (!expanded) {
    // The radius is one pixel short of half the side, so the 1.5 px edge stroke stays inside the
    // window.
    cairo_arc(cr, width / 2.0, height / 2.0, std::min(width, height) / 2.0 - 1, 0, 2 * M_PI);
    return;
  }
  const double r = kPanelRadius, w = width, h = height;
  // Four quarter arcs at the corners, clockwise from the top right, joined by the straight lines
  // cairo adds between them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Without a compositor the corners cannot be see-through: the window itself
// takes the outline's shape (for the eye and for the pointer).
void ShapeWindow(Widget& w) {
  const int width = gtk_widget_get_allocated_width(w.window);
  const int height = gtk_widget_get_allocated_height(w.window);
  // A window not yet given a real size is left unshaped; the next size-allocate shapes it.
  if (width <= 1 || height <= 1) return;
  // A1 is one bit per pixel, so the filled outline becomes exactly the region's pixels.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  Outline(cr, width, height, w.expanded);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  // With a compositor the transparent corners already look right, so only the input shape is set;
  // either way pointer events in the corners go to what lies below.
  if (!gdk_screen_is_composited(gtk_widget_get_screen(w.window))) gtk_widget_shape_combine_region(w.window, region);
  gtk_widget_input_shape_combine_region(w.window, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

// Reshapes after every size change, since the outline depends on the allocated size.
void OnSizeAllocate(GtkWidget*, GdkRectangle*, gpointer data) { ShapeWindow(*static_cast<Widget*>(data)); }

gboolean OnWindowDraw(GtkWidget* window, cairo_t* cr, gpointer data) {
  const Widget& w = *static_cast<Widget*>(data);
  const Palette& p = w.dark ? kDark : kLight;
  // SOURCE with full transparency clears the whole window to alpha 0 first, so the corners outside
  // the outline stay see-through with the RGBA visual and a compositor.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  Outline(cr, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window), w.expanded);
  cairo_set_source_rgb(cr, p.window.r, p.window.g, p.window.b);
  // fill_preserve keeps the path, so the same outline is then stroked as the edge.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1.5);
  cairo_set_source_rgb(cr, p.edge.r, p.edge.g, p.edge.b);
  cairo_stroke(cr);
  return FALSE;  // the children draw on top
}

// The ball: a ring in the state's colour around the spindle.
gboolean OnBallDraw(GtkWidget* area, cairo_t* cr, gpointer data) {
  const Widget& w = *static_cast<Widget*>(data);
  // The smaller side sets the scale, so the drawing stays round in a non-square area.
  const double size = std::min(gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
  const Rgb c = ToneColour(w.tone);
  // From here on in 64-unit coordinates: a ring of radius 24 with a 5-unit line, then a
  // lens-shaped spindle 30 units tall tilted 35 degrees about the centre.
  cairo_scale(cr, size / 64.0, size / 64.0);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_set_line_width(cr, 5);
  cairo_arc(cr, 32, 32, 24, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_translate(cr, 32, 32);
  cairo_rotate(cr, 35 * M_PI / 180);
  cairo_move_to(cr, 0, -15);
  cairo_curve_to(cr, 8, -8, 8, 8, 0, 15);
  cairo_curve_to(cr, -8, 8, -8, -8, 0, -15);
  cairo_close_path(cr);
  cairo_fill(cr);
  // TRUE ends the draw signal here.
  return TRUE;
}

// ---- What it shows --------------------------------------------------------

std::string Localised(const std::string& rfc3339) {
  // A time that does not parse is shown as the service sent it.
  auto t = base::ParseRFC3339(rfc3339);
  if (t.err) return rfc3339;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t.value);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[32];
  // The format gives 16 characters, within the 32-byte buffer, in the local time zone.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

void SetRow(GtkWidget* label, const std::string& text) { gtk_label_set_text(GTK_LABEL(label), text.c_str()); }

void Relayout(Widget& w);

// The state as the ball's ring and the panel's lines show it.
void Show(Widget& w, const Poll* poll, bool unreachable) {
  // No answer: rows 1 to 3 are hidden, and unreachable tells a failed poll (down tone) from the
  // first connect (waiting tone).
  if (poll == nullptr) {
    w.tone = unreachable ? Tone::kDown : Tone::kWaiting;
    gtk_label_set_text(GTK_LABEL(w.title), unreachable ? "LarkSpindle · 本机服务未响应" : "LarkSpindle · 正在连接…");
    SetRow(w.rows[0], unreachable ? "本机服务没有应答，LarkSpindle 会重新连接。" : "正在读取本机服务的状态。");
    for (int i = 1; i < 4; ++i) gtk_widget_set_visible(w.rows[i], FALSE);
  } else {
    // An answer makes every row visible again; the ring takes the good tone when a watch is paired
    // and the attention tone otherwise.
    for (GtkWidget* row : w.rows) gtk_widget_set_visible(row, TRUE);
    const WidgetStatus& s = poll->state;
    w.tone = s.paired ? Tone::kGood : Tone::kAttention;
    gtk_label_set_text(GTK_LABEL(w.title), "LarkSpindle · 本机服务运行中");
    SetRow(w.rows[0], "本机服务：" + (s.service.listen.empty() ? std::string("运行中") : s.service.listen) +
                          (s.service.started_at.empty() ? "" : "（" + Localised(s.service.started_at) + " 启动）"));
    if (s.paired) {
      const std::string name = s.watch.device_name.empty() ? "已配对的手表" : s.watch.device_name;
      SetRow(w.rows[1], "手表：" + name +
                            (s.watch.paired_at.empty() ? "" : "（" + Localised(s.watch.paired_at) + " 配对）"));
    } else {
      SetRow(w.rows[1], "手表：尚未配对");
    }
    // auth_detected wins over home_detected, giving three texts for this row.
    SetRow(w.rows[2], std::string("Codex：") + (s.codex.auth_detected   ? "已登录"
                                               : s.codex.home_detected ? "已检测到，未登录"
                                                                       : "未检测到"));
    SetRow(w.rows[3], "访问地址：" + (s.service.public_base_url.empty() ? "—" : s.service.public_base_url) +
                          (s.service.version.empty() ? "" : " · 服务版本 " + s.service.version));
  }
  // The tooltip repeats the title, so the collapsed ball still tells the state on hover.
  gtk_widget_set_tooltip_text(w.window, gtk_label_get_text(GTK_LABEL(w.title)));
  // An open panel takes the size of what it now shows.
  if (w.expanded) Relayout(w);
  gtk_widget_queue_draw(w.window);
}

// ---- Where it is ----------------------------------------------------------

Area WorkAreaAt(GtkWidget* window, int x, int y) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // Falls back to the primary monitor, then the first one; only with no monitor at all does the
  // fixed 1920×1080 rectangle at 0,0 stand.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle r{0, 0, 1920, 1080};
  if (monitor) gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// Collapsed at the ball's place, or expanded from it, moved to fit the screen.
void Relayout(Widget& w) {
  int width = kBallSize, height = kBallSize;
  if (w.expanded) {
    gtk_widget_hide(w.ball);
    gtk_widget_show(w.panel);
    GtkRequisition natural{};
    // The panel's natural size after Show filled its labels; the height follows the wrapped text.
    gtk_widget_get_preferred_size(w.panel, nullptr, &natural);
    width = std::max(kPanelWidth, natural.width);
    height = natural.height;
  } else {
    gtk_widget_hide(w.panel);
    gtk_widget_show(w.ball);
  }
  // The work area is the one under the ball's corner, so the panel opens on the ball's monitor;
  // ball_at itself is left unchanged.
  const Position at = Place(w.ball_at, width, height, WorkAreaAt(w.window, w.ball_at.x, w.ball_at.y));
  gtk_widget_set_size_request(w.window, width, height);
  gtk_window_resize(GTK_WINDOW(w.window), width, height);
  gtk_window_move(GTK_WINDOW(w.window), at.x, at.y);
  // Reshaping at once keeps the shape in step with the new size; size-allocate reshapes again once
  // GTK applies it.
  ShapeWindow(w);
  gtk_widget_queue_draw(w.window);
}

// ---- Pointer --------------------------------------------------------------

gboolean OnPress(GtkWidget* window, GdkEventButton* ev, gpointer data) {
  auto& w = *static_cast<Widget*>(data);
  // Only a single primary-button press counts; double and triple clicks arrive as other event
  // types and are passed on.
  if (ev->button != GDK_BUTTON_PRIMARY || ev->type != GDK_BUTTON_PRESS) return FALSE;
  w.pressed = true;
  w.dragging = false;
  w.press_x = ev->x_root;
  w.press_y = ev->y_root;
  // Root coordinates and the window's own position are taken together, so later motion does not
  // depend on where in the window the press was.
  gtk_window_get_position(GTK_WINDOW(window), &w.start_x, &w.start_y);
  return TRUE;
}

gboolean OnMotion(GtkWidget* window, GdkEventMotion* ev, gpointer data) {
  auto& w = *static_cast<Widget*>(data);
  if (!w.pressed) return FALSE;
  const int dx = static_cast<int>(ev->x_root - w.press_x), dy = static_cast<int>(ev->y_root - w.press_y);
  // Until the pointer passes GTK's drag threshold the press may still be a click; once dragging,
  // every move follows the pointer.
  if (!w.dragging && !gtk_drag_check_threshold(window, 0, 0, dx, dy)) return TRUE;
  w.dragging = true;
  gtk_window_move(GTK_WINDOW(window), w.start_x + dx, w.start_y + dy);
  return TRUE;
}

gboolean OnRelease(GtkWidget* window, GdkEventButton* ev, gpointer data) {
  auto& w = *static_cast<Widget*>(data);
  // A release with no press recorded here is passed on.
  if (ev->button != GDK_BUTTON_PRIMARY || !w.pressed) return FALSE;
  w.pressed = false;
  if (w.dragging) {
    w.dragging = false;
    const int dx = static_cast<int>(ev->x_root - w.press_x), dy = static_cast<int>(ev->y_root - w.press_y);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // The ball goes where the user put it (wholly on the screen), and stays there.
    const Position dropped{w.start_x + dx, w.start_y + dy};
    // Example: dropping a 64×64 ball at 1350,760 on a 1366×768 work area puts it at 1302,704, and
    // that clamped spot is what is saved.
    const Position at = Place(dropped, width, height, WorkAreaAt(window, dropped.x, dropped.y));
    w.ball_at = at;
    gtk_window_move(GTK_WINDOW(window), at.x, at.y);
    (void)SavePosition(w.position_path, w.ball_at);
    return TRUE;
  }
  // A release without a drag is a click: it toggles between the ball and the panel.
  w.expanded = !w.expanded;
  Relayout(w);
  return TRUE;
}

void OnShowMainWindow(GtkButton*, gpointer data) {
  auto& w = *static_cast<Widget*>(data);
  // Goes out on the same stream as the status lines, for whatever reads the helper's output.
  std::fprintf(w.out, "%s\n", kShowWindowLine);
  std::fflush(w.out);
}

// ---- Building it ----------------------------------------------------------

GtkWidget* Label(const char* css_class) {
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // The 34-character limit with wrapping bounds how wide the labels can ask the panel to be.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 34);
  if (css_class) gtk_style_context_add_class(gtk_widget_get_style_context(label), css_class);
  return label;
}

void Build(Widget& w) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, kWindowTitle);
  // An undecorated, kept-above, sticky utility window that takes no focus, stays off the taskbar
  // and pager, and cannot be resized by the user.
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_stick(win);
  // App-paintable lets OnWindowDraw paint the background itself; the RGBA visual, when the screen
  // has one, is what lets the cleared corners be transparent.
  gtk_widget_set_app_paintable(w.window, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
    gtk_widget_set_visual(w.window, rgba);
  }
  // The window takes the pointer events itself; OnPress, OnMotion and OnRelease are connected to
  // it below.
  gtk_widget_add_events(w.window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);

  w.css = gtk_css_provider_new();
  // One provider for the whole screen at application priority; ApplyTheme only replaces its data.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(w.window), GTK_STYLE_PROVIDER(w.css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // The box holds both faces one above the other, with one of them shown at a time.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w.ball = gtk_drawing_area_new();
  gtk_widget_set_size_request(w.ball, kBallSize, kBallSize);
  g_signal_connect(w.ball, "draw", G_CALLBACK(OnBallDraw), &w);
  gtk_box_pack_start(GTK_BOX(box), w.ball, FALSE, FALSE, 0);

  w.panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(w.panel), 16);
  w.title = Label("title");
  gtk_box_pack_start(GTK_BOX(w.panel), w.title, FALSE, FALSE, 0);
  for (GtkWidget*& row : w.rows) {
    row = Label("secondary");
    gtk_box_pack_start(GTK_BOX(w.panel), row, FALSE, FALSE, 0);
  }
  GtkWidget* show = gtk_button_new_with_label("显示主窗口");
  gtk_widget_set_margin_top(show, 6);
  g_signal_connect(show, "clicked", G_CALLBACK(OnShowMainWindow), &w);
  gtk_box_pack_start(GTK_BOX(w.panel), show, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w.panel, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);

  g_signal_connect(w.window, "draw", G_CALLBACK(OnWindowDraw), &w);
  g_signal_connect(w.window, "size-allocate", G_CALLBACK(OnSizeAllocate), &w);
  g_signal_connect(w.window, "button-press-event", G_CALLBACK(OnPress), &w);
  g_signal_connect(w.window, "motion-notify-event", G_CALLBACK(OnMotion), &w);
  g_signal_connect(w.window, "button-release-event", G_CALLBACK(OnRelease), &w);
  // Returning TRUE from delete-event keeps the window when a close is asked for.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(gtk_true), nullptr);  // only the desktop ends it
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(OnThemeChanged), &w);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(OnThemeChanged), &w);
  // Without a session bus, theme changes come only from the GTK settings.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                       "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, OnPortalSetting, &w, nullptr);
    g_object_unref(bus);
  }

  // The theme comes first, the panel is hidden after show_all so the ball face shows, the labels
  // are filled, and the place is found and applied before the window is mapped.
  ApplyTheme(w);
  gtk_widget_show_all(box);
  gtk_widget_hide(w.panel);
  Show(w, nullptr, false);
  w.position_path = PositionPath();
  const std::optional<Position> saved = LoadPosition(w.position_path);
  // A saved place is clamped into the work area of the monitor under it, or of a fallback monitor
  // when none is there; without one, the ball goes to the top right of the monitor at 0,0.
  w.ball_at = Place(saved, kBallSize, kBallSize, saved ? WorkAreaAt(w.window, saved->x, saved->y) : WorkAreaAt(w.window, 0, 0));
  Relayout(w);
  gtk_widget_show(w.window);
}

// ---- The polls ------------------------------------------------------------

// Asks the endpoint every interval on a thread of its own and hands each
// outcome to the main loop, until told to stop.
class Poller {
 public:
  // The thread starts in the constructor, so the client and the widget must outlive the Poller;
  // RunWindow keeps both for its whole scope.
  Poller(const StatusClient& client, std::chrono::milliseconds interval, Widget* widget)
      : client_(client), interval_(interval), widget_(widget) {
    thread_ = std::thread([this] { Loop(); });
  }
  // Setting stop_ under the lock and notifying wakes a waiting Loop at once; join can still wait
  // for an Ask already in progress.
  ~Poller() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  // One poll's result, owned by the idle callback it is queued with.
  struct Outcome {
    Widget* widget;
    Poll poll;
    // The failure count after this poll, so Apply can tell the first failure from the final one.
    int failures;
  };

  static gboolean Apply(gpointer data) {
    // Taking ownership first frees the Outcome on every return path.
    std::unique_ptr<Outcome> o(static_cast<Outcome*>(data));
    if (gtk_main_level() == 0) return G_SOURCE_REMOVE;  // the window has ended
    Widget& w = *o->widget;
    if (o->poll.outcome == Poll::Outcome::kRefused) {
      std::fprintf(stderr, "larkspindle-widget: the service refused the credential\n");
      w.exit_code = kExitRefused;
      // Quitting lets RunWindow return; Loop has already returned after queuing this outcome.
      gtk_main_quit();
    } else if (o->poll.outcome == Poll::Outcome::kAnswered) {
      Show(w, &o->poll, false);
    } else if (o->failures >= 2) {
      // One failure is let pass, so that a restart of the service is not the end.
      std::fprintf(stderr, "larkspindle-widget: widget endpoint unreachable\n");
      w.exit_code = kExitUnreachable;
      gtk_main_quit();
    } else {
      Show(w, nullptr, true);
    }
    return G_SOURCE_REMOVE;
  }

  void Loop() {
    std::string last;
    // Whether the window shows the answer in last: the same answer again
    // changes nothing on screen, and an idle widget draws nothing.
    bool showing_last = false;
    int failures = 0;
    while (true) {
      Poll poll = client_.Ask();
      // Any outcome but a failure, a refusal included, resets the count; two failures in a row
      // make the poll final.
      failures = poll.outcome == Poll::Outcome::kFailed ? failures + 1 : 0;
      const bool answered = poll.outcome == Poll::Outcome::kAnswered;
      // An answer equal to the one on screen is not queued, so an unchanged status costs the main
      // loop nothing.
      const bool same = answered && showing_last && poll.line == last;
      // Output changes only when the line differs from the last one written: after a failure the
      // same answer is queued again to repaint the window, but not written again.
      if (answered && poll.line != last) {
        std::fprintf(widget_->out, "%s\n", poll.line.c_str());
        std::fflush(widget_->out);
        last = poll.line;
      }
      showing_last = answered;
      const bool final = poll.outcome == Poll::Outcome::kRefused || failures >= 2;
      // Final outcomes are never same, so they are always queued and Apply can end the main loop;
      // Apply deletes the Outcome.
      if (!same) g_idle_add(Apply, new Outcome{widget_, std::move(poll), failures});
      std::unique_lock lock(mu_);
      // A final outcome returns without waiting; otherwise the wait ends early only when the
      // destructor sets stop_.
      if (final || cv_.wait_for(lock, interval_, [&] { return stop_; })) return;
    }
  }

  const StatusClient& client_;
  const std::chrono::milliseconds interval_;
  Widget* const widget_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Read in the wait's predicate under mu_.
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int RunWindow(const StatusClient& client, std::chrono::milliseconds interval, std::FILE* out, std::FILE* err) {
  (void)err;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Both display variables missing or empty means no window; Run then polls headless.
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return kNoWindow;
  // gtk_init_check returns false instead of exiting when a display is named but cannot be opened.
  if (!gtk_init_check(nullptr, nullptr)) return kNoWindow;
  Widget w;
  w.out = out;
  Build(w);
  // Written after the window is built and before the Poller starts, so it comes ahead of every
  // status line.
  std::fprintf(out, "%s\n", kFaceWindowLine);
  std::fflush(out);
  {
    // Leaving this scope destroys the Poller after gtk_main returns, joining its thread, so
    // nothing is queued while the loop below drains.
    Poller poller(client, interval, &w);
    gtk_main();
  }
  // Outcomes still queued would find the widget gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The code set by Apply; it stays 0 if the main loop ended any other way.
  return w.exit_code;
}

}  // namespace larkspindle::widgethelper
