#pragma once

// The real larkspindle-desktop with a window: run inside xvfb-run and
// dbus-run-session (with a throw-away keyring of its own), and what a test
// reads of it: the X display, the status item's menu on the session bus.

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
#include "testing/x_screen.h"

namespace larkspindle::desktop::windowtest {

// What the wrapper learnt inside xvfb-run and dbus-run-session.
struct Face {
  std::string display, xauthority, bus;
  int pid = 0;
};

// The session gets an unlocked throw-away keyring of its own (in the test's
// HOME): the widget credential is kept there, and a keyring that had to be
// created would wait for a password prompt nobody answers.
// The daemon takes its name on the bus a moment after --unlock returns; a
// program that asked before would have another daemon started, which knows
// no unlocked keyring and opens a password prompt on the display.
constexpr const char* kFaceScript =
    R"(printf '%s' 'throw-away-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null; )"
    R"(i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus )"
    R"(org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true || [ $i -ge 500 ]; )"
    R"(do i=$((i+1)); sleep 0.01; done; )"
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

// The display the program's wrapper started.
class XScreen : public testing::XScreen {
 public:
  explicit XScreen(const Face& face) : testing::XScreen(face.display, face.xauthority) {}
};

// The wrappers a windowed program runs under (its PATH needs WindowTools()),
// on a screen of that size ("1600x1000").
inline std::vector<std::string> WindowWrap(const std::string& screen = "1600x1000") {
  std::vector<std::string> wrap = testing::XvfbRun();
  for (const std::string& arg :
       {std::string("-s"), "-screen 0 " + screen + "x24", std::string("dbus-run-session"), std::string("--"),
        std::string("sh"), std::string("-c"), std::string(kFaceScript), std::string("sh")}) {
    wrap.push_back(arg);
  }
  return wrap;
}

// The program with a window (--ui=window unless options say otherwise)
// inside WindowWrap(); the program itself gets SIGTERM when this goes.
class WindowedChild {
 public:
  WindowedChild(const testing::TempDir& home, childtest::ChildOptions options, const std::string& screen = "1600x1000")
      : home_(home) {
    options.wrap = WindowWrap(screen);
    options.tools = testing::WindowTools();
    if (options.args.empty()) options.args = {"--ui=window", "--ui-port=0"};
    child_ = std::make_unique<childtest::DesktopChild>(home, std::move(options));
  }
  // The program gets SIGTERM; the wrappers end with it (a wrapper killed
  // first would leave its display and bus behind).
  ~WindowedChild() {
    if (!face_) return;
    ::kill(face_->pid, SIGTERM);
    if (testing::WaitUntil([&] { return child_->proc_->Finished(); }, std::chrono::seconds(20))) return;
    // One that does not end (a start-up waiting for a keyring prompt) is killed.
    ::kill(face_->pid, SIGKILL);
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
