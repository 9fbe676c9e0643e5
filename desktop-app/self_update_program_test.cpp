// Desktop self-update against the real program: a per-user install tree
// made by `cmake --install`, a loopback release channel serving a newer tree,
// and a page calling over the shell's WebSocket; the real updater swaps the
// trees.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop-app/desktop_child_test.h"
#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/selfupdate/status.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/shell/client_test.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/http_client.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/update_channel.h"
#include "testing/wait.h"

namespace larkspindle::desktop {
namespace {

using childtest::DesktopChild;
using shell::testclient::Page;

// Start-up must not run a service of the checkout on the default port.
void NoAutomaticStart(const testing::TempDir& home) {
  home.WriteFile(".config/larkspindle/desktop-settings.json",
                 R"({"autoStartBackend":false,"floatingWidgetEnabled":false})", 0600);
}

std::string UpdateArchive(const testing::TempDir& tmp) {
  const std::string path = tmp.Join("update.tar.gz");
  EXPECT_EQ(runtime::testdata::WriteTestArchive(
                path, "tgz",
                {{"bin/larkspindle-desktop", base::RandomBytes(400 * 1024).value, 0755},
                 {"lib/larkspindle/tree-files.txt", "bin/larkspindle-desktop\nlib/larkspindle/tree-files.txt\n"}}),
            "");
  return base::ReadFile(path).value;
}

// A page connected to the running program.
struct Session {
  explicit Session(const DesktopChild& p) {
    const std::string url = p.WaitLaunchURL();
    if (url.empty()) return;
    port = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto session = shell::testclient::Launch(port, url);
    connected = page.Connect(port, session, "http://127.0.0.1:" + std::to_string(port)) == 101;
    page.PageLoaded();
  }
  // The answer to call id, with every event that came before it.
  base::Json Answer(int id, std::vector<base::Json>* events = nullptr) {
    while (true) {
      base::Json msg = page.Receive();
      if (msg.is_discarded()) return msg;
      if (msg.contains("id") && msg["id"] == id) return msg;
      if (events && msg.contains("event")) events->push_back(msg);
    }
  }
  int port = 0;
  bool connected = false;
  Page page;
};

using namespace std::chrono_literals;

constexpr const char* kArtifact = "larkspindle-desktop_0.2.1_linux-amd64.tar.gz";
// A running desktop: the first stage (bin/larkspindle-desktop) has become
// the desktop program beside it.
constexpr const char* kRunningDesktop = "/bin/larkspindle-desktop-main";

// The pids of the processes running the program at exe, or, with a prefix,
// any program whose path begins with it.
std::vector<int> RunningProgram(const std::string& exe, bool prefix = false) {
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && (prefix ? base::HasPrefix(target.string(), exe) : target.string() == exe)) {
      out.push_back(std::atoi(name.c_str()));
    }
  }
  return out;
}

// A user's install in <home>/.local/opt/larkspindle, as scripts/install
// makes it, and a newer tree for the channel.
class InstalledProgram : public ::testing::Test {
 public:
  void SetUp() override {
    // Start-up runs the service on the port of the listen address in its
    // configuration: a free one, never the default another program may hold.
    service_port_ = testing::FreePort();
    home_.WriteFile(".larkspindle/config.json",
                    R"({"listen":"127.0.0.1:)" + std::to_string(service_port_) + R"("})", 0600);
    tree_ = home_.Join(".local/opt/larkspindle");
    ASSERT_TRUE(Install(tree_)) << install_output_;
  }

