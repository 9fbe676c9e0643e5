#include "desktop-app/internal/processutil/port_cleanup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/processutil/supervised_child.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::processutil {
namespace {

using testing::ProcessGone;
using testing::WaitUntil;

// A child that sleeps until killed; reaped by its own waiter.
std::shared_ptr<base::Process> Sleeper() {
  base::ProcessOptions opts;
  opts.argv = {"sleep", "1000"};
  auto p = base::Process::Start(std::move(opts));
  EXPECT_TRUE(p.ok()) << p.err.message();
  return p.value;
}

// The port the clean-up is asked to free in these tests: a free one of
// this machine's, never a default port that something else may hold.
const int kPort = testing::FreePort();
const std::string kAddress = "127.0.0.1:" + std::to_string(kPort);

// A child that listens on 127.0.0.1:port (beside others of ours there)
// until killed; reaped by its own waiter.
std::shared_ptr<base::Process> Listener(int port = kPort) {
  std::mutex mu;
  bool up = false;
  base::ProcessOptions opts;
  opts.argv = {"python3", "-c",
               "import signal,socket\n"
               "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
               "s.bind(('127.0.0.1'," + std::to_string(port) + ")); s.listen()\n"
               "print('up', flush=True)\n"
               "signal.pause()\n"};
  opts.stdout_to = base::ProcessOutput::Pipe();
  opts.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    up = up || line == "up";
  };
  auto p = base::Process::Start(std::move(opts));
  EXPECT_TRUE(p.ok()) << p.err.message();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return up;
  }));
  return p.value;
}

