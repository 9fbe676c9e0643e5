// The real larkspindle-desktop's menus: through the page's own menu calls
// without a window, and as a window with a menu bar and a status item under
// xvfb-run and dbus-run-session.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Status
#undef Bool

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using childtest::TraceLines;

bool Traced(const testing::TempDir& home, const std::string& step) {
  auto lines = TraceLines(home);
  return std::find(lines.begin(), lines.end(), step) != lines.end();
}

void AutomaticStartOff(const testing::TempDir& home) {
  home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false})");
}

// Events and replies as they come; replies by id.
struct PageReader {
  shell::testclient::Page& page;
  std::vector<std::string> events;

  base::Json Reply(int id) {
    while (true) {
      base::Json m = page.Receive();
      if (m.is_null()) return m;
      if (m.contains("event")) {
        events.push_back(m["event"].get<std::string>() + " " + m["payload"].dump());
        continue;
      }
      if (m.value("id", -1) == id) return m;
    }
  }
};

TEST(HeadlessMenus, ThePagesMenuCallsStartAndStopTheServiceWithTheirReasons) {
  testing::TempDir home;
  AutomaticStartOff(home);
  testing::Checkout checkout;
  DesktopChild p(home, {.args = {"--ui=none", "--ui-port=0"}, .dir = checkout.path()});
  ASSERT_FALSE(p.start_err_);
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
  const auto session = shell::testclient::Launch(port, url);
  shell::testclient::Page page;
  ASSERT_EQ(page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)), 101);
  page.PageLoaded();
  ASSERT_TRUE(testing::WaitUntil([&] { return Traced(home, "domReady: refresh status item"); }));
  PageReader in{page};

  page.Call(1, "ShellMenus");
  base::Json menus = in.Reply(1)["result"];
  ASSERT_TRUE(menus.is_object()) << menus.dump();
  EXPECT_EQ(menus["statusMenu"]["items"][2]["title"], "本机服务：未启动");
  EXPECT_EQ(menus["applicationMenu"]["items"][1]["title"], "控制");

  page.Call(2, "ShellMenuActivate", base::Json::array({"statusMenu", "startBackend:"}));
  EXPECT_EQ(in.Reply(2), base::Json::parse(R"({"id":2,"result":null})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ServiceChildren(p.proc_->pid()).size() == 1u; }));
  page.Call(3, "ShellMenus");
  menus = in.Reply(3)["result"];
  EXPECT_EQ(menus["statusMenu"]["items"][2]["title"], "本机服务：运行中");
  EXPECT_EQ(menus["statusMenu"]["items"][3]["enabled"], false);

  page.Call(4, "ShellMenuActivate", base::Json::array({"applicationMenu", "stopBackend:"}));
  EXPECT_EQ(in.Reply(4), base::Json::parse(R"({"id":4,"result":null})"));
  page.Call(5, "ShellMenuActivate", base::Json::array({"statusMenu", "stopBackend:"}));
  EXPECT_EQ(in.Reply(5), base::Json::parse(R"({"id":5,"error":"no enabled menu item: stopBackend:"})"));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ServiceChildren(p.proc_->pid()).empty(); }));
  EXPECT_EQ(in.events, (std::vector<std::string>{R"(desktop-state-changed "status-item-backend-started")",
                                                 R"(desktop-state-changed "backend-stopped")"}));

  // The menus are the shell's own calls, not bound methods: still checked.
  EXPECT_EQ(shell::testclient::Get(port, session.SocketPath()).status, 403);
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
}