  void TearDown() override {
    // Whatever runs from the tree now: the relaunched program, which the
    // updater left running (its service ends with it).
    for (int pid : RunningProgram(tree_ + kRunningDesktop)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(testing::WaitUntil([&] { return RunningProgram(tree_ + kRunningDesktop).empty(); }, 20s));
    for (int pid : RunningProgram(tree_ + kRunningDesktop)) ::kill(pid, SIGKILL);
    // The updater writes its last lines after it started the program.
    EXPECT_TRUE(testing::WaitUntil([&] { return RunningProgram(UpdaterCopyPrefix(), true).empty(); }, 20s));
  }

  bool Install(const std::string& prefix) {
    base::ProcessOptions opts;
    opts.argv = {base::LookPath("cmake").value, "--install", testing::BuildDir(), "--prefix", prefix, "--strip"};
    base::RunResult run = base::Run(std::move(opts), 120s);
    install_output_ = run.combined;
    return !run.err;
  }

  // The tree installed anew elsewhere, marked as release 0.2.1, packed under
  // a top directory as the channel serves it; program replaces its desktop
  // program when not empty.
  std::string NewTreeArchive(const std::string& program = "") {
    const std::string top = "larkspindle-desktop-0.2.1-linux-amd64";
    const std::string root = tmp_.Join("new/" + top);
    EXPECT_TRUE(Install(root)) << install_output_;
    tmp_.WriteFile("new/" + top + "/share/larkspindle/release", "0.2.1\n");
    const std::string list = root + "/lib/larkspindle/tree-files.txt";
    EXPECT_FALSE(base::WriteFile(list, testing::ReadAll(list) + "share/larkspindle/release\n", 0644));
    if (!program.empty()) {
      EXPECT_FALSE(base::WriteFile(root + "/bin/larkspindle-desktop", program, 0755));
    }
    std::vector<runtime::testdata::ArchiveMember> members;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.Join("new"))) {
      const std::string rel = entry.path().lexically_relative(tmp_.Join("new")).string();
      if (entry.is_directory()) {
        members.push_back({rel + "/", "", 0755, true});
      } else {
        const auto perms = static_cast<mode_t>(std::filesystem::status(entry.path()).permissions());
        members.push_back({rel, testing::ReadAll(entry.path().string()), perms & 0777});
      }
    }
    const std::string archive = tmp_.Join(kArtifact);
    EXPECT_EQ(runtime::testdata::WriteTestArchive(archive, "tgz", members), "");
    return testing::ReadAll(archive);
  }

  std::string SelfUpdateDir() const {
    testing::ScopedEnv home("HOME", home_.path());
    return settings::RuntimeDir().value + "/self-update";
  }
  std::string UpdaterCopyPrefix() const { return SelfUpdateDir() + "/helper/larkspindle-updater-"; }
  selfupdate::Status Status() const { return selfupdate::ReadStatus(SelfUpdateDir() + "/status.json").value; }

  // Runs the installed program from / and has its page install the update;
  // the program quits by itself once the updater has it.
  void InstallUpdateThroughThePage(const std::string& archive) {
    channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = archive});
    childtest::ChildOptions options{.args = {"--no-browser", "--ui-port", "0"},
                                    .env = {{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", channel_.channel_url()}},
                                    .dir = "/"};
    DesktopChild p(home_, options, tree_ + "/bin/larkspindle-desktop");
    ASSERT_FALSE(p.start_err_) << p.start_err_.message();
    const std::string url = p.WaitLaunchURL();
    ASSERT_FALSE(url.empty()) << p.ErrText();
    const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
    shell::testclient::Page page;
    ASSERT_EQ(page.Connect(port, shell::testclient::Launch(port, url), "http://127.0.0.1:" + std::to_string(port)),
              101);
    page.PageLoaded();
    page.Call(1, "InstallDesktopUpdate");
    base::Json answer;
    do {
      answer = page.Receive();
    } while (!answer.is_discarded() && !(answer.contains("id") && answer["id"] == 1));
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << p.ErrText();
    EXPECT_EQ(answer["result"]["phase"], "restarting");
    EXPECT_FALSE(p.proc_->Wait()) << p.ErrText();
  }

  // Waits for the updater's last word.
  selfupdate::Status Outcome() const {
    testing::WaitUntil(
        [&] {
          const std::string phase = Status().phase;
          return phase == "done" || phase == "failed";
        },
        150s, 100ms);
    return Status();
  }

  testing::TempDir home_;
  testing::TempDir tmp_;
  testing::UpdateChannel channel_;
  int service_port_ = 0;
  std::string tree_;
  std::string install_output_;
};

