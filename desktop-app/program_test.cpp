// Runs the real larkspindle-desktop as a child with a temporary HOME.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "desktop-app/app.h"
#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using shell::testclient::Page;

using childtest::DesktopChild;
using childtest::TraceLines;

int PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return std::atoi(url.c_str() + colon + 1);
}

TEST(Program, ServesTheUIAndSigtermRunsTheShutDownOrder) {
  testing::TempDir home;
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"}});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << "no launch line; stderr: " << base::Join(p.Err(), "\n");
  const int port = PortOf(url);

  const auto session = shell::testclient::Launch(port, url);
  ASSERT_FALSE(session.empty());
  // The carried UI, marked as served by the program.
  auto index = shell::testclient::Get(port, session.base, session.cookie);
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<head><meta name=\"larkspindle-shell\" content=\"1\">"), std::string::npos);
  EXPECT_NE(index.body.find("<script type=\"module\""), std::string::npos) << index.body;
  EXPECT_EQ(shell::testclient::Get(port, session.base).status, 403);

  Page page;
  ASSERT_EQ(page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)), 101);
  page.PageLoaded();
  page.Call(1, "WindowToggleMaximise");
  EXPECT_EQ(page.Receive(), base::Json::parse(R"({"id":1,"result":null})"));
  page.Call(2, "NoSuchOperation");
  EXPECT_EQ(page.Receive(), base::Json::parse(R"({"id":2,"error":"unknown method NoSuchOperation"})"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto lines = TraceLines(home);
    return std::find(lines.begin(), lines.end(), "domReady: keep shell context") != lines.end() &&
           std::find(lines.begin(), lines.end(), "startup: prepare runtime resources") != lines.end();
  }));

  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait()) << "exit: " << p.proc_->exit_code() << " signal " << p.proc_->term_signal();
  EXPECT_EQ(p.proc_->exit_code(), 0);

  auto lines = TraceLines(home);
  const std::vector<std::string> shutdown = {
      "shutdown: stop following widget endpoint", "shutdown: stop widget helper",
      "shutdown: stop managed tunnel",           "shutdown: stop local service",
      "shutdown: stop developer service",        "shutdown: stop developer environment",
      "shutdown: stop developer tunnel",         "shutdown: stop adb server",         "shutdown: cancel process context",
  };
  ASSERT_GE(lines.size(), shutdown.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(shutdown.size()), lines.end()), shutdown);
  // Start-up runs on a task of its own while the page loads, so page-loaded
  // lines may come first; start-up's own lines begin with the shell context.
  const auto first_startup = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("startup: ", 0) == 0;
  });
  ASSERT_NE(first_startup, lines.end());
  EXPECT_EQ(*first_startup, "startup: keep shell context");
  // Nothing secret went to either stream but the launch line itself.
  const std::string token = session.cookie.substr(session.cookie.find('=') + 1);
  for (const auto& l : p.Out()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  for (const auto& l : p.Err()) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find(url.substr(url.find("launch=") + 7)), std::string::npos) << l;
  }
}

TEST(Program, SigintQuitsToo) {
  testing::TempDir home;
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port=0"}});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  ASSERT_FALSE(p.WaitLaunchURL().empty());
  ASSERT_FALSE(p.proc_->Signal(SIGINT));
  EXPECT_FALSE(p.proc_->Wait());
  auto lines = TraceLines(home);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown: cancel process context");
}

TEST(Program, AFailedStartExitsWithStatusOneAndTheMessage) {
  // Whatever holds 65535 (we, or someone else), the program cannot have it
  // and there is no port after it.
  shell::testclient::net::io_context io;
  shell::testclient::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(shell::testclient::tcp::v4(), ec);
  holder.bind({shell::testclient::net::ip::address_v4::loopback(), 65535}, ec);
  if (!ec) holder.listen(16, ec);

  testing::TempDir home;
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "65535"}});
  ASSERT_FALSE(p.start_err_);
  p.proc_->Wait();
  EXPECT_EQ(p.proc_->exit_code(), 1);
  EXPECT_EQ(p.Err(),
            std::vector<std::string>{"LarkSpindle 启动失败: listen tcp 127.0.0.1:65535: bind: address already in use"});
  EXPECT_TRUE(p.Out().empty());
}