// A stop from the menu holds: the page's health pass sends its starts and
// restarts as "automatic" requests every 15 s, and none of four passes (60 s
// of them) starts the service again; the page's own start does.
TEST(HeadlessMenus, AStopFromTheMenuHoldsAgainstThePagesHealthPasses) {
  testing::TempDir home;
  AutomaticStartOff(home);
  testing::Checkout checkout;
  DesktopChild p(home, {.args = {"--ui=none", "--ui-port=0"}, .dir = checkout.path()});
  ASSERT_FALSE(p.start_err_);
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
  const auto session = shell::testclient::Launch(port, url);
  shell::testclient::Page page;
  ASSERT_EQ(page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)), 101);
  page.PageLoaded();
  PageReader in{page};
  int id = 0;
  auto call = [&](const std::string& method, base::Json args = base::Json::array()) {
    page.Call(++id, method, std::move(args));
    return in.Reply(id);
  };
  const std::string service_port = std::to_string(testing::FreePort());
  const base::Json lan = {{"mode", "lan"}, {"selectedIP", "127.0.0.1"}, {"port", service_port}};
  base::Json automatic = lan;
  automatic["automatic"] = true;

  ASSERT_EQ(call("StartBackendWithRequest", base::Json::array({lan}))["result"]["running"], true);
  ASSERT_EQ(testing::ServiceChildren(p.proc_->pid()).size(), 1u);
  EXPECT_EQ(call("ShellMenuActivate", base::Json::array({"applicationMenu", "stopBackend:"})),
            base::Json::parse(R"({"id":2,"result":null})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ServiceChildren(p.proc_->pid()).empty(); }));
  base::Json snapshot = call("GetSnapshot")["result"];
  EXPECT_EQ(snapshot["backend"]["running"], false);
  EXPECT_EQ(snapshot["backend"]["stoppedByUser"], true) << snapshot["backend"].dump();

  for (int pass = 0; pass < 4; ++pass) {
    base::Json st = call("StartBackendWithRequest", base::Json::array({automatic}))["result"];
    EXPECT_EQ(st["running"], false) << st.dump();
    EXPECT_EQ(st["stoppedByUser"], true);
    st = call("RestartBackendWithRequest", base::Json::array({automatic}))["result"];
    EXPECT_EQ(st["running"], false) << st.dump();
    EXPECT_TRUE(testing::ServiceChildren(p.proc_->pid()).empty());
  }
  EXPECT_EQ(call("ShellMenus")["result"]["statusMenu"]["items"][2]["title"], "本机服务：未启动");

  base::Json st = call("StartBackendWithRequest", base::Json::array({lan}))["result"];
  EXPECT_EQ(st["running"], true) << st.dump();
  EXPECT_FALSE(st.contains("stoppedByUser"));
  EXPECT_EQ(testing::ServiceChildren(p.proc_->pid()).size(), 1u);

  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
}

TEST(Faces, AWindowThatCannotBeMadeFallsBackToTheBrowser) {
  testing::TempDir home;
  AutomaticStartOff(home);
  testing::ToolDir bin;  // the child's PATH
  bin.Add("xdg-open", "printf '%s\\n' \"$1\" >> \"$HOME/opened\"\n");
  DesktopChild p(home, {.args = {"--ui=window", "--ui-port=0"},
                        .env = {{"DISPLAY", ":987"},
                                {"WAYLAND_DISPLAY", ""},
                                {"GDK_BACKEND", "x11"},
                                {"XDG_RUNTIME_DIR", ""}},
                        .path = bin.path()});
  ASSERT_FALSE(p.start_err_);
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  // The browser is handed a launch page of ours that leads to the launch URL.
  const std::string opened = childtest::WaitOpenedURL(home);
  ASSERT_FALSE(opened.empty()) << p.ErrText();
  const std::string page = shell::testclient::LaunchPagePath(opened);
  ASSERT_FALSE(page.empty()) << opened;
  EXPECT_TRUE(shell::testclient::LaunchPageLeadsTo(base::ReadFile(page).value, url)) << base::ReadFile(page).value;
  // The line is read from the program's output on a thread of its own.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return p.ErrText().find("LarkSpindle: 无法打开窗口（显示器不可用），改用浏览器") != std::string::npos;
  })) << p.ErrText();
  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0);
}

