#include "desktop-app/internal/processutil/supervised_child.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::processutil {
namespace {

using testing::WaitUntil;

using testing::ProcessGone;

std::vector<std::string> Messages(const SupervisedChild& child) {
  std::vector<std::string> out;
  for (const auto& line : child.Lines()) out.push_back(line.message);
  return out;
}

bool HasMessage(const SupervisedChild& child, std::string_view text) {
  for (const auto& line : child.Lines()) {
    if (line.message == text) return true;
  }
  return false;
}

// The exits an owner was told about.
struct ExitLog {
  std::mutex mu;
  std::vector<ChildExit> exits;
  std::function<void(const ChildExit&)> Hook() {
    return [this](const ChildExit& e) {
      std::lock_guard lock(mu);
      exits.push_back(e);
    };
  }
  std::vector<ChildExit> Get() {
    std::lock_guard lock(mu);
    return exits;
  }
};

class SupervisedChildTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    return testing::WriteScript(dir_.path(), name, body);
  }
  SupervisedChildOptions Options(size_t ring = 50) {
    SupervisedChildOptions o;
    o.ring_size = ring;
    o.redactor = redactor_;
    o.on_exit = exits_.Hook();
    return o;
  }
  base::ProcessOptions Argv(std::vector<std::string> argv) {
    base::ProcessOptions p;
    p.argv = std::move(argv);
    return p;
  }
  // A child that starts a grandchild (its pid in the file "grandchild"),
  // says so and waits.
  std::string Parent() {
    return Script("parent.sh", "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > '" + dir_.Join("grandchild") +
                                   "'\necho parent up\nwait\n");
  }
  int Grandchild() {
    std::ifstream in(dir_.Join("grandchild"));
    int pid = -1;
    in >> pid;
    return pid;
  }

  testing::TempDir dir_;
  std::shared_ptr<logging::Redactor> redactor_ = std::make_shared<logging::Redactor>("/home/fake");
  ExitLog exits_;
};

TEST_F(SupervisedChildTest, LinesAreRedactedAndTheExitIsReportedOnceWithItsRun) {
  SupervisedChildOptions o = Options();
  // The owner takes the lines it wants for itself out of the log.
  std::vector<std::string> taken;
  o.take_line = [&](uint64_t, std::string_view line) {
    if (!base::HasPrefix(line, "ANNOUNCE ")) return false;
    taken.emplace_back(line);
    return true;
  };
  SupervisedChild child(std::move(o));
  child.Log("before the run");
  auto run = child.Start(
      Argv({Script("talk.sh",
                   "echo 'starting with token=abc123 in /home/fake/work'\n"
                   "echo ANNOUNCE here\n"
                   "echo '   '\n"
                   "echo 'failed hard' >&2\n"
                   "exit 3\n")}),
      [&](uint64_t r) { child.Log("owner saw run " + std::to_string(r) + " start"); });
  ASSERT_TRUE(run.ok()) << run.err.message();
  ASSERT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 1; }));
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Started(), 1u);

  const auto got = exits_.Get();
  ASSERT_EQ(got.size(), 1u);
  const ChildExit& e = got.front();
  EXPECT_EQ(e.run, run.value);
  EXPECT_EQ(e.err.message(), "exit status 3");
  EXPECT_TRUE(base::Is(e.err, base::ErrExitStatus));
  // The run's own output and the owner's lines since its start, not what
  // came before; the secret and the home never appear.
  std::vector<std::string> want_run = e.run_messages;
  std::sort(want_run.begin(), want_run.end());
  EXPECT_EQ(want_run, (std::vector<std::string>{"failed hard", "owner saw run 1 start",
                                                "starting with token=[REDACTED] in ~/work"}));
  ASSERT_TRUE(e.newest_message.has_value());
  EXPECT_EQ(*e.newest_message, Messages(child).back());
  EXPECT_EQ(taken, std::vector<std::string>{"ANNOUNCE here"});
  EXPECT_EQ(Messages(child).front(), "before the run");
  EXPECT_EQ(child.LineCount(), 4u);
  for (const auto& line : child.Lines()) {
    EXPECT_FALSE(line.at.empty());
    EXPECT_FALSE(base::Contains(line.message, "abc123"));
  }
}