// --help and --version answer on standard output; a command line that is
// wrong gets its error and the usage on standard error, and status 2.
// Nothing starts in either case.
TEST(Program, HelpVersionAndCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_first;  // the first line of standard output; "" for none
    std::string err_first;  // the first line of standard error; "" for none
  } cases[] = {
      {{"--help"}, 0, "usage: larkspindle-desktop [flags]", ""},
      {{"-h"}, 0, "usage: larkspindle-desktop [flags]", ""},
      {{"--no-browser", "--help"}, 0, "usage: larkspindle-desktop [flags]", ""},
      {{"--version"}, 0, "larkspindle-desktop " + DesktopVersion(), ""},
      {{"--no-browser", "--ui-port", "abc"}, 2, "",
       "larkspindle-desktop: invalid value \"abc\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--ui-port", "70000"}, 2, "",
       "larkspindle-desktop: invalid value \"70000\" for flag -ui-port: want a port from 0 to 65535"},
      {{"--frobnicate"}, 2, "", "larkspindle-desktop: flag provided but not defined: -frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    testing::TempDir home;
    DesktopChild p(home, {.args = c.args});
    ASSERT_FALSE(p.start_err_);
    p.proc_->Wait();
    EXPECT_EQ(p.proc_->exit_code(), c.exit_code);
    const std::vector<std::string> out = p.Out();
    const std::vector<std::string> err = p.Err();
    if (c.out_first.empty()) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.front(), c.out_first);
    }
    if (c.err_first.empty()) {
      EXPECT_TRUE(err.empty());
    } else {
      ASSERT_GE(err.size(), 3u);
      EXPECT_EQ(err[0], c.err_first);
      EXPECT_EQ(err[2], "usage: larkspindle-desktop [flags]");
    }
    // The usage names every flag.
    if (c.args.front() == "--help") {
      std::string text;
      for (const auto& line : out) text += line + "\n";
      for (const char* flag : {"--ui window|browser|none", "--no-browser", "--ui-port N", "--help", "--version"}) {
        EXPECT_NE(text.find(flag), std::string::npos) << flag;
      }
    }
    EXPECT_TRUE(TraceLines(home).empty());  // nothing started, nothing shut down
  }
}

// "<soft> <hard>" of the open-file limit of pid, as /proc/<pid>/limits gives them.
std::string OpenFileLimits(int pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/limits");
  for (const auto& line : base::Split(text.value, "\n")) {
    if (!base::HasPrefix(line, "Max open files")) continue;
    const auto fields = base::Fields(line.substr(std::string("Max open files").size()));
    if (fields.size() >= 2) return fields[0] + " " + fields[1];
  }
  return "";
}

// While it lives, this process's soft open-file limit is 256, which the
// programs it starts inherit; the hard one stays.
class LowOpenFileLimit {
 public:
  LowOpenFileLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &given_) != 0 || given_.rlim_max <= 256) return;
    struct rlimit low = given_;
    low.rlim_cur = 256;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowOpenFileLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &given_);
  }
  bool lowered() const { return lowered_; }
  // "<hard> <hard>": the limits of a program that raised its soft one.
  std::string Raised() const { return std::to_string(given_.rlim_max) + " " + std::to_string(given_.rlim_max); }

 private:
  struct rlimit given_ {};
  bool lowered_ = false;
};

