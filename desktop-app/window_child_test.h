#pragma once

// The real larkspindle-desktop with a window: run inside xvfb-run and
// dbus-run-session (with a throw-away keyring of its own), and what a test
// reads of it: the X display, the status item's menu on the session bus.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include "desktop-app/desktop_child_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/own_session.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Status
#undef Bool

namespace larkspindle::desktop::windowtest {

// What the wrapper learnt inside xvfb-run and dbus-run-session.
struct Face {
  std::string display, xauthority, bus;
  int pid = 0;
};

// The session gets an unlocked throw-away keyring of its own (in the test's
// HOME): the widget credential is kept there, and a keyring that had to be
// created would wait for a password prompt nobody answers.
constexpr const char* kFaceScript =
    R"(printf '%s' 'throw-away-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null; )"
    R"(printf '%s\n' "$DISPLAY" "$XAUTHORITY" "$DBUS_SESSION_BUS_ADDRESS" "$$" > "$HOME/face.tmp" && )"
    R"(mv "$HOME/face.tmp" "$HOME/face"; exec "$@")";

inline std::optional<Face> ReadFace(const testing::TempDir& home) {
  auto text = base::ReadFile(home.Join("face"));
  if (text.err) return std::nullopt;
  auto lines = base::Split(text.value, "\n");
  if (lines.size() < 4) return std::nullopt;
  return Face{lines[0], lines[1], lines[2], std::atoi(lines[3].c_str())};
}

// One dbusmenu item as the status item exports it.
struct MenuRow {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

class StatusMenuClient {
 public:
  explicit StatusMenuClient(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~StatusMenuClient() {
    if (bus_) g_object_unref(bus_);
  }
  bool connected() const { return bus_ != nullptr; }

  // Finds the bus name that exports the status item's menu.
  bool Find() {
    GVariant* names = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr);
    if (!names) return false;
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(it, "&s", &name)) {
      if (name[0] != ':') continue;
      owner_ = name;
      if (!Layout().empty()) break;
      owner_.clear();
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return !owner_.empty();
  }

  std::vector<MenuRow> Layout() {
    std::vector<MenuRow> rows;
    GVariant* reply = Call(owner_.c_str(), kPath, kIface, "GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                                                      g_variant_new_strv(nullptr, 0)));
    if (!reply) return rows;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuRow row;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) row.separator = std::string(s) == "separator";
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) row.enabled = enabled;
      rows.push_back(row);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return rows;
  }

  // What a host does as it opens the menu.
  void AboutToShow() {
    if (GVariant* r = Call(owner_.c_str(), kPath, kIface, "AboutToShow", g_variant_new("(i)", 0))) g_variant_unref(r);
  }

  bool Click(const std::string& label) {
    for (const auto& row : Layout()) {
      if (row.label != label) continue;
      GVariant* r = Call(owner_.c_str(), kPath, kIface, "Event",
                         g_variant_new("(isvu)", row.id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return r != nullptr;
    }
    return false;
  }

  std::string Row(const std::string& prefix) {
    for (const auto& row : Layout()) {
      if (base::HasPrefix(row.label, prefix)) return row.label;
    }
    return "";
  }

 private:
  static constexpr const char* kPath = "/org/ayatana/NotificationItem/larkspindle_desktop/Menu";
  static constexpr const char* kIface = "com.canonical.dbusmenu";

  GVariant* Call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
    if (!bus_) return nullptr;
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  std::string owner_;
};

// The program's top-level window on the X display, found by its title.
class XScreen {
 public:
  explicit XScreen(const Face& face) {
    setenv("XAUTHORITY", face.xauthority.c_str(), 1);
    display_ = XOpenDisplay(face.display.c_str());
  }
  ~XScreen() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  ::Window Find(const char* title) {
    ::Window root_ret, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_ret, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (std::string(name) == title) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool Viewable(::Window w) {
    XWindowAttributes attrs{};
    return XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
  }

  // As a window manager's close button does.
  void Close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &ev);
    XFlush(display_);
  }

  // The whole screen as a PNG; the number of distinct colours below the
  // menu bar (up to 64).
  int Screenshot(const std::string& path) {
    ::Window root = DefaultRootWindow(display_);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, root, &attrs);
    XImage* image = XGetImage(display_, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return 0;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::vector<unsigned long> colours;
    for (int y = 0; y < attrs.height; ++y) {
      for (int x = 0; x < attrs.width; ++x) {
        const unsigned long px = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = (px >> 16) & 0xff;
        out[1] = (px >> 8) & 0xff;
        out[2] = px & 0xff;
        if (y > 60 && colours.size() < 64 && std::find(colours.begin(), colours.end(), px) == colours.end()) colours.push_back(px);
      }
    }
    XDestroyImage(image);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return static_cast<int>(colours.size());
  }

 private:
  Display* display_ = nullptr;
};

// The wrappers a windowed program runs under (its PATH needs WindowTools()).
inline std::vector<std::string> WindowWrap() {
  std::vector<std::string> wrap = testing::XvfbRun();
  for (const char* arg : {"-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", "sh", "-c", kFaceScript, "sh"}) {
    wrap.push_back(arg);
  }
  return wrap;
}

// The program with a window (--ui=window unless options say otherwise)
// inside WindowWrap(); the program itself gets SIGTERM when this goes.
class WindowedChild {
 public:
  WindowedChild(const testing::TempDir& home, childtest::ChildOptions options) : home_(home) {
    options.wrap = WindowWrap();
    options.tools = testing::WindowTools();
    if (options.args.empty()) options.args = {"--ui=window", "--ui-port=0"};
    child_ = std::make_unique<childtest::DesktopChild>(home, std::move(options));
  }
  // The program gets SIGTERM; the wrappers end with it (a wrapper killed
  // first would leave its display and bus behind).
  ~WindowedChild() {
    if (!face_) return;
    ::kill(face_->pid, SIGTERM);
    testing::WaitUntil([&] { return child_->proc_->Finished(); }, std::chrono::seconds(20));
  }
  WindowedChild(const WindowedChild&) = delete;
  WindowedChild& operator=(const WindowedChild&) = delete;

  // What the wrapper wrote once it is there; none when the program ended first.
  const std::optional<Face>& WaitFace() {
    testing::WaitUntil([&] { return (face_ = ReadFace(home_)).has_value() || child_->proc_->Finished(); },
                       std::chrono::seconds(30));
    return face_;
  }
  childtest::DesktopChild& child() { return *child_; }

 private:
  const testing::TempDir& home_;
  std::unique_ptr<childtest::DesktopChild> child_;
  std::optional<Face> face_;
};

}  // namespace larkspindle::desktop::windowtest