TEST_F(SupervisedChildTest, RingKeepsTheNewestLinesTrimmedWhenAsked) {
  struct Case {
    bool trim;
    std::string want_last;
  };
  for (const Case& c : {Case{false, "  line 30  "}, Case{true, "line 30"}}) {
    SCOPED_TRACE(c.trim ? "trimmed" : "as written");
    SupervisedChildOptions o = Options(10);
    o.trim_lines = c.trim;
    SupervisedChild child(std::move(o));
    ASSERT_TRUE(
        child.Start(Argv({Script("many.sh", "i=1; while [ $i -le 30 ]; do echo \"  line $i  \"; i=$((i+1)); done\n")}))
            .ok());
    ASSERT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 1; }));
    const auto lines = Messages(child);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.back(), c.want_last);
    EXPECT_TRUE(base::Contains(lines.front(), "line 21"));
    child.ClearLines();
    EXPECT_EQ(child.LineCount(), 0u);
  }
  // A clean exit is reported too, with no error.
  const auto got = exits_.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].err.ok());
}

TEST_F(SupervisedChildTest, StopKillsTheGroupWaitsAndReportsNothing) {
  SupervisedChild child(Options());
  auto run = child.Start(Argv({Parent()}));
  ASSERT_TRUE(run.ok()) << run.err.message();
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(child, "parent up"); }));
  const int pid = child.Pid();
  const int grandchild = Grandchild();
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(child.IsCurrent(run.value));
  // A second start while one runs is refused.
  EXPECT_EQ(child.Start(Argv({"true"})).err, ErrChildRunning);

  SupervisedChild::Stopped stopped = child.Stop();
  EXPECT_TRUE(stopped.was_running);
  EXPECT_TRUE(stopped.err.ok()) << stopped.err.message();
  // Stop has waited: the exit has been seen, the child has been reaped.
  EXPECT_EQ(child.ExitsObserved(), 1u);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(child.Running());
  EXPECT_FALSE(child.IsCurrent(run.value));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); }));
  EXPECT_TRUE(exits_.Get().empty());
  // Nothing to stop now.
  EXPECT_FALSE(child.Stop().was_running);
}

TEST_F(SupervisedChildTest, AnOutsideKillIsReportedOnceAndLeavesNothingRunning) {
  SupervisedChild child(Options());
  auto run = child.Start(Argv({Parent()}));
  ASSERT_TRUE(run.ok()) << run.err.message();
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(child, "parent up"); }));
  const int grandchild = Grandchild();
  ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 1; }));
  const auto got = exits_.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].err.message(), "signal: killed");
  EXPECT_FALSE(child.Running());
  // The grandchild went with its group.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); }));

  // The next run is a new one.
  auto next = child.Start(Argv({"true"}));
  ASSERT_TRUE(next.ok());
  EXPECT_GT(next.value, run.value);
  ASSERT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 2; }));
  EXPECT_EQ(exits_.Get().size(), 2u);
}

TEST_F(SupervisedChildTest, TheEndOfTheContextKillsTheChild) {
  SupervisedChild child(Options());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::ProcessOptions p = Argv({Parent()});
  p.ctx = ctx;
  ASSERT_TRUE(child.Start(std::move(p)).ok());
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(child, "parent up"); }));
  const int grandchild = Grandchild();
  cancel();
  ASSERT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 1; }));
  ASSERT_EQ(exits_.Get().size(), 1u);
  EXPECT_EQ(exits_.Get()[0].err.message(), "signal: killed");
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); }));
}

TEST_F(SupervisedChildTest, TheDestructorKillsAndWaitsWhileOutputFlows) {
  // The hooks use state that the test destroys right after the child: the
  // destructor must have joined every task that could still call them.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto late_calls = std::make_shared<std::atomic<int>>(0);
  int pid = -1, grandchild = -1;
  {
    SupervisedChildOptions o = Options(5);
    o.take_line = [alive, late_calls](uint64_t, std::string_view) {
      if (!alive->load()) ++*late_calls;
      return false;
    };
    o.on_exit = [alive, late_calls](const ChildExit&) {
      if (!alive->load()) ++*late_calls;
    };
    SupervisedChild child(std::move(o));
    ASSERT_TRUE(child
                    .Start(Argv({Script("chatty.sh", "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > '" +
                                                         dir_.Join("grandchild") +
                                                         "'\nwhile true; do echo chatter; done\n")}))
                    .ok());
    ASSERT_TRUE(WaitUntil([&] { return HasMessage(child, "chatter") && Grandchild() > 0; }));
    pid = child.Pid();
    grandchild = Grandchild();
  }
  alive->store(false);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); }));
  EXPECT_EQ(late_calls->load(), 0);
}