TEST(Program, TheServiceAndTheDesktopRaiseTheirOpenFileLimitToTheHardOne) {
  LowOpenFileLimit limit;
  if (!limit.lowered()) GTEST_SKIP() << "the hard limit leaves no room below it";
  const std::string want = limit.Raised();

  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  struct Case {
    const char* name;
    // Starts the program and waits until it is ready; its pid, or 0.
    std::function<int()> start;
  };
  std::shared_ptr<base::Process> service;
  std::unique_ptr<DesktopChild> desktop;
  const Case cases[] = {
      {"the service",
       [&] {
         const std::string listen = "127.0.0.1:" + std::to_string(testing::FreePort());
         base::ProcessOptions opts;
         opts.argv = {testing::BuildDir() + "/bin/larkspindle", "serve", "--listen", listen};
         opts.env = {{"HOME", home.path()}, {"LARKSPINDLE_CONFIG", home.Join("service/config.json")}};
         auto started = base::Process::Start(std::move(opts));
         if (!started.ok()) return 0;
         service = started.value;
         return testing::WaitUntil([&] { return base::HttpClient().Get(nullptr, "http://" + listen + "/healthz").answered(); })
                    ? service->pid()
                    : 0;
       }},
      {"the desktop",
       [&] {
         desktop = std::make_unique<DesktopChild>(home, childtest::ChildOptions{.args = {"--no-browser", "--ui-port", "0"}});
         return desktop->WaitLaunchURL().empty() ? 0 : desktop->proc_->pid();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pid = c.start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(OpenFileLimits(pid), want);
  }
  (void)service->Kill();
  (void)service->Wait();
  ASSERT_FALSE(desktop->proc_->Signal(SIGTERM));
  EXPECT_FALSE(desktop->proc_->Wait());
}

// Reads every /proc/<pid>/cmdline and /proc/<pid>/environ it may, over and
// over on a thread of its own, and keeps each distinct text once: what a
// local user polling /proc could have read meanwhile (and more: the
// environments of our own processes are readable to us).
class ProcWatcher {
 public:
  ProcWatcher() : thread_([this] {
    while (!stop_.load()) Sweep();
  }) {}
  ~ProcWatcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // One pass over every process.
  void Sweep() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      for (const char* file : {"cmdline", "environ"}) {
        std::ifstream in(entry.path() / file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty()) continue;
        std::lock_guard lock(mu_);
        seen_.insert(std::move(text));
      }
    }
  }
  // The texts seen that hold needle, NULs shown as spaces.
  std::vector<std::string> Holding(const std::string& needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::string text : seen_) {
      if (text.find(needle) == std::string::npos) continue;
      std::replace(text.begin(), text.end(), '\0', ' ');
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once the rest exists
};

// The desktop raised its own open-file limit; what it starts (the opener
// here, as adb, the browser and the developer script) gets the limit the
// desktop was given.
TEST(Program, WhatTheDesktopStartsGetsTheOpenFileLimitItWasGiven) {
  LowOpenFileLimit limit;
  if (!limit.lowered()) GTEST_SKIP() << "the hard limit leaves no room below it";

  testing::TempDir home;
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false})");
  testing::TempDir bin;
  testing::WriteScript(bin.path(), "xdg-open",
                       "ulimit -n > \"$HOME/opener-limit\"\nprintf '%s\\n' \"$1\" > \"$HOME/opened\"\n");
  DesktopChild p(home, {.args = {"--ui=browser", "--ui-port=0"}, .env = {{"PATH", bin.path()}}});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  ASSERT_FALSE(childtest::WaitOpenedURL(home).empty()) << p.ErrText();
  EXPECT_EQ(base::TrimSpace(base::ReadFile(home.Join("opener-limit")).value), "256");
  EXPECT_EQ(OpenFileLimits(p.proc_->pid()), limit.Raised());
}

// A scripted xdg-open that records its arguments in $HOME/opened and stays
// until released, so that its command line is there to be read meanwhile.
class HeldOpener {
 public:
  explicit HeldOpener(const testing::TempDir& home) : fifo_(home.Join("release-opener")) {
    ok_ = ::mkfifo(fifo_.c_str(), 0600) == 0;
    testing::WriteScript(bin_.path(), "xdg-open",
                         "printf '%s\\n' \"$@\" > \"$HOME/opened\"\nread line < \"$HOME/release-opener\"\n");
  }
  ~HeldOpener() { Release(); }
  bool ok() const { return ok_; }
  const std::string& dir() const { return bin_.path(); }
  // Lets it end, once it waits.
  void Release() {
    if (released_ || !ok_) return;
    released_ = testing::WaitUntil([&] {
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
      return true;
    });
  }

