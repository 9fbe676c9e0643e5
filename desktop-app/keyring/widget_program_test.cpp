// The real larkspindle-desktop with the floating widget, its credential in a
// real gnome-keyring. Run only through run-in-keyring-session (a session bus,
// HOME and keyring of its own); the pages's calls go over /__shell/ws.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// Records the credential line outside HOME, then becomes the real helper
// with that line on its standard input.
std::string WrapperHelper(const std::string& record_dir) {
  return "rec='" + record_dir + "'\n" +
         "IFS= read -r line\n"
         "printf '%s\\n' \"$line\" > \"$rec/$$.stdin\"\n"
         "exec '" + testing::BuildDir() + "/bin/larkspindle-widget' \"$@\" < \"$rec/$$.stdin\"\n";
}

// One connected page of the program; every answer it received is kept.
class PageSession {
 public:
  bool Open(const std::string& url) {
    const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto session = shell::testclient::Launch(port, url);
    if (session.empty()) return false;
    if (page_.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)) != 101) return false;
    page_.PageLoaded();
    return true;
  }
  base::Json Call(const std::string& method, base::Json args = base::Json::array()) {
    const int id = ++next_;
    page_.Call(id, method, std::move(args));
    while (true) {
      base::Json msg = page_.Receive();
      if (!msg.is_discarded()) answers_ += msg.dump() + "\n";
      if (msg.is_discarded() || (msg.contains("id") && msg["id"] == id)) return msg;
    }
  }
  const std::string& answers() const { return answers_; }

 private:
  int next_ = 0;
  shell::testclient::Page page_;
  std::string answers_;
};

struct Child {
  int pid = 0;
  std::vector<std::string> argv;
};

// Every descendant of pid that is still alive.
std::vector<Child> Descendants(int pid) {
  std::vector<Child> out;
  std::vector<int> parents = {pid};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    DIR* d = ::opendir("/proc");
    if (!d) break;
    while (dirent* e = ::readdir(d)) {
      const int p = std::atoi(e->d_name);
      if (p <= 0 || testing::ParentOf(p) != parent || testing::ProcessGone(p)) continue;
      out.push_back({p, testing::ArgvOf(p)});
      parents.push_back(p);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<Child> Helpers(int desktop) {
  std::vector<Child> out;
  for (auto& c : Descendants(desktop)) {
    if (!c.argv.empty() && base::HasSuffix(c.argv[0], "larkspindle-widget") && testing::ParentOf(c.pid) == desktop) {
      out.push_back(c);
    }
  }
  return out;
}

// Every regular file under dir, recursively.
void Files(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) Files(path, out);
    if (S_ISREG(st.st_mode)) out->push_back(path);
  }
  ::closedir(d);
}

std::string ReadProc(int pid, const char* what) {
  return base::ReadFile("/proc/" + std::to_string(pid) + "/" + what).value;
}

class WidgetProgram : public ::testing::Test {
 protected:
  // The program's automatic start takes the default port, which other
  // programs on this machine may hold: the page then starts the service on a
  // free port (a restart when the automatic start succeeded).
  void StartOnFreePort(PageSession& page) {
    const base::Json lan = {{"mode", "lan"}, {"port", std::to_string(testing::FreePort())}};
    base::Json started = page.Call("StartBackendWithRequest", base::Json::array({lan}));
    ASSERT_TRUE(started.contains("result")) << started.dump();
  }
  void SetUp() override {
    testing::WriteScript(checkout_.BundledDir(), "larkspindle-widget", WrapperHelper(record_.path()));
  }
  void TearDown() override {
    // A clean quit stops the service and the helper; a killed program would
    // leave its service holding the default port.
    for (auto& d : launched_) {
      if (d->proc_ && !d->proc_->Finished()) {
        (void)d->proc_->Signal(SIGTERM);
        (void)d->proc_->Wait();
      }
    }
  }
  std::string Credential(int helper_pid) const {
    return base::TrimRight(base::ReadFile(record_.Join(std::to_string(helper_pid) + ".stdin")).value, "\n");
  }
  std::string HashInConfig() const {
    auto text = base::ReadFile(home_.Join(".larkspindle/config.json"));
    auto json = base::ParseJson(text.value);
    return json.err ? "" : json.value.value("widgetTokenHash", "");
  }
  // The program, owned by the fixture so that it is quit cleanly at the end.
  childtest::DesktopChild* Launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("LARKSPINDLE_MANAGED_TUNNEL_API_BASE", "http://127.0.0.1:9");
    env.emplace_back("LARKSPINDLE_CONFIG", "");
    // No display: the helper runs headless (its window has tests of its own).
    env.emplace_back("DISPLAY", "");
    env.emplace_back("WAYLAND_DISPLAY", "");
    auto child = std::make_unique<childtest::DesktopChild>(
        home_, childtest::ChildOptions{.args = {"--no-browser", "--ui-port", "0"}, .env = env, .dir = checkout_.path()},
        program_);
    launched_.push_back(std::move(child));
    return launched_.back().get();
  }

  testing::TempDir home_;
  testing::TempDir record_;  // outside HOME
  testing::Checkout checkout_;
  // The program takes its own widget helper from beside itself first: a copy
  // with nothing beside it takes the checkout's scripted one.
  testing::TempDir program_dir_;
  const std::string program_ = [this] {
    childtest::PlaceProgramCopy(program_dir_.Join("bin/larkspindle-desktop"));
    return program_dir_.Join("bin/larkspindle-desktop");
  }();
  std::vector<std::unique_ptr<childtest::DesktopChild>> launched_;
};