TEST_F(SupervisedChildTest, StandardInputReachesItsRunAndNoLaterOne) {
  SupervisedChild child(Options());
  base::ProcessOptions p = Argv({Script("echo-in.sh", "while read -r line; do echo \"got $line\"; done\necho end\n")});
  p.stdin_mode = base::ProcessStdin::kPipe;
  auto run = child.Start(std::move(p));
  ASSERT_TRUE(run.ok()) << run.err.message();
  EXPECT_TRUE(child.WriteStdin(run.value, "one\n").ok());
  EXPECT_TRUE(child.CloseStdin(run.value).ok());
  // The end of input ends the child.
  ASSERT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 1; }));
  EXPECT_EQ(Messages(child), (std::vector<std::string>{"got one", "end"}));

  // The run has ended: a write fails as on a closed pipe, a close has
  // nothing left to do; a run that never was is the same.
  for (uint64_t gone : {run.value, run.value + 1, uint64_t{0}}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(child.WriteStdin(gone, "two\n").message(), "write |1: broken pipe");
    EXPECT_TRUE(child.CloseStdin(gone).ok());
  }
}

TEST_F(SupervisedChildTest, AStartFailureLeavesNoRun) {
  SupervisedChild child(Options());
  auto run = child.Start(Argv({dir_.Join("missing-program")}));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.err.message(), "fork/exec " + dir_.Join("missing-program") + ": no such file or directory");
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Started(), 0u);
  EXPECT_FALSE(child.IsCurrent(1));
  EXPECT_TRUE(exits_.Get().empty());
}

// Under the group leader the owner sees what it would see of the child
// alone: its lines, its standard input, its own end and its start failure.
TEST_F(SupervisedChildTest, UnderTheGroupLeaderTheChildsOwnOutputInputAndEndAreReported) {
  const std::string leader = testing::BuildDir() + "/bin/" + base::kGroupLeaderProgram;
  auto under_leader = [&](const std::string& program) {
    base::ProcessOptions p = Argv({program});
    p.group_leader = leader;
    p.stdin_mode = base::ProcessStdin::kPipe;
    return p;
  };
  struct Case {
    const char* name;
    const char* ending;
    std::string err;
  };
  const Case cases[] = {
      {"a clean exit", "exit 0", ""},
      {"an exit status", "exit 3", "exit status 3"},
      {"killed", "kill -KILL $$", "signal: killed"},
      {"terminated", "kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitLog exits;
    SupervisedChildOptions o = Options();
    o.on_exit = exits.Hook();
    SupervisedChild child(std::move(o));
    auto run = child.Start(
        under_leader(Script("ends.sh", std::string("read -r line; echo \"got $line\"; echo 'to stderr' >&2\n") + c.ending + "\n")));
    ASSERT_TRUE(run.ok()) << run.err.message();
    EXPECT_TRUE(child.WriteStdin(run.value, "one\n").ok());
    ASSERT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 1; }));
    ASSERT_EQ(exits.Get().size(), 1u);
    EXPECT_EQ(exits.Get()[0].err.message(), c.err);
    auto lines = Messages(child);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"got one", "to stderr"}));
  }

  // A program that cannot run fails the start as it would without the leader.
  SupervisedChild child(Options());
  const std::string plain = dir_.Join("plain.sh");
  ASSERT_FALSE(base::WriteFile(plain, "echo hi\n", 0644));
  auto refused = child.Start(under_leader(plain));
  EXPECT_EQ(refused.err.message(), "fork/exec " + plain + ": permission denied");
  EXPECT_EQ(child.Started(), 0u);
  EXPECT_FALSE(child.Running());

  // A stop ends the whole group: the leader, the child and what it started.
  auto run = child.Start(under_leader(Parent()));
  ASSERT_TRUE(run.ok()) << run.err.message();
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(child, "parent up"); }));
  const int leader_pid = child.Pid();
  const int grandchild = Grandchild();
  EXPECT_TRUE(IsSupervisedGroup(leader_pid));
  EXPECT_EQ(::getpgid(grandchild), leader_pid);
  EXPECT_TRUE(child.Stop().err.ok());
  EXPECT_TRUE(ProcessGone(leader_pid));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); }));
  EXPECT_FALSE(IsSupervisedGroup(leader_pid));
  EXPECT_TRUE(exits_.Get().empty());
}

// A script (written into dir) that starts a process in a session of its
// own, which writes its pid to escapee_file; says "up", then waits for a
// line on its standard input and ends.
std::string EscapingScript(const std::string& dir, const std::string& escapee_file) {
  return testing::WriteScript(dir, "escaping.sh",
                              "setsid sh -c 'echo $$ > \"$1\"; exec sleep 1000' escapee '" + escapee_file +
                                  "' </dev/null >/dev/null 2>&1 &\necho up\nread -r line\n");
}

int PidIn(const std::string& file) {
  auto text = base::ReadFile(file);
  return text.ok() ? std::atoi(text.value.c_str()) : 0;
}