// ---- The window -----------------------------------------------------------------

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

std::optional<Face> ReadFace(const testing::TempDir& home) {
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
    auto all = FindAll(title);
    return all.empty() ? 0 : all.front();
  }

  // Every top-level window with that title, bottom first.
  std::vector<::Window> FindAll(const char* title) {
    ::Window root_ret, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    std::vector<::Window> found;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_ret, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (std::string(name) == title) found.push_back(children[i]);
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The first top-level window with that title that is on screen; 0 when none is.
  ::Window FindViewable(const char* title) {
    for (::Window w : FindAll(title)) {
      if (Viewable(w)) return w;
    }
    return 0;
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

// The program in a window of its own, with a virtual display and a session
// bus of its own (kFaceScript).
childtest::ChildOptions InWindow(std::vector<std::string> args, std::string dir = "") {
  childtest::ChildOptions opts;
  opts.wrap = {"xvfb-run", "-a",   "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", "sh", "-c",
               kFaceScript, "sh"};
  opts.args = std::move(args);
  opts.dir = std::move(dir);
  opts.tools = testing::WindowTools();
  return opts;
}

// What the wrapper learnt, once the window has loaded the page (which runs
// page-loaded); none when either does not come in time.
std::optional<Face> WaitForThePage(const testing::TempDir& home, DesktopChild& p) {
  std::optional<Face> face;
  if (!testing::WaitUntil([&] { return (face = ReadFace(home)).has_value() || p.proc_->Finished(); },
                          std::chrono::seconds(30)) ||
      !face) {
    return std::nullopt;
  }
  if (!testing::WaitUntil([&] { return Traced(home, "domReady: refresh status item"); }, std::chrono::seconds(60))) {
    ::kill(face->pid, SIGTERM);
    return std::nullopt;
  }
  return face;
}

// Ends the wrapped program when a test stops early.
struct StopOnFailure {
  int pid;
  ~StopOnFailure() { ::kill(pid, SIGTERM); }
};

TEST(WindowProgram, OpensHidesOnCloseAndIsDrivenFromItsStatusItemUntilQuit) {
#ifdef __SANITIZE_ADDRESS__
  // Debian's libayatana-appindicator3 reads one entry past the icon theme's
  // search path array while it waits for a status host; AddressSanitizer's
  // allocator leaves nothing readable there, so the program it builds
  // crashes inside the library. The plain build runs this test.
  GTEST_SKIP() << "libayatana-appindicator3 reads past its icon search path under AddressSanitizer";
#endif
  testing::TempDir home;
  AutomaticStartOff(home);
  testing::Checkout checkout;
  DesktopChild p(home, InWindow({"--ui=window", "--ui-port=0"}, checkout.path()));
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  std::optional<Face> face = WaitForThePage(home, p);
  ASSERT_TRUE(face) << p.ErrText();
  StopOnFailure stop_on_failure{face->pid};
  auto x = std::make_unique<XScreen>(*face);
  XScreen& screen = *x;
  ASSERT_TRUE(screen.open());
  ::Window window = 0;
  ASSERT_TRUE(testing::WaitUntil([&] { return (window = screen.Find("LarkSpindle")) && screen.Viewable(window); }));
  const std::string shots = testing::BuildDir() + "/e2e-screenshots";
  ASSERT_FALSE(base::MkdirAll(shots, 0755));
  // The page has drawn once the window holds more than a few colours.
  EXPECT_TRUE(testing::WaitUntil([&] { return screen.Screenshot(shots + "/window.png") > 8; },
                                 std::chrono::seconds(30), std::chrono::milliseconds(500)));

  // The view keeps its website data under the configuration directory.
  EXPECT_TRUE(base::IsDir(home.Join(".config/larkspindle/webview")));

  // The status item's menu is on the session bus, with the rows and items in order.
  StatusMenuClient menu(face->bus);
  ASSERT_TRUE(menu.connected());
  ASSERT_TRUE(testing::WaitUntil([&] { return menu.Find(); }));
  std::vector<std::string> labels;
  for (const auto& row : menu.Layout()) labels.push_back(row.separator ? "---" : row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"显示 LarkSpindle", "---", "本机服务：未启动", "启动本机服务",
                                              "停止本机服务", "---", "开发环境：未启动", "启动开发环境",
                                              "停止开发环境", "---", "开发隧道：未启动", "启动开发隧道",
                                              "停止开发隧道", "---", "退出 LarkSpindle"}));

  // Its start item starts the service; the row follows.
  ASSERT_TRUE(menu.Click("启动本机服务"));
  ASSERT_TRUE(testing::WaitUntil([&] { return menu.Row("本机服务") == "本机服务：运行中"; }, std::chrono::seconds(20)));
  std::vector<testing::ChildProcess> services;
  ASSERT_TRUE(testing::WaitUntil([&] { return (services = testing::ServiceChildren(face->pid)).size() == 1; }));

  // Closing hides the window; the program and the service keep running.
  screen.Close(window);
  ASSERT_TRUE(testing::WaitUntil([&] { return !screen.Viewable(window); }));
  menu.AboutToShow();
  EXPECT_EQ(menu.Row("本机服务"), "本机服务：运行中");
  EXPECT_FALSE(p.proc_->Finished());
  EXPECT_EQ(testing::ServiceChildren(face->pid).size(), 1u);

  // "显示 LarkSpindle" brings it back.
  ASSERT_TRUE(menu.Click("显示 LarkSpindle"));
  EXPECT_TRUE(testing::WaitUntil([&] { return screen.Viewable(window); }));

  // Quit from the menu runs shut-down and exits 0 (and the display goes).
  x.reset();
  ASSERT_TRUE(menu.Click("退出 LarkSpindle"));
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0) << p.ErrText();
  auto lines = TraceLines(home);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown: cancel process context");
  EXPECT_TRUE(Traced(home, "shutdown: stop local service"));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(services[0].pid); }));
}

}  // namespace
}  // namespace larkspindle::desktop

