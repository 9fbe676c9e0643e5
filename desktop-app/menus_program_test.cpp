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
// Last: it brings Xlib, whose macros clash with the headers above.
#include "desktop-app/window_child_test.h"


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
  EXPECT_EQ(menus["applicationMenu"]["items"][0]["title"], "控制") << menus.dump();
  // "控制" enables only what can be done now.
  EXPECT_EQ(menus["applicationMenu"]["items"][0]["items"][2]["enabled"], true);
  EXPECT_EQ(menus["applicationMenu"]["items"][0]["items"][3]["enabled"], false);

  page.Call(2, "ShellMenuActivate", base::Json::array({"statusMenu", "startBackend:"}));
  EXPECT_EQ(in.Reply(2), base::Json::parse(R"({"id":2,"result":null})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ServiceChildren(p.proc_->pid()).size() == 1u; }));
  page.Call(3, "ShellMenus");
  menus = in.Reply(3)["result"];
  EXPECT_EQ(menus["statusMenu"]["items"][2]["title"], "本机服务：运行中");
  EXPECT_EQ(menus["statusMenu"]["items"][3]["enabled"], false);
  EXPECT_EQ(menus["statusMenu"]["icon"], "larkspindle-status-running");
  EXPECT_EQ(menus["applicationMenu"]["items"][0]["items"][2]["enabled"], false);
  EXPECT_EQ(menus["applicationMenu"]["items"][0]["items"][3]["enabled"], true);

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
  childtest::Session page;
  ASSERT_TRUE(page.Open(url));
  auto call = [&](const std::string& method, base::Json args = base::Json::array()) {
    return page.Call(method, std::move(args));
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

using namespace windowtest;

// The program in a window of its own, with a virtual display and a session
// bus of its own (kFaceScript).
childtest::ChildOptions InWindow(std::vector<std::string> args, std::string dir = "") {
  childtest::ChildOptions opts;
  opts.wrap = WindowWrap();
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
  WindowedChild windowed(home, {.dir = checkout.path()});
  DesktopChild& p = windowed.child();
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::optional<Face> face = windowed.WaitFace();
  ASSERT_TRUE(face) << p.ErrText();

  // The window loads the page, which runs page-loaded.
  ASSERT_TRUE(testing::WaitUntil([&] { return Traced(home, "domReady: refresh status item"); },
                                 std::chrono::seconds(60)))
      << p.ErrText();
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
