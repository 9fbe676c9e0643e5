// The real program on a desktop whose keyring is locked, as after a login
// that did not unlock it: preparing the widget credential asks the keyring
// to unlock, which asks for its password in a dialog (the system prompter,
// on the test's own X display and session bus), and nobody answers it. The
// local service must not wait for that.

#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using childtest::Session;
using childtest::TraceLines;

// Inside xvfb-run and dbus-run-session: a Secret Service whose login
// keyring exists and is locked (made by a first daemon told its password,
// then kept by a second one told none), started here so that the test knows
// it and ends it; its bus address and pid are written down for the test,
// with this shell's pid, which the program takes over.
constexpr const char* kSessionScript =
    R"(keyring="$HOME/.local/share/keyrings/login.keyring"; )"
    R"(printf secret | gnome-keyring-daemon --unlock --foreground --components=secrets >/dev/null 2>&1 & )"
    R"(made=$!; i=0; while [ ! -s "$keyring" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; )"
    R"(kill $made; wait $made; )"
    R"(gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 & )"
    R"(printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" "$!" "$$" > "$HOME/session.tmp" && mv "$HOME/session.tmp" "$HOME/session"; )"
    R"(exec "$@")";

struct SessionInfo {
  std::string bus;
  int keyring_pid = 0;
  int program_pid = 0;
};

std::optional<SessionInfo> ReadSession(const testing::TempDir& home) {
  auto lines = base::Split(base::ReadFile(home.Join("session")).value, "\n");
  if (lines.size() < 3 || lines[0].empty()) return std::nullopt;
  return SessionInfo{lines[0], std::atoi(lines[1].c_str()), std::atoi(lines[2].c_str())};
}

std::string EnvironOf(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  for (const auto& entry : base::Split(all, std::string(1, '\0'))) {
    if (base::HasPrefix(entry, name + "=")) return entry.substr(name.size() + 1);
  }
  return "";
}

// The system prompters showing a dialog for this test's session bus.
std::vector<int> PromptersOn(const std::string& bus) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "gcr-prompter" && EnvironOf(pid, "DBUS_SESSION_BUS_ADDRESS") == bus) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

TEST(KeyringPromptProgram, TheServiceIsHealthyWhileTheLockedKeyringsPasswordDialogWaits) {
  testing::TempDir home;
  // The automatic start takes the port of the service configuration's listen
  // address: a free one, never the default another program may hold.
  home.WriteFile(".larkspindle/config.json", R"({"listen":"127.0.0.1:)" + std::to_string(testing::FreePort()) + R"("})",
                 0600);
  testing::Checkout checkout;
  childtest::ChildOptions opts;
  opts.wrap = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", "sh", "-c", kSessionScript,
               "sh"};
  opts.args = {"--ui=none", "--ui-port=0"};
  opts.dir = checkout.path();
  opts.tools = testing::WindowTools();
  DesktopChild p(home, std::move(opts));
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  std::optional<SessionInfo> session;
  ASSERT_TRUE(testing::WaitUntil([&] { return (session = ReadSession(home)).has_value() || p.proc_->Finished(); },
                                 std::chrono::seconds(30)));
  ASSERT_TRUE(session) << p.ErrText();
  // What this session started is ended with the test, the program too if
  // it would not quit.
  struct EndSession {
    const SessionInfo& s;
    const std::string home;
    ~EndSession() {
      // Only while that pid is still our program (in our HOME).
      if (EnvironOf(s.program_pid, "HOME") == home) ::kill(s.program_pid, SIGKILL);
      for (int pid : PromptersOn(s.bus)) ::kill(pid, SIGTERM);
      ::kill(s.keyring_pid, SIGTERM);
    }
  } end_session{*session, home.path()};

  const std::string url = p.WaitLaunchURL();
  ASSERT_FALSE(url.empty()) << p.ErrText();
  Session page;
  ASSERT_TRUE(page.Open(url));

  // The keyring asks for its password, and nobody answers.
  ASSERT_TRUE(testing::WaitUntil([&] { return !PromptersOn(session->bus).empty(); }, std::chrono::seconds(30)))
      << "no password dialog came up: " << page.Call("GetFloatingWidgetStatus").dump();
  // Meanwhile the service is up and healthy, by the program's own check.
  EXPECT_TRUE(testing::WaitUntil([&] { return page.Call("CheckHealth")["result"].value("ok", false); }))
      << page.Call("GetBackendLogs").dump();
  const base::Json snapshot = page.Call("GetSnapshot")["result"];
  EXPECT_EQ(snapshot["backend"]["running"], true);
  EXPECT_EQ(snapshot["backend"].value("configuredWidgetListen", ""), "") << "no listener before the credential";
  // The credential is still waiting for the keyring: not an error.
  const base::Json widget = page.Call("GetFloatingWidgetStatus")["result"];
  EXPECT_EQ(widget["message"], "悬浮球正在等待本机服务") << widget.dump();
  EXPECT_EQ(config::Load(home.Join(".larkspindle/config.json")).config.widget_token_hash, "");
  EXPECT_FALSE(PromptersOn(session->bus).empty()) << "the dialog still waits";

  // Quitting does not wait for the dialog either (the wrappers end with the program).
  page.Close();
  ASSERT_EQ(::kill(session->program_pid, SIGTERM), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return p.proc_->Finished(); }, std::chrono::seconds(10)));
  const auto lines = TraceLines(home);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown: cancel process context");
}

}  // namespace
}  // namespace larkspindle::desktop