TEST_F(WidgetProgram, HelperFollowsTheServiceWithTheKeyringCredential) {
  const char* flag = std::getenv("LS_IN_KEYRING_SESSION");
  ASSERT_TRUE(flag && std::string(flag) == "1") << "run through run-in-keyring-session, never against the user's keyring";

  auto desktop = Launch();
  ASSERT_FALSE(desktop->start_err_) << desktop->start_err_.message();
  PageSession page;
  ASSERT_TRUE(page.Open(desktop->WaitLaunchURL())) << desktop->ErrText();
  const int pid = desktop->proc_->pid();
  // Start-up prepares the credential while the page loads; a service started
  // before that has no widget endpoint, as the start-up order has it.
  ASSERT_TRUE(WaitUntil([&] { return !HashInConfig().empty(); }, 30s)) << desktop->ErrText();
  StartOnFreePort(page);

  // With no settings file the widget is on: its helper runs as the program's
  // child, on the endpoint the service announced.
  std::vector<Child> helpers;
  base::Json status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = page.Call("GetFloatingWidgetStatus")["result"];
        helpers = Helpers(pid);
        return status.value("running", false) && helpers.size() == 1 &&
               testing::FlagValue(helpers[0].argv, "--endpoint") == status.value("endpoint", "");
      },
      15s))
      << status.dump() << "\n"
      << page.Call("GetBackendLogs").dump() << "\n"
      << desktop->ErrText();
  const std::string endpoint = status.value("endpoint", "");
  ASSERT_TRUE(base::HasPrefix(endpoint, "http://127.0.0.1:")) << status.dump();
  EXPECT_EQ(helpers[0].argv, (std::vector<std::string>{helpers[0].argv[0], "--endpoint", endpoint}));
  EXPECT_TRUE(status.value("enabled", false));
  // Without a display the card says that nothing shows on the desktop.
  EXPECT_TRUE(WaitUntil([&] {
    return page.Call("GetFloatingWidgetStatus")["result"].value("message", "") == "没有桌面显示：悬浮球在后台运行，不显示窗口";
  })) << page.Call("GetFloatingWidgetStatus").dump();
  auto services = testing::ServiceChildren(pid);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(testing::FlagValue(services[0].argv, "--widget-listen"), "127.0.0.1:0");

  const std::string credential = Credential(helpers[0].pid);
  ASSERT_EQ(credential.size(), 43u);
  EXPECT_EQ(HashInConfig(), pairing::HashToken(credential));
  // The real helper is accepted by the service: it keeps running.
  EXPECT_FALSE(WaitUntil([&] { return testing::ProcessGone(helpers[0].pid); }, 1s));

  // A repair: new credential, new hash, the service restarted, a new helper.
  const int old_service = services[0].pid;
  base::Json repaired = page.Call("RepairFloatingWidgetCredential");
  ASSERT_TRUE(repaired.contains("result")) << repaired.dump();
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(old_service); }));
  const std::string new_hash = HashInConfig();
  EXPECT_NE(new_hash, pairing::HashToken(credential));
  ASSERT_TRUE(WaitUntil([&] {
    helpers = Helpers(pid);
    return helpers.size() == 1 && base::FileExistsNotDir(record_.Join(std::to_string(helpers[0].pid) + ".stdin"));
  }));
  const std::string repaired_credential = Credential(helpers[0].pid);
  EXPECT_EQ(pairing::HashToken(repaired_credential), new_hash);
  ASSERT_TRUE(WaitUntil([&] { return page.Call("GetFloatingWidgetStatus")["result"].value("running", false); }));
  EXPECT_FALSE(WaitUntil([&] { return testing::ProcessGone(helpers[0].pid); }, 1s)) << "the service took the new hash";

  // The credential is nowhere but the keyring and the helper's input.
  for (const std::string& secret : {credential, repaired_credential}) {
    for (const Child& c : Descendants(pid)) {
      EXPECT_EQ(ReadProc(c.pid, "cmdline").find(secret), std::string::npos) << c.argv[0];
      EXPECT_EQ(ReadProc(c.pid, "environ").find(secret), std::string::npos) << c.argv[0];
    }
    EXPECT_EQ(ReadProc(pid, "cmdline").find(secret), std::string::npos);
    EXPECT_EQ(ReadProc(pid, "environ").find(secret), std::string::npos);
    EXPECT_EQ(page.answers().find(secret), std::string::npos);
    std::vector<std::string> files;
    Files(home_.path(), &files);
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
      EXPECT_EQ(base::ReadFile(f).value.find(secret), std::string::npos) << f;
    }
    for (const std::string& line : desktop->Out()) EXPECT_EQ(line.find(secret), std::string::npos);
    for (const std::string& line : desktop->Err()) EXPECT_EQ(line.find(secret), std::string::npos);
  }

  // Switching off stops the helper and saves the setting.
  base::Json off = page.Call("SetFloatingWidgetEnabled", base::Json::array({false}));
  ASSERT_TRUE(off.contains("result")) << off.dump();
  EXPECT_EQ(off["result"].value("floatingWidgetEnabled", true), false);
  EXPECT_TRUE(WaitUntil([&] { return Helpers(pid).empty(); }));
  auto saved = base::ParseJson(
      base::ReadFile(home_.Join(".config/larkspindle/desktop-settings.json")).value);
  ASSERT_FALSE(saved.err);
  EXPECT_EQ(saved.value.value("floatingWidgetEnabled", true), false);
}