 private:
  testing::TempDir bin_;
  std::string fifo_;
  bool ok_ = false;
  bool released_ = false;
};

TEST(Program, TheBrowserIsHandedAPrivateLaunchPageAndNoProcessShowsTheCode) {
  struct Case {
    const char* name;
    bool runtime_dir;     // XDG_RUNTIME_DIR names a directory of the test; else it is empty
    mode_t runtime_mode;  // that directory's mode
    bool used;            // the page goes there; else under the configuration directory
  } cases[] = {{"under XDG_RUNTIME_DIR", true, 0700, true},
               {"without XDG_RUNTIME_DIR", false, 0700, false},
               {"with an XDG_RUNTIME_DIR others may write to", true, 0777, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false})");
    const std::string runtime = home.Join("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);
    const std::string want_dir =
        c.used ? runtime + "/larkspindle" : home.Join(".local/state/larkspindle/browser-launch");
    HeldOpener opener(home);
    ASSERT_TRUE(opener.ok());

    ProcWatcher watcher;
    DesktopChild p(home, {.args = {"--ui=browser", "--ui-port=0"},
                          .env = {{"PATH", opener.dir()}, {"XDG_RUNTIME_DIR", c.runtime_dir ? runtime : ""}}});
    ASSERT_FALSE(p.start_err_) << p.start_err_.message();
    const std::string url = p.WaitLaunchURL();
    ASSERT_FALSE(url.empty()) << p.ErrText();
    const std::string code = url.substr(url.find("launch=") + 7);
    const std::string opened = childtest::WaitOpenedURL(home);
    ASSERT_FALSE(opened.empty()) << p.ErrText();
    // A last pass while the opener surely still runs; then it may go.
    watcher.Sweep();
    watcher.Stop();
    opener.Release();

    // The watcher saw the program and the opener, and the code nowhere.
    EXPECT_FALSE(watcher.Holding("--ui=browser").empty());
    EXPECT_FALSE(watcher.Holding(opener.dir() + "/xdg-open").empty());
    for (const auto& text : watcher.Holding(code)) ADD_FAILURE() << "the launch code is readable in: " << text;

    // The opener got a page of ours, readable by us alone, that leads to the
    // launch URL.
    const std::string page = shell::testclient::LaunchPagePath(opened);
    ASSERT_FALSE(page.empty()) << opened;
    EXPECT_EQ(base::DirName(page), want_dir);
    struct stat st {};
    ASSERT_EQ(::lstat(page.c_str(), &st), 0) << page;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(want_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(shell::testclient::LaunchPageLeadsTo(base::ReadFile(page).value, url)) << base::ReadFile(page).value;

    // Once the code is used, the page is gone.
    EXPECT_FALSE(shell::testclient::Launch(PortOf(url), url).empty());
    EXPECT_TRUE(testing::WaitUntil([&] { return !base::PathExists(page); }));
  }
}

TEST(Program, TheSessionCookieOpensNothingOutsideItsOwnPrefix) {
  testing::TempDir home;
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port=0"}});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  const int port = PortOf(url);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const auto session = shell::testclient::Launch(port, url);
  ASSERT_FALSE(session.empty());
  // At least 128 random bits, base64url.
  std::smatch m;
  EXPECT_TRUE(std::regex_match(session.base, m, std::regex("/s/([A-Za-z0-9_-]{22,})/"))) << session.base;
  const std::string prefix = m.empty() ? "none" : m[1].str();
  const std::string foreign = "/s/" + std::string(prefix.size(), 'A') + "/";
  char escaped[4];
  std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(prefix[0]));
  const std::string escaped_prefix = escaped + prefix.substr(1);

  const std::string outside[] = {
      "/__shell/ws",
      "/",
      "/index.html",
      foreign + "__shell/ws",
      foreign,
      "/s/" + prefix,
      "/s/" + prefix + "__shell/ws",
      "/s/" + prefix + "/../__shell/ws",
      "/s/" + prefix + "/%2e%2e/__shell/ws",
      "/s/" + prefix + "/..%2f__shell/ws",
      "/s/" + prefix + "/../" + prefix + "/__shell/ws",
      "/s/" + prefix + "%2f__shell/ws",
      "/s/" + prefix + "%2F",
      "/s/" + escaped_prefix + "/__shell/ws",
      "/s/" + escaped_prefix + "/",
      "/S/" + prefix + "/__shell/ws",
      "//s/" + prefix + "/__shell/ws",
      "/s//" + prefix + "/__shell/ws",
      "/x/s/" + prefix + "/__shell/ws",
  };
  for (const auto& path : outside) {
    SCOPED_TRACE(path);
    Page page;
    EXPECT_EQ(page.Connect(port, session.cookie, origin, "", path), 403);
    auto res = shell::testclient::Get(port, path, session.cookie);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body.find("<html"), std::string::npos);
    EXPECT_EQ(res.headers["referrer-policy"], "no-referrer");
  }

  // Under its own prefix the cookie opens the page and the socket.
  auto index = shell::testclient::Get(port, session.base, session.cookie);
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<meta name=\"larkspindle-shell\" content=\"1\">"), std::string::npos);
  EXPECT_EQ(index.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(shell::testclient::Get(port, session.base + "index.html", session.cookie).status, 200);
  Page page;
  ASSERT_EQ(page.Connect(port, session, origin), 101);
  page.Call(1, "WindowToggleMaximise");
  EXPECT_EQ(page.Receive(), base::Json::parse(R"({"id":1,"result":null})"));
}