// A fake lsof on PATH that records its arguments and answers with a script.
class FakeLsof {
 public:
  // The listeners of these tests may start while it is on PATH.
  explicit FakeLsof(const std::string& answer) : bin_({"python3"}) {
    bin_.Add("lsof", "printf '%s\\n' \"$@\" >> '" + calls_ + "'\n" + answer);
  }
  // Every argument of every call, one per element.
  std::vector<std::string> Args() const {
    auto text = base::ReadFile(calls_);
    if (!text.ok()) return {};
    std::vector<std::string> out;
    for (auto& l : base::Split(text.value, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

 private:
  testing::FakeBinDir bin_;
  std::string calls_ = bin_.path() + "/calls.txt";
};

TEST(ParsePidList, KeepsPositiveNumbersSortedOnce) {
  EXPECT_EQ(ParsePidList("42\n 7 \n42\njunk\n0\n-5\n\n12x\n99999999999\n3"), (std::vector<int>{3, 7, 42}));
  EXPECT_TRUE(ParsePidList("").empty());
}

TEST(KillListeningProcess, RefusesAddressesWithoutAPlainPortAndRunsNoLsof) {
  FakeLsof lsof("exit 1");
  for (const char* address : {"127.0.0.1:", "127.0.0.1", "18787", "127.0.0.1:1-65535", "127.0.0.1:0", "127.0.0.1:65536",
                              "127.0.0.1:+80", "127.0.0.1:８０", "127.0.0.1:-1", "127.0.0.1: ", ""}) {
    SCOPED_TRACE(address);
    KillOutcome out = KillListeningProcess(address);
    EXPECT_FALSE(out.killed);
    EXPECT_EQ(out.err.message(), "监听地址不合法");
  }
  EXPECT_TRUE(lsof.Args().empty());
}

TEST(KillListeningProcess, AsksLsofForTheListenersOfThePortWhateverTheHost) {
  for (const char* address : {"127.0.0.1:18787", " 10.0.2.2:18787 ", "[::1]:18787", "localhost:018787"}) {
    SCOPED_TRACE(address);
    FakeLsof lsof("exit 1");
    KillOutcome out = KillListeningProcess(address);
    EXPECT_FALSE(out.killed);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(lsof.Args(), (std::vector<std::string>{"-nP", "-tiTCP:18787", "-sTCP:LISTEN"}));
  }
}

TEST(KillListeningProcess, KillsEachListedPidOnce) {
  auto child = Listener();
  const std::string pid = std::to_string(child->pid());
  FakeLsof lsof("printf '%s\\n' junk 0 -5 " + pid + " " + pid);
  KillOutcome out = KillListeningProcess(kAddress);
  EXPECT_TRUE(out.killed);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(child->Wait().message(), "signal: killed");
}

TEST(KillListeningProcess, LsofOutcomes) {
  struct Case {
    const char* name;
    const char* answer;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"nothing listens", "exit 1", ""},
      {"only junk", "printf 'junk\\n0\\n-5\\n'", ""},
      {"another failure", "echo broken >&2; exit 2", "exit status 2"},
      {"ended by a signal", "kill -9 $$", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLsof lsof(c.answer);
    KillOutcome out = KillListeningProcess("127.0.0.1:18787");
    EXPECT_FALSE(out.killed);
    EXPECT_EQ(out.err.message(), c.error);
  }
}

TEST(KillListeningProcess, MissingLsofIsAnError) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path());
  KillOutcome out = KillListeningProcess("127.0.0.1:18787");
  EXPECT_FALSE(out.killed);
  EXPECT_TRUE(base::Is(out.err, base::ErrExecNotFound)) << out.err.message();
}

TEST(KillListeningProcess, AFailedPidIsNamedWhileTheOthersAreKilled) {
  auto child = Listener();
  auto pid_max = base::ReadFile("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(pid_max.ok());
  const std::string bad = std::to_string(std::stoll(base::TrimSpace(pid_max.value)) + 1);
  FakeLsof lsof("printf '%s\\n' " + bad + " " + std::to_string(child->pid()));
  KillOutcome out = KillListeningProcess(kAddress);
  EXPECT_TRUE(out.killed);
  EXPECT_EQ(out.err.message(), "停止端口占用进程失败：" + bad);
  EXPECT_EQ(child->Wait().message(), "signal: killed");
  // Several failures are named in ascending order, joined by ", ".
  auto other = Listener();
  const std::string self = std::to_string(::getpid());
  FakeLsof both("printf '%s\\n' " + bad + " " + self + " " + std::to_string(other->pid()));
  out = KillListeningProcess(kAddress);
  EXPECT_TRUE(out.killed);
  EXPECT_EQ(out.err.message(), "停止端口占用进程失败：" + self + ", " + bad);
  EXPECT_EQ(other->Wait().message(), "signal: killed");
}

TEST(KillListeningProcess, NeverKillsThisProgramButNamesIt) {
  auto child = Listener();
  const std::string self = std::to_string(::getpid());
  FakeLsof lsof("printf '%s\\n' " + self + " " + std::to_string(child->pid()));
  KillOutcome out = KillListeningProcess(kAddress);
  EXPECT_TRUE(out.killed);
  EXPECT_EQ(out.err.message(), "停止端口占用进程失败：" + self);
  EXPECT_EQ(child->Wait().message(), "signal: killed");
}

// The real user id of pid as its status gives it; -1 when unreadable.
long RealUidOf(int pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return -1;
  for (const auto& line : base::Split(status.value, "\n")) {
    if (base::HasPrefix(line, "Uid:")) return std::stol(base::Fields(line.substr(4)).front());
  }
  return -1;
}

TEST(KillListeningProcess, SparesWhatIsNotOursToKillAndNamesIt) {
  testing::TempDir dir;
  // A supervised child that started a child of its own: both are in its group.
  SupervisedChild supervised(SupervisedChildOptions{.ring_size = 10});
  base::ProcessOptions script;
  script.argv = {"sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > '" + dir.Join("grandchild") + "'; wait"};
  ASSERT_TRUE(supervised.Start(std::move(script)).ok());
  int grandchild = 0;
  ASSERT_TRUE(WaitUntil([&] {
    auto text = base::ReadFile(dir.Join("grandchild"));
    grandchild = text.ok() ? std::atoi(text.value.c_str()) : 0;
    return grandchild > 0;
  }));
  auto pid_max = base::ReadFile("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(pid_max.ok());

  struct Case {
    std::string name;
    int pid;
    bool spared;  // named in the error; when it is a process, it stays alive
  };
  std::vector<Case> cases = {
      {"PID 1", 1, true},
      {"this program", static_cast<int>(::getpid()), true},
      {"a supervised child", supervised.Pid(), true},
      {"what a supervised child started", grandchild, true},
      {"no such process", static_cast<int>(std::stoll(base::TrimSpace(pid_max.value)) + 1), true},
  };
  // Another user's process can be started only as root.
  std::shared_ptr<base::Process> other;
  if (::getuid() == 0) {
    base::ProcessOptions opts;
    opts.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "1000"};
    auto started = base::Process::Start(std::move(opts));
    ASSERT_TRUE(started.ok()) << started.err.message();
    other = started.value;
    ASSERT_TRUE(WaitUntil([&] { return RealUidOf(other->pid()) == 65534; }));
    cases.push_back({"another user's process", other->pid(), true});
  } else {
    std::cout << "not root: no process of another user to spare\n";
  }
  // lsof named it a moment ago; its number has since gone to a process
  // of ours that listens on nothing, or on another port.
  auto idle = Sleeper();
  cases.push_back({"a process of ours that listens on nothing", idle->pid(), true});
  auto elsewhere = Listener(testing::FreePort());
  cases.push_back({"a process of ours that listens on another port", elsewhere->pid(), true});
  auto plain = Listener();
  cases.push_back({"a child of ours that is not supervised", plain->pid(), false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Beside it, a child the clean-up may kill.
    auto killable = Listener();
    FakeLsof lsof("printf '%s\\n' " + std::to_string(c.pid) + " " + std::to_string(killable->pid()));
    KillOutcome out = KillListeningProcess(kAddress);
    EXPECT_TRUE(out.killed);
    EXPECT_EQ(killable->Wait().message(), "signal: killed");
    EXPECT_EQ(out.err.message(), c.spared ? "停止端口占用进程失败：" + std::to_string(c.pid) : "");
    if (c.spared && c.name != "no such process") {
      EXPECT_FALSE(ProcessGone(c.pid));
    }
  }
  EXPECT_EQ(plain->Wait().message(), "signal: killed");
  EXPECT_TRUE(supervised.Running());

  // All of them at once: nothing is killed, so the clean-up fails, naming
  // each in ascending order.
  std::vector<int> spared;
  for (const Case& c : cases) {
    if (c.spared) spared.push_back(c.pid);
  }
  std::sort(spared.begin(), spared.end());
  std::vector<std::string> listed;
  for (int pid : spared) listed.push_back(std::to_string(pid));
  FakeLsof lsof("printf '%s\\n' " + base::Join(listed, " "));
  KillOutcome out = KillListeningProcess(kAddress);
  EXPECT_FALSE(out.killed);
  EXPECT_EQ(out.err.message(), "停止端口占用进程失败：" + base::Join(listed, ", "));
  EXPECT_TRUE(supervised.Running());
  EXPECT_FALSE(ProcessGone(grandchild));

  // Once its supervisor has stopped it, a child is no longer spared.
  (void)supervised.Stop();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); }));
  if (other) {
    EXPECT_FALSE(other->Finished());
    (void)other->Kill();
    (void)other->Wait();
  }
  for (const auto& spared_child : {idle, elsewhere}) {
    EXPECT_FALSE(spared_child->Finished());
    (void)spared_child->Kill();
    (void)spared_child->Wait();
  }
}

// With the system's own lsof: a child listening on a loopback port is killed.
TEST(KillListeningProcess, RealLsofKillsAChildListener) {
  // The system's lsof, never one a user put in front of it.
  testing::FakeBinDir bin({"lsof", "python3"});
  std::mutex mu;
  std::string port;
  base::ProcessOptions opts;
  opts.argv = {"python3", "-c",
               "import socket,time\n"
               "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
               "print(s.getsockname()[1], flush=True)\n"
               "time.sleep(1000)\n"};
  opts.stdout_to = base::ProcessOutput::Pipe();
  opts.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    port = std::string(line);
  };
  auto child = base::Process::Start(std::move(opts));
  ASSERT_TRUE(child.ok()) << child.err.message();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !port.empty();
  }));
  std::string address;
  {
    std::lock_guard lock(mu);
    address = "localhost:" + port;
  }
  KillOutcome out = KillListeningProcess(address);
  EXPECT_TRUE(out.killed);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(child.value->Wait().message(), "signal: killed");
  // Nothing listens any more.
  KillOutcome again = KillListeningProcess(address);
  EXPECT_FALSE(again.killed);
  EXPECT_FALSE(again.err) << again.err.message();
}

}  // namespace
}  // namespace larkspindle::processutil