TEST_F(WidgetProgram, AProgramKilledOutrightTakesItsHelperAlong) {
  // The helper polls ten minutes apart: while the test waits it can only go
  // with the program, never because it found the service gone.
  auto desktop = Launch({{"LARKSPINDLE_WIDGET_POLL_MS", "600000"}});
  PageSession page;
  ASSERT_TRUE(page.Open(desktop->WaitLaunchURL())) << desktop->ErrText();
  const int pid = desktop->proc_->pid();
  std::vector<Child> helpers;
  StartOnFreePort(page);
  ASSERT_TRUE(WaitUntil([&] { return (helpers = Helpers(pid)).size() == 1; }, 15s)) << desktop->ErrText();
  ASSERT_FALSE(desktop->proc_->Kill());
  (void)desktop->proc_->Wait();
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessGone(helpers[0].pid); }));
}

TEST_F(WidgetProgram, WithoutABusTheCredentialFailsAndTheServiceHasNoWidgetListener) {
  auto desktop = Launch({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Join("no-bus")}});
  PageSession page;
  ASSERT_TRUE(page.Open(desktop->WaitLaunchURL())) << desktop->ErrText();
  const int pid = desktop->proc_->pid();
  StartOnFreePort(page);
  std::vector<testing::ChildProcess> services;
  ASSERT_TRUE(WaitUntil([&] { return (services = testing::ServiceChildren(pid)).size() == 1; }, 15s));
  EXPECT_EQ(testing::FlagValue(services[0].argv, "--widget-listen"), "");
  const std::string message = page.Call("GetFloatingWidgetStatus")["result"].value("message", "");
  EXPECT_TRUE(base::HasPrefix(message, "准备悬浮球凭据失败: ")) << message;
  base::Json on = page.Call("SetFloatingWidgetEnabled", base::Json::array({true}));
  EXPECT_TRUE(base::HasPrefix(on.value("error", ""), "准备悬浮球凭据失败: ")) << on.dump();
  EXPECT_TRUE(Helpers(pid).empty());
}

}  // namespace
}  // namespace larkspindle::desktop