// The folder dialog belongs to the program: whichever way the program
// quits while the dialog is open, the dialog goes with it.
TEST(Program, EveryWayOfQuittingClosesAnOpenFolderDialog) {
  struct Case {
    const char* name;
    int signal;  // 0: the status menu's quit item
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"menu quit", 0}};
  testing::ToolDir bin;  // the child's PATH
  bin.Add("zenity", "echo $$ > \"$HOME/dialog.tmp\" && mv \"$HOME/dialog.tmp\" \"$HOME/dialog\"; exec sleep 300\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    home.WriteFile(".config/larkspindle/desktop-settings.json", R"({"autoStartBackend":false})");
    DesktopChild p(home, {.args = {"--no-browser", "--ui-port=0"}, .path = bin.path()});
    ASSERT_FALSE(p.start_err_) << p.start_err_.message();
    const std::string url = p.WaitLaunchURL();
    ASSERT_FALSE(url.empty()) << p.ErrText();
    const int port = PortOf(url);
    const auto session = shell::testclient::Launch(port, url);
    Page page;
    ASSERT_EQ(page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)), 101);
    page.PageLoaded();
    page.Call(1, "ChooseDeveloperRepositoryDir", base::Json::array({""}));
    int dialog = 0;
    ASSERT_TRUE(testing::WaitUntil([&] {
      dialog = std::atoi(base::ReadFile(home.Join("dialog")).value.c_str());
      return dialog > 0;
    })) << p.ErrText();
    struct Reap {
      int pid;
      ~Reap() {
        if (!testing::ProcessGone(pid)) ::kill(pid, SIGKILL);
      }
    } reap{dialog};

    if (c.signal != 0) {
      ASSERT_FALSE(p.proc_->Signal(c.signal));
    } else {
      page.Call(2, "ShellMenuActivate", base::Json::array({"statusMenu", "quit:"}));
    }
    EXPECT_FALSE(p.proc_->Wait());
    EXPECT_EQ(p.proc_->exit_code(), 0) << p.ErrText();
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(dialog); })) << "the dialog outlived the program";
  }
}

}  // namespace
}  // namespace larkspindle::desktop