namespace larkspindle::desktop {
namespace {

// Started as the login entry starts it (--hidden), the page loads with no
// window on screen; the status item shows it. With "关闭窗口后最小化到托盘"
// off, closing the window quits the program (shut-down runs, exit 0).
TEST(WindowProgram, StartedHiddenShownFromTheStatusItemAndClosingQuitsWithoutTheTray) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "libayatana-appindicator3 reads past its icon search path under AddressSanitizer";
#endif
  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false,"minimizeToTray":false})");
  DesktopChild p(home, InWindow({"--ui=window", "--hidden", "--ui-port=0"}));
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  // The page loads though no window is on screen.
  std::optional<Face> face = WaitForThePage(home, p);
  ASSERT_TRUE(face) << p.ErrText();
  StopOnFailure stop_on_failure{face->pid};
  auto x = std::make_unique<XScreen>(*face);
  ASSERT_TRUE(x->open());
  EXPECT_EQ(x->FindViewable("LarkSpindle"), 0u);

  StatusMenuClient menu(face->bus);
  ASSERT_TRUE(menu.connected());
  ASSERT_TRUE(testing::WaitUntil([&] { return menu.Find(); }));
  ASSERT_TRUE(menu.Click("显示 LarkSpindle"));
  ::Window window = 0;
  ASSERT_TRUE(testing::WaitUntil([&] { return (window = x->FindViewable("LarkSpindle")) != 0; }));

  x->Close(window);
  x.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return p.proc_->Finished(); }, std::chrono::seconds(30)))
      << "closing the window did not quit";
  EXPECT_FALSE(p.proc_->Wait());
  EXPECT_EQ(p.proc_->exit_code(), 0) << p.ErrText();
  auto lines = TraceLines(home);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown: cancel process context");
}

}  // namespace
}  // namespace larkspindle::desktop