// Run by WhatLeavesTheGroupEndsWithTheLeader in a program of its own: runs
// the escaping script under the group leader and waits to be killed.
TEST(SupervisedChildHelper, RunsAnEscapingScriptUnderTheLeader) {
  const char* escapee = std::getenv("LS_SUPERVISED_HELPER_ESCAPEE");
  if (escapee == nullptr) GTEST_SKIP() << "run by WhatLeavesTheGroupEndsWithTheLeader";
  // Killed, it removes nothing: its files go into the directory of the
  // test that runs it.
  SupervisedChild child(SupervisedChildOptions{.ring_size = 10});
  base::ProcessOptions p;
  p.argv = {EscapingScript(base::DirName(escapee), escapee)};
  p.group_leader = testing::BuildDir() + "/bin/" + base::kGroupLeaderProgram;
  p.stdin_mode = base::ProcessStdin::kPipe;
  ASSERT_TRUE(child.Start(std::move(p)).ok());
  while (true) ::pause();
}

// What the script started in a session of its own is no member of the
// group, yet it ends with the script's run however that ends: stopped, by
// the end of its context, by the script's own end, or with the program
// killed by SIGKILL.
TEST_F(SupervisedChildTest, WhatLeavesTheGroupEndsWithTheLeader) {
  const std::string leader = testing::BuildDir() + "/bin/" + base::kGroupLeaderProgram;
  struct Case {
    const char* name;
    std::function<void(SupervisedChild&, uint64_t run, const base::CancelFunc& cancel)> end;
  };
  const Case cases[] = {
      {"stopped", [](SupervisedChild& c, uint64_t, const base::CancelFunc&) { EXPECT_TRUE(c.Stop().err.ok()); }},
      {"the end of its context", [](SupervisedChild&, uint64_t, const base::CancelFunc& cancel) { cancel(); }},
      {"the script's own end",
       [](SupervisedChild& c, uint64_t run, const base::CancelFunc&) { EXPECT_TRUE(c.WriteStdin(run, "done\n").ok()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escapee_file = dir_.Join("escapee-" + std::to_string(n++));
    SupervisedChild child(Options());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    base::ProcessOptions p = Argv({EscapingScript(dir_.path(), escapee_file)});
    p.group_leader = leader;
    p.stdin_mode = base::ProcessStdin::kPipe;
    p.ctx = ctx;
    auto run = child.Start(std::move(p));
    ASSERT_TRUE(run.ok()) << run.err.message();
    ASSERT_TRUE(WaitUntil([&] { return HasMessage(child, "up") && PidIn(escapee_file) > 0; }));
    const int leader_pid = child.Pid();
    const int escapee = PidIn(escapee_file);
    EXPECT_EQ(::getsid(escapee), escapee) << "it left the session";
    c.end(child, run.value, cancel);
    EXPECT_TRUE(WaitUntil([&] { return child.ExitsObserved() == 1; }));
    EXPECT_TRUE(ProcessGone(leader_pid));
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(escapee); }));
    cancel();
  }

  // The program killed by SIGKILL: the leader ends everything below it.
  const std::string escapee_file = dir_.Join("escapee-killed");
  base::ProcessOptions opts;
  opts.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=SupervisedChildHelper.RunsAnEscapingScriptUnderTheLeader"};
  opts.env = {{"LS_SUPERVISED_HELPER_ESCAPEE", escapee_file}};
  auto helper = base::Process::Start(std::move(opts));
  ASSERT_TRUE(helper.ok()) << helper.err.message();
  ASSERT_TRUE(WaitUntil([&] { return PidIn(escapee_file) > 0; }, std::chrono::seconds(30)));
  const int escapee = PidIn(escapee_file);
  ASSERT_EQ(::getsid(escapee), escapee);
  ASSERT_FALSE(helper.value->Kill());
  EXPECT_EQ(helper.value->Wait().message(), "signal: killed");
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(escapee); }));
}

TEST_F(SupervisedChildTest, ConcurrentStartsStopsAndReaders) {
  SupervisedChild child(Options(20));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)child.Lines();
      (void)child.Running();
      (void)child.LineCount();
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        if ((i + k) % 2 == 0) {
          (void)child.Start(Argv({"sh", "-c", "echo hello; sleep 1000"}));
        } else {
          (void)child.Stop();
        }
        child.Log("worker " + std::to_string(i));
      }
    });
  }
  for (auto& w : workers) w.join();
  (void)child.Stop();
  stop.store(true);
  reader.join();
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.ExitsObserved(), child.Started());
}

}  // namespace
}  // namespace larkspindle::processutil