TEST_F(InstalledProgram, UpdatesItselfAndRunsTheNewTreeFromTheSamePath) {
  InstallUpdateThroughThePage(NewTreeArchive());
  const selfupdate::Status status = Outcome();
  ASSERT_EQ(status.phase, "done") << status.message << "\n" << testing::ReadAll(SelfUpdateDir() + "/updater.log");
  EXPECT_EQ(status.message, "Desktop 已更新到 0.2.1");
  EXPECT_EQ(status.version, "0.2.1");

  // The new tree is in place, the old one gone, nothing left beside it.
  EXPECT_EQ(testing::ReadAll(tree_ + "/share/larkspindle/release"), "0.2.1\n");
  EXPECT_EQ(testing::DirEntries(home_.Join(".local/opt")), std::vector<std::string>{"larkspindle"});
  // The new program runs from the same path, with a healthy service of the
  // new tree.
  const std::vector<int> running = RunningProgram(tree_ + kRunningDesktop);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(testing::WaitUntil([&] { return !testing::ServiceChildren(running[0]).empty(); }));
  const auto service = testing::ServiceChildren(running[0]).front();
  EXPECT_EQ(service.argv[0], tree_ + "/bin/larkspindle");
  EXPECT_EQ(testing::FlagValue(service.argv, "--listen"), "0.0.0.0:" + std::to_string(service_port_));
  base::HttpClient http;
  const base::HttpResponse health =
      http.Get(base::Context::Background(), "http://127.0.0.1:" + std::to_string(service_port_) + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"ok\":true"), std::string::npos) << health.body;
  EXPECT_NE(testing::ReadAll(SelfUpdateDir() + "/updater.log").find("updated to 0.2.1"), std::string::npos);
}

TEST_F(InstalledProgram, ANewTreeThatCannotStartIsRolledBackAndTheOldOneRuns) {
  InstallUpdateThroughThePage(NewTreeArchive("#!/bin/sh\necho the new program fails >&2\nexit 1\n"));
  const selfupdate::Status status = Outcome();
  EXPECT_EQ(status.phase, "failed");
  EXPECT_EQ(status.message, "新版本 Desktop 未能启动（启动后退出：exit status 1），已恢复原来的版本");
  // The old tree is back and runs again; nothing of the new one is left.
  EXPECT_FALSE(base::PathExists(tree_ + "/share/larkspindle/release"));
  EXPECT_EQ(testing::DirEntries(home_.Join(".local/opt")), std::vector<std::string>{"larkspindle"});
  EXPECT_TRUE(testing::WaitUntil([&] { return RunningProgram(tree_ + kRunningDesktop).size() == 1; }));
  EXPECT_NE(testing::ReadAll(SelfUpdateDir() + "/updater.log").find("the new program fails"), std::string::npos);
}

TEST(SelfUpdateProgram, FromTheBuildDirectoryTheUpdateStopsBeforeTheHandOver) {
  testing::TempDir home;
  testing::TempDir tmp;
  NoAutomaticStart(home);
  testing::UpdateChannel channel;
  channel.Publish({.version = "0.2.1", .zip = UpdateArchive(tmp)});
  DesktopChild p(home, {.args = {"--no-browser", "--ui-port", "0"},
                        .env = {{"LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL", channel.channel_url()}},
                        .dir = tmp.path()});
  ASSERT_FALSE(p.start_err_) << p.start_err_.message();
  Session s(p);
  ASSERT_TRUE(s.connected) << p.ErrText();

  s.page.Call(1, "InstallDesktopUpdate");
  std::vector<base::Json> events;
  EXPECT_EQ(s.Answer(1, &events),
            base::Json::parse(R"({"id":1,"error":"当前运行环境不是 LarkSpindle 安装目录，不能自动替换"})"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"]["phase"], "extracting");

  s.page.Call(2, "GetDesktopUpdateStatus");
  const base::Json status = s.Answer(2);
  EXPECT_EQ(status["result"]["phase"], "failed");
  EXPECT_EQ(status["result"]["message"], "当前运行环境不是 LarkSpindle 安装目录，不能自动替换");
  EXPECT_FALSE(p.proc_->Finished());

  ASSERT_FALSE(p.proc_->Signal(SIGTERM));
  EXPECT_FALSE(p.proc_->Wait());
}

}  // namespace
}  // namespace larkspindle::desktop
