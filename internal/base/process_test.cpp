/*
 * Exercises Process, Run, StartDetached, RaiseOpenFileLimit and LookPath against real child
 * processes, mostly small shell scripts that the fixture writes into a fresh temporary directory.
 * Lines gathers one stream's lines under a mutex, because the callbacks run on reader threads
 * while the test thread reads them or polls them through WaitUntil. OpenFds, PidGone and
 * ProcStatus read /proc to see a child's open descriptors, whether it still runs, and its status
 * fields. Many tests repeat each case once with a plain start and once supervised. Behaviour of
 * the whole program (parent death, a hand-over across exec) is tested by starting this same test
 * binary again with a gtest filter and an LS_PROCESS_HELPER value; the ProcessHelper tests skip
 * themselves unless that variable selects them.
 */
#include "internal/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/fd_headroom.h"
#include "testing/fake_exec.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;
using larkspindle::testing::ScopedEnv;
using larkspindle::testing::TempDir;
using larkspindle::testing::WaitUntil;
using larkspindle::testing::WriteScript;
using ::testing::ElementsAre;

// Collects the lines of one stream from the reader thread.
struct Lines {
  // Guards lines: the callback appends from a reader thread while the test thread calls Get or
  // Has, often inside a WaitUntil poll.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback captures this, so a Lines must stay alive until the Process's Wait has returned,
  // the point after which no callback runs.
  ProcessLineFunc Func() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      // Copies the view into an owned string, so nothing kept here points into the reader's buffer
      // once the callback returns.
      lines.emplace_back(l);
    };
  }
  // Returns a copy taken under the lock, so the caller can index it while the reader goes on
  // appending.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  // A linear scan under the lock, cheap enough for the short outputs these tests poll for.
  bool Has(const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& x : lines) {
      if (x == l) return true;
    }
    return false;
  }
};

// Entry names of /proc/<pid>/fd, e.g. {"0","1","2"}; an empty set when the directory cannot be
// opened, as for a pid that has gone. Names beginning with '.' are only "." and "..", since the
// real entries are numbers.
std::set<std::string> OpenFds(int pid) {
  std::set<std::string> fds;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  }
  closedir(d);
  return fds;
}

// A pid is gone when /proc has no live process for it (a zombie counts as gone).
bool PidGone(int pid) {
  // A missing stat file (no such pid) counts as gone at once.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stat line is "pid (comm) state ..." and comm may itself hold ')' or spaces, so the last
  // ')' is used: for "123 (sleep) S 1 ..." it is at index 10 and index 12 holds 'S', so the pid is
  // not gone. A line too short to reach the state letter also counts as gone.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// A process left behind by a child is gone (want_gone) or still runs; in
// the latter case it is ended here.
void ExpectLeftoverGone(int pid, bool want_gone) {
  // A leftover expected gone may still be dying, so it is polled for rather than checked once.
  if (want_gone) {
    EXPECT_TRUE(WaitUntil([&] { return PidGone(pid); }));
    return;
  }
  // Checked once and at once: the leftover was alive before its parent ended. It is then killed
  // here, so that no sleep 1000 outlives the test.
  EXPECT_FALSE(PidGone(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return PidGone(pid); }));
}

// Returns the text after "Key:", tab included: "PPid:\t42" gives "\t42", which is why the
// hand-over test compares PPid with a leading tab. An empty string when the key or the process is
// missing.
std::string ProcStatus(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a starts-with test; the appended ':' keeps "Sig" from matching
    // "SigIgn".
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// dir_ is a temporary directory of its own for every test; Script writes a script of the given
// body into it and returns its path.
class ProcessTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    return WriteScript(dir_.path(), name, body);
  }
  TempDir dir_;
};

TEST_F(ProcessTest, ChildGetsOnlyStandardDescriptorsAndDefaultSigpipe) {
  // Descriptors opened without O_CLOEXEC must still stay out of the child.
  const int plain = ::open("/dev/null", O_RDONLY);
  // Both this descriptor and the pipe below are opened without O_CLOEXEC, so only the start's own
  // closing keeps them out of the child.
  ASSERT_GE(plain, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);

  // Once started from the calling thread and once supervised, through the long-lived spawner
  // thread.
  for (bool supervised : {false, true}) {
  SCOPED_TRACE(supervised ? "supervised" : "spawned");
  ProcessOptions opts;
  opts.supervised = supervised;
  opts.argv = {"sleep", "1000"};
  // All three standard streams are pipes, so the ends kept on our side must stay out of the child
  // as well.
  opts.stdin_mode = ProcessStdin::kPipe;
  opts.stdout_to = ProcessOutput::Pipe();
  opts.stderr_to = ProcessOutput::Pipe();
  auto started = Process::Start(opts);
  ASSERT_TRUE(started.ok()) << started.err.message();
  auto p = started.value;

  // sleep may briefly hold a file of its own while it starts; a leaked
  // descriptor stays for good.
  const std::set<std::string> stdio = {"0", "1", "2"};
  // Polled, not checked once: sleep may hold a file of its own briefly while it starts.
  EXPECT_TRUE(WaitUntil([&] { return OpenFds(p->pid()) == stdio; }))
      << ::testing::PrintToString(OpenFds(p->pid()));
  // We ignore SIGPIPE; the child must not inherit that.
  const std::string ignored = ProcStatus(p->pid(), "SigIgn");
  ASSERT_FALSE(ignored.empty());
  // SigIgn is a hexadecimal mask in which signal n is bit n-1; SIGPIPE, 13 on Linux, is bit 12.
  const unsigned long long mask = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << ignored;

  // Finished is awaited before Wait, so Wait is checked on a child that has already been reaped;
  // Kill after that must answer ErrProcessDone.
  EXPECT_TRUE(p->Kill().ok());
  ASSERT_TRUE(WaitUntil([&] { return p->Finished(); }));
  Error err = p->Wait();
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_TRUE(Is(err, ErrExitStatus));
  EXPECT_EQ(p->exit_code(), -1);
  EXPECT_EQ(p->term_signal(), SIGKILL);
  EXPECT_EQ(p->Kill(), ErrProcessDone);
  }
  ::close(plain);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Eight Run calls at once, each feeding cat a text of its own; each line carries its child's
// number and a letter of its own ('a' + i), so a text crossing into another child shows.
TEST_F(ProcessTest, StdinTextReachesOnlyItsOwnChild) {
  const std::string cat = Script("cat.sh", "exec cat\n");
  constexpr int kChildren = 8;
  std::vector<RunResult> results(kChildren);
  std::vector<std::string> texts(kChildren);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChildren; ++i) {
    // Larger than a pipe holds, so the rest goes through the writer thread.
    std::string line = "child-" + std::to_string(i) + " " + std::string(100, 'a' + i) + "\n";
    // 2000 lines of 109 bytes ("child-i " is 8, the letters 100, the newline 1) make 218000 bytes,
    // more than the 64 KiB a Linux pipe holds by default.
    for (int k = 0; k < 2000; ++k) texts[i] += line;
    threads.emplace_back([&, i] {
      ProcessOptions opts;
      opts.argv = {cat};
      opts.stdin_mode = ProcessStdin::kText;
      opts.stdin_text = texts[i];
      // A leaked write end would keep cat from ever seeing the end of input.
      results[i] = base::Run(opts, 60s);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kChildren; ++i) {
    // A 60 s limit turns a cat that never sees the end of input into timed_out instead of a hung
    // test.
    EXPECT_TRUE(results[i].err.ok()) << i << ": " << results[i].err.message();
    EXPECT_FALSE(results[i].timed_out) << i;
    // Sizes are compared first so a mismatch prints two numbers rather than two texts of about 200
    // KB.
    EXPECT_EQ(results[i].stdout_text.size(), texts[i].size()) << i;
    EXPECT_TRUE(results[i].stdout_text == texts[i]) << i;
  }
}

TEST_F(ProcessTest, LinesAreSplitStrippedAndCutWhileTheReaderKeepsDraining) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // What any over-long line is cut to: exactly kMaxProcessLine bytes, the same as a line of
  // exactly the limit.
  const std::string cut(kMaxProcessLine, 'a');
  const std::vector<Case> cases = {
      {"plain", "printf 'one\\ntwo\\n'", {"one", "two"}},
      {"crlf", "printf 'dos\\r\\nunix\\n'", {"dos", "unix"}},
      {"blank lines kept", "printf 'a\\n\\nb\\n'", {"a", "", "b"}},
      {"last line without newline", "printf 'x\\ntail'", {"x", "tail"}},
      {"cr inside kept", "printf 'a\\rb\\n'", {"a\rb"}},
      // 1 MiB on one line, then more: the rest of the long line is dropped,
      // the child never blocks and the later lines arrive.
      {"1 MiB line", "head -c 1048576 /dev/zero | tr '\\0' a; printf '\\nafter1\\nafter2\\n'",
       {cut, "after1", "after2"}},
      // Exactly the limit is a whole line; nothing after it is lost.
      {"line of the limit", "head -c 65536 /dev/zero | tr '\\0' a; printf '\\nnext\\n'", {cut, "next"}},
      {"over-long last line", "head -c 70000 /dev/zero | tr '\\0' a", {cut}},
  };
  // Each case rewrites the same lines.sh and runs it to the end before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines out;
    ProcessOptions opts;
    opts.argv = {Script("lines.sh", c.body + "\n")};
    opts.stdout_to = ProcessOutput::Pipe();
    opts.on_stdout_line = out.Func();
    auto started = Process::Start(opts);
    ASSERT_TRUE(started.ok()) << started.err.message();
    EXPECT_TRUE(started.value->Wait().ok());
    auto got = out.Get();
    // ASSERT rather than EXPECT, so the loop below never indexes past the shorter of the two
    // vectors.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Size first and only the first 40 bytes of a line printed: the cut lines are 64 KiB each.
      EXPECT_EQ(got[i].size(), c.want[i].size()) << i;
      EXPECT_TRUE(got[i] == c.want[i]) << i << ": " << got[i].substr(0, 40);
    }
  }
}

// stdout has both a line and a raw-data callback: the lines lose their newlines, the raw data
// keeps them.
TEST_F(ProcessTest, StderrLinesAndRawDataArriveSeparately) {
  Lines out, err;
  std::mutex mu;
  std::string raw_out;
  ProcessOptions opts;
  opts.argv = {Script("both.sh", "echo to-out; echo to-err >&2; echo more-out\n")};
  opts.stdout_to = ProcessOutput::Pipe();
  opts.stderr_to = ProcessOutput::Pipe();
  opts.on_stdout_line = out.Func();
  opts.on_stderr_line = err.Func();
  opts.on_stdout_data = [&](std::string_view d) {
    std::lock_guard<std::mutex> lock(mu);
    raw_out.append(d);
  };
  auto started = Process::Start(opts);
  ASSERT_TRUE(started.ok()) << started.err.message();
  EXPECT_TRUE(started.value->Wait().ok());
  EXPECT_THAT(out.Get(), ElementsAre("to-out", "more-out"));
  EXPECT_THAT(err.Get(), ElementsAre("to-err"));
  EXPECT_EQ(raw_out, "to-out\nmore-out\n");
}

TEST_F(ProcessTest, ExitTexts) {
  struct Case {
    std::string body;
    std::string want;  // empty: success
    int code;
    int sig;
  };
  // kill $$ signals the shell itself, so the child ends by that signal: exit_code -1 and
  // term_signal the number.
  const std::vector<Case> cases = {
      {"exit 0", "", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
  };
  // Every case runs once plain and once supervised; both must report the same text, code and
  // signal.
  for (const auto& c : cases) {
    for (bool supervised : {false, true}) {
    SCOPED_TRACE(c.body + (supervised ? " (supervised)" : ""));
    ProcessOptions opts;
    opts.supervised = supervised;
    opts.argv = {Script("exit.sh", c.body + "\n")};
    auto started = Process::Start(opts);
    ASSERT_TRUE(started.ok()) << started.err.message();
    Error err = started.value->Wait();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(Is(err, ErrExitStatus), !c.want.empty());
    EXPECT_EQ(started.value->exit_code(), c.code);
    EXPECT_EQ(started.value->term_signal(), c.sig);
    // Wait answers the same every time.
    EXPECT_EQ(started.value->Wait(), err);
    }
  }
}

// Every case is checked through Process::Start and again through Run, which must report the same
// message with exit_code -1.
TEST_F(ProcessTest, StartFailures) {
  const std::string not_exec = Script("plain.txt", "echo never\n");
  // Mode 0644 drops the execute bits, so exec fails with "permission denied", as it does for the
  // directory case below.
  ASSERT_EQ(::chmod(not_exec.c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> argv;
    std::string want;
    Error is;
  };
  const std::vector<Case> cases = {
      {{"/nonexistent-dir/prog"}, "fork/exec /nonexistent-dir/prog: no such file or directory", ErrNotExist},
      {{not_exec}, "fork/exec " + not_exec + ": permission denied", ErrPermission},
      {{dir_.path()}, "fork/exec " + dir_.path() + ": permission denied", ErrPermission},
      {{"ls-no-such-program-here"}, "exec: \"ls-no-such-program-here\": executable file not found in $PATH",
       ErrExecNotFound},
      {{}, "exec: no command", Error()},
  };
  for (const auto& c : cases) {
    for (bool supervised : {false, true}) {
    SCOPED_TRACE(c.want + (supervised ? " (supervised)" : ""));
    ProcessOptions opts;
    opts.supervised = supervised;
    opts.argv = c.argv;
    auto started = Process::Start(opts);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.err.message(), c.want);
    // A default Error as is means no identity is checked, as for an empty argv.
    if (c.is) {
      EXPECT_TRUE(Is(started.err, c.is));
    }
    // A failed start leaves no Process behind.
    EXPECT_EQ(started.value, nullptr);

    RunResult r = base::Run(opts);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_EQ(r.exit_code, -1);
    }
  }
}

// The loop stops at the first start that succeeds; every failure before it must name exactly one
// of the two output pipes.
TEST_F(ProcessTest, AnOutputPipeThatCannotBeMadeSaysWhichOne) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open a pipe to probe memory; with no
  // descriptor left they report objects they cannot read. The plain build
  // runs this test.
  GTEST_SKIP() << "needs descriptors the sanitizers' checks would take";
#endif
  // With fewer and fewer descriptors left, a start fails at stdout's pipe,
  // then (one pipe further) at stderr's, and each failure says which.
  bool saw_stdout = false, saw_stderr = false, started_at_last = false;
  for (int free_fds = 0; free_fds < 16 && !started_at_last; ++free_fds) {
    for (bool supervised : {false, true}) {
      ProcessOptions opts;
      opts.supervised = supervised;
      opts.argv = {"/bin/true"};
      opts.stdout_to = ProcessOutput::Pipe();
      opts.stderr_to = ProcessOutput::Pipe();
      Result<std::shared_ptr<Process>> started;
      {
        // The headroom lasts only for the start and, when it succeeded, its Wait; the descriptors
        // are back before the result is examined.
        testing::FdHeadroom headroom(free_fds);
        started = Process::Start(opts);
        if (started.ok()) started.value->Wait();
      }
      if (started.ok()) {
        started_at_last = true;
        continue;
      }
      // One failure never carries both identities.
      EXPECT_FALSE(Is(started.err, ErrStdoutPipe) && Is(started.err, ErrStderrPipe));
      if (Is(started.err, ErrStdoutPipe)) {
        saw_stdout = true;
        // stdout's pipe is made before stderr's, so the stdout failure must come at a smaller
        // headroom than any stderr failure.
        EXPECT_FALSE(saw_stderr) << "stdout's pipe is made first";
        EXPECT_NE(started.err.message().find("too many open files"), std::string::npos) << started.err.message();
      }
      if (Is(started.err, ErrStderrPipe)) saw_stderr = true;
    }
  }
  EXPECT_TRUE(saw_stdout);
  EXPECT_TRUE(saw_stderr);
  EXPECT_TRUE(started_at_last);
}

// Both stdin modes that need a pipe, each plain and supervised, with its own record of what was
// seen.
TEST_F(ProcessTest, AnInputPipeThatCannotBeMadeSaysSo) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs descriptors the sanitizers' checks would take";
#endif
  // With fewer and fewer descriptors left, a start with an input pipe fails
  // at that pipe before it fails at any output's.
  for (ProcessStdin mode : {ProcessStdin::kPipe, ProcessStdin::kText}) {
    for (bool supervised : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + (supervised ? " supervised" : ""));
      bool saw_stdin = false, started_at_last = false;
      for (int free_fds = 0; free_fds < 16 && !started_at_last; ++free_fds) {
        ProcessOptions opts;
        opts.supervised = supervised;
        opts.argv = {"/bin/true"};
        opts.stdin_mode = mode;
        // stdin_text is set in both modes; only kText sends it.
        opts.stdin_text = "x\n";
        opts.stdout_to = ProcessOutput::Pipe();
        Result<std::shared_ptr<Process>> started;
        {
          testing::FdHeadroom headroom(free_fds);
          started = Process::Start(opts);
          if (started.ok()) started.value->Wait();
        }
        if (started.ok()) {
          started_at_last = true;
        } else if (Is(started.err, ErrStdinPipe)) {
          saw_stdin = true;
          // The message is the system's text with "pipe: " before it, nothing about which pipe.
          EXPECT_EQ(started.err.message(), "pipe: too many open files");
        } else if (Is(started.err, ErrStdoutPipe)) {
          // When stdout's pipe fails, the stdin pipe made before it must already have failed at a
          // smaller headroom.
          EXPECT_TRUE(saw_stdin) << "the input pipe is made first";
        }
      }
      EXPECT_TRUE(saw_stdin);
      EXPECT_TRUE(started_at_last);
    }
  }
}

// Cancelling the context must SIGKILL the child; a context already ended must keep Start from
// starting anything.
TEST_F(ProcessTest, ContextEndKillsTheChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Lines out;
  ProcessOptions opts;
  opts.argv = {Script("wait.sh", "echo started\nexec sleep 1000\n")};
  opts.stdout_to = ProcessOutput::Pipe();
  opts.on_stdout_line = out.Func();
  opts.ctx = ctx;
  auto started = Process::Start(opts);
  ASSERT_TRUE(started.ok()) << started.err.message();
  // Waiting for "started" makes the cancel land after the script has run; exec sleep keeps the
  // same pid, so it is the sleep that is killed.
  ASSERT_TRUE(WaitUntil([&] { return out.Has("started"); }));
  EXPECT_FALSE(started.value->Finished());
  cancel();
  ASSERT_TRUE(WaitUntil([&] { return started.value->Finished(); }));
  EXPECT_EQ(started.value->Wait().message(), "signal: killed");

  // A context that has already ended starts nothing.
  auto again = Process::Start(opts);
  // Start with the same, now ended, context returns the context's error, ErrCanceled.
  EXPECT_EQ(again.err, ErrCanceled);
}

// All four combinations of own group and supervised: with a group the context's kill must also
// reach the background sleep; without one the sleep must survive.
TEST_F(ProcessTest, GroupKillLeavesNoGrandchild) {
  for (const auto& [group, supervised] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(group ? "own group" : "no group") + (supervised ? ", supervised" : ""));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Lines out;
    // The spawner script starts a background sleep with all its standard streams away from our
    // pipe, prints its pid ($!), and waits, so the shell lives until it is killed.
    ProcessOptions opts;
    // The grandchild keeps no pipe of ours, so only the kill decides its fate.
    opts.argv = {Script("spawner.sh", "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $!\nwait\n")};
    opts.stdout_to = ProcessOutput::Pipe();
    opts.on_stdout_line = out.Func();
    opts.new_process_group = group;
    opts.supervised = supervised;
    opts.ctx = ctx;
    auto started = Process::Start(opts);
    ASSERT_TRUE(started.ok()) << started.err.message();
    // The group is checked right after Start returns, before the child has printed anything.
    if (group) {
      // The group exists from the moment Start returns.
      EXPECT_EQ(::getpgid(started.value->pid()), started.value->pid());
    }
    ASSERT_TRUE(WaitUntil([&] { return !out.Get().empty(); }));
    // The one line the script prints before waiting is the grandchild's pid.
    const int grandchild = std::stoi(out.Get()[0]);
    ASSERT_FALSE(PidGone(grandchild));
    cancel();
    ASSERT_TRUE(WaitUntil([&] { return started.value->Finished(); }));
    EXPECT_EQ(started.value->Wait().message(), "signal: killed");
    // Without a group only the child itself is reached.
    ExpectLeftoverGone(grandchild, group);
  }
}

TEST_F(ProcessTest, GroupEndsWithTheChildWhenAsked) {
  for (bool kill_rest : {true, false}) {
    SCOPED_TRACE(kill_rest ? "group killed on exit" : "group left");
    Lines out;
    ProcessOptions opts;
    // The child leaves a grandchild behind and ends by itself.
    opts.argv = {Script("leaver.sh", "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $!\nexit 4\n")};
    // The script exits 4 by itself after printing the grandchild's pid, so only kill_group_on_exit
    // decides whether the grandchild goes with it.
    opts.stdout_to = ProcessOutput::Pipe();
    opts.on_stdout_line = out.Func();
    opts.new_process_group = true;
    opts.kill_group_on_exit = kill_rest;
    auto started = Process::Start(opts);
    ASSERT_TRUE(started.ok()) << started.err.message();
    // Wait reports the script's own exit; the one line read is the grandchild's pid.
    EXPECT_EQ(started.value->Wait().message(), "exit status 4");
    ASSERT_EQ(out.Get().size(), 1u);
    ExpectLeftoverGone(std::stoi(out.Get()[0]), kill_rest);
  }
}

// A background sleep inherits stdout and keeps the pipe open for good; with a drain limit of 100
// ms Wait must still return, well within 20 s.
TEST_F(ProcessTest, WaitReturnsWhileAGrandchildHoldsThePipe) {
  Lines out;
  ProcessOptions opts;
  // The background sleep inherits stdout and keeps the pipe open.
  opts.argv = {Script("holder.sh", "sleep 1000 &\necho $!\necho done\n")};
  opts.stdout_to = ProcessOutput::Pipe();
  opts.on_stdout_line = out.Func();
  opts.drain_limit = 100ms;
  auto started = Process::Start(opts);
  ASSERT_TRUE(started.ok()) << started.err.message();
  ASSERT_TRUE(WaitUntil([&] { return out.Get().size() == 2; }));
  // The first line is the grandchild's pid, the second the script's last.
  const int grandchild = std::stoi(out.Get()[0]);
  EXPECT_EQ(out.Get()[1], "done");
  std::atomic<bool> returned{false};
  Error err;
  std::thread waiter([&] {
    err = started.value->Wait();
    returned = true;
  });
  // Recorded before the grandchild is killed, so a Wait freed only by that kill counts as not in
  // time.
  const bool in_time = WaitUntil([&] { return returned.load(); }, 20s);
  // The grandchild still alive when Wait returned shows that Wait did not wait for the pipe to
  // close.
  const bool grandchild_alive = !PidGone(grandchild);
  ::kill(grandchild, SIGKILL);  // also frees a Wait that never gave up
  waiter.join();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(grandchild_alive);
  // The script itself exited 0, so the drain giving up is not an error.
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(ProcessTest, EnvironmentOverridesLaterWinNoDuplicates) {
  ScopedEnv inherited("LS_PROC_TEST_A", "inherited");
  ScopedEnv kept("LS_PROC_TEST_KEPT", "kept");
  ProcessOptions opts;
  opts.argv = {Script("env.sh", "exec env\n")};
  // LS_PROC_TEST_A appears twice on top of its inherited value: only the later "second" may reach
  // the child, and only once.
  opts.env = {{"LS_PROC_TEST_A", "first"}, {"LS_PROC_TEST_B", "b"}, {"LS_PROC_TEST_A", "second"}};
  RunResult r = base::Run(opts);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  std::istringstream in(r.stdout_text);
  // Every value of a name is kept, so a duplicated name shows as a vector of two.
  std::map<std::string, std::vector<std::string>> seen;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  EXPECT_THAT(seen["LS_PROC_TEST_A"], ElementsAre("second"));
  EXPECT_THAT(seen["LS_PROC_TEST_B"], ElementsAre("b"));
  EXPECT_THAT(seen["LS_PROC_TEST_KEPT"], ElementsAre("kept"));
  for (const auto& [key, values] : seen) EXPECT_EQ(values.size(), 1u) << key;

  // A name holding '=' cannot be put into an environment, so Start refuses it.
  opts.env = {{"BAD=KEY", "x"}};
  EXPECT_FALSE(Process::Start(opts).ok());
}

TEST_F(ProcessTest, WorkingDirectory) {
  // A directory name with a space, passed to the child as it is.
  std::filesystem::create_directories(dir_.Join("work dir"));
  for (bool supervised : {false, true}) {
  SCOPED_TRACE(supervised ? "supervised" : "spawned");
  ProcessOptions opts;
  opts.supervised = supervised;
  opts.argv = {Script("pwd.sh", "pwd -P\n")};
  opts.dir = dir_.Join("work dir");
  RunResult r = base::Run(opts);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // pwd -P prints the physical path, so it is compared with the canonical one; the temporary
  // directory may lie below a link.
  EXPECT_EQ(r.stdout_text, std::filesystem::canonical(dir_.Join("work dir")).string() + "\n");

  opts.dir = dir_.Join("missing");
  auto started = Process::Start(opts);
  // A missing directory fails the start with the chdir text and the ErrNotExist identity.
  EXPECT_EQ(started.err.message(), "chdir " + opts.dir + ": no such file or directory");
  EXPECT_TRUE(Is(started.err, ErrNotExist));
  }
}

TEST_F(ProcessTest, RunCollectsAndHonoursTheTimeLimit) {
  ProcessOptions opts;
  opts.argv = {Script("mixed.sh", "echo o1; echo e1 >&2; echo o2; echo e2 >&2; exit 4\n")};
  RunResult r = base::Run(opts);
  EXPECT_EQ(r.err.message(), "exit status 4");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "o1\no2\n");
  EXPECT_EQ(r.stderr_text, "e1\ne2\n");
  // Both streams interleaved, each in its own order.
  ASSERT_EQ(r.combined.size(), 12u);
  // combined holds four 3-byte lines ("o1\n", "e1\n", "o2\n", "e2\n") in any interleaving; split
  // into 3-byte pieces and sent by their first letter, each stream must come back in its own
  // order.
  std::string outs, errs;
  for (size_t i = 0; i < r.combined.size(); i += 3) {
    (r.combined[i] == 'o' ? outs : errs) += r.combined.substr(i, 3);
  }
  EXPECT_EQ(outs, r.stdout_text);
  EXPECT_EQ(errs, r.stderr_text);

  // The script prints a line, then sleeps as the same process; the 200 ms limit kills it, and the
  // partial line is still collected.
  opts.argv = {Script("slow.sh", "echo partial\nexec sleep 1000\n")};
  r = base::Run(opts, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_EQ(r.stdout_text, "partial\n");

  // A caller's cancelled context is not a time-out.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before Run, so Start fails with ErrCanceled long before the one-hour limit could
  // matter.
  cancel();
  opts.ctx = ctx;
  r = base::Run(opts, 1h);
  EXPECT_EQ(r.err, ErrCanceled);
  EXPECT_FALSE(r.timed_out);
}

TEST_F(ProcessTest, StdinPipeWriteAndClose) {
  Lines out;
  ProcessOptions opts;
  opts.argv = {Script("echo.sh", "while read -r l; do echo \"got:$l\"; done\necho eof\n")};
  opts.stdin_mode = ProcessStdin::kPipe;
  opts.stdout_to = ProcessOutput::Pipe();
  opts.on_stdout_line = out.Func();
  auto started = Process::Start(opts);
  ASSERT_TRUE(started.ok()) << started.err.message();
  auto p = started.value;
  EXPECT_TRUE(p->WriteStdin("a\n").ok());
  ASSERT_TRUE(WaitUntil([&] { return out.Has("got:a"); }));
  EXPECT_TRUE(p->WriteStdin("b\nc\n").ok());
  EXPECT_TRUE(p->CloseStdin().ok());
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_THAT(out.Get(), ElementsAre("got:a", "got:b", "got:c", "eof"));
  // After CloseStdin a write fails with the closed-file text rather than reaching the child.
  EXPECT_EQ(p->WriteStdin("late\n").message(), "write |1: file already closed");

  // A child that stops reading: writing fails instead of raising SIGPIPE.
  opts.argv = {Script("quit.sh", "exit 0\n")};
  // This child exits at once without reading its input.
  started = Process::Start(opts);
  ASSERT_TRUE(started.ok());
  // 1 MiB is more than the pipe holds, so the write blocks until the child has gone and then fails
  // with EPIPE; SIGPIPE is ignored here, so the write returns an error instead of ending the test.
  std::string big(1 << 20, 'x');
  Error werr = started.value->WriteStdin(big);
  EXPECT_EQ(werr.message(), "write |1: broken pipe");
  EXPECT_TRUE(started.value->Wait().ok());

  // Default options have stdin kEmpty, so WriteStdin has no pipe and fails.
  ProcessOptions no_pipe;
  no_pipe.argv = {Script("true.sh", "exit 0\n")};
  started = Process::Start(no_pipe);
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(started.value->WriteStdin("x").ok());
  started.value->Wait();
}

TEST_F(ProcessTest, OutputToFiles) {
  const std::string log = dir_.Join("out.log");
  ProcessOptions opts;
  opts.argv = {Script("say.sh", "echo \"$1\"; echo \"err-$1\" >&2\n"), "one"};
  // stdout and stderr go to the same log by path, appending, so both runs' four lines stay in the
  // order written.
  opts.stdout_to = ProcessOutput::File(log);
  opts.stderr_to = ProcessOutput::File(log);
  ASSERT_TRUE(Process::Start(opts).value->Wait().ok());
  opts.argv[1] = "two";
  ASSERT_TRUE(Process::Start(opts).value->Wait().ok());
  std::ifstream in(log);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "one\nerr-one\ntwo\nerr-two\n");

  // Truncating, through a descriptor of ours.
  const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // Our own descriptor, opened with O_TRUNC: the file is emptied by this open, not by the child.
  ASSERT_GE(fd, 0);
  // Fd duplicates the descriptor, so closing ours after the start leaves the child's copy working.
  opts.stdout_to = ProcessOutput::Fd(fd);
  opts.stderr_to = ProcessOutput::Null();
  opts.argv[1] = "three";
  ASSERT_TRUE(Process::Start(opts).value->Wait().ok());
  ::close(fd);
  std::ifstream in2(log);
  std::string content2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content2, "three\n");

  // A file that cannot be opened: its parent is a regular file.
  opts.stdout_to = ProcessOutput::File(log + "/sub.log");
  // log is a regular file, so a path below it fails with "not a directory" and the start fails
  // before anything runs.
  auto started = Process::Start(opts);
  EXPECT_EQ(started.err.message(), "open " + log + "/sub.log: not a directory");
}

TEST_F(ProcessTest, DetachedChildHasItsOwnSessionAndIsReaped) {
  ProcessOptions opts;
  opts.argv = {Script("daemon.sh", "exec sleep 1000\n")};
  auto pid = StartDetached(opts);
  ASSERT_TRUE(pid.ok()) << pid.err.message();
  // getsid equal to the pid: the detached child leads a session of its own.
  EXPECT_EQ(::getsid(pid.value), pid.value);
  const std::set<std::string> stdio = {"0", "1", "2"};
  // Polled for the same reason as in the first test: sleep may briefly hold a file while it
  // starts.
  EXPECT_TRUE(WaitUntil([&] { return OpenFds(pid.value) == stdio; }));
  ::kill(pid.value, SIGKILL);
  // Reaped by us in the background: no zombie stays behind.
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid.value)); }));

  // A pipe has nobody to read it once we are gone, so StartDetached refuses kPipe.
  opts.stdout_to = ProcessOutput::Pipe();
  EXPECT_FALSE(StartDetached(opts).ok());
}

// The soft open-file limit of the running process, as a child reads it.
std::string SoftOpenFileLimit(const std::string& limits_text) {
  // In /proc/<pid>/limits the line reads "Max open files   512   4096   files": the first field
  // after the name is the soft limit. An empty result keeps the caller polling until the file is
  // complete.
  for (const auto& line : larkspindle::base::Split(limits_text, "\n")) {
    if (line.rfind("Max open files", 0) != 0) continue;
    const auto fields = larkspindle::base::Fields(line.substr(std::string("Max open files").size()));
    if (!fields.empty()) return fields[0];
  }
  return "";
}

// The program raises its own open-file limit; whatever it starts, by every
// way it starts children, gets the limit it was given back.
TEST_F(ProcessTest, ChildrenGetTheOpenFileLimitTheProgramWasGiven) {
  struct rlimit given {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  // The soft limit is lowered to 512 below, which must leave room under the hard limit for
  // RaiseOpenFileLimit to show.
  if (given.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves no room to raise";
  // Restores the limit the test started with when the scope ends, on an ASSERT failure too.
  struct Restore {
    struct rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{given};
  struct rlimit low = given;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // After raising, the soft limit must equal the hard limit, while every child started below must
  // see 512 again.
  RaiseOpenFileLimit();
  struct rlimit raised {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(raised.rlim_cur, given.rlim_max);

  const std::string reader = Script("limits.sh", "cat /proc/self/limits > \"$1\"\n");
  struct Case {
    const char* name;
    std::function<void(ProcessOptions)> start;
  };
  // One entry for each way a child starts; the detached child is never waited for, which is why
  // the output file is polled below.
  const Case cases[] = {
      {"started", [](ProcessOptions o) { EXPECT_FALSE(Process::Start(std::move(o)).value->Wait()); }},
      {"in a group of its own",
       [](ProcessOptions o) {
         o.new_process_group = true;
         EXPECT_FALSE(Process::Start(std::move(o)).value->Wait());
       }},
      {"run", [](ProcessOptions o) { EXPECT_FALSE(larkspindle::base::Run(std::move(o)).err); }},
      {"detached", [](ProcessOptions o) { EXPECT_TRUE(StartDetached(std::move(o)).ok()); }},
      {"supervised",
       [](ProcessOptions o) {
         o.supervised = true;
         o.new_process_group = true;
         EXPECT_FALSE(Process::Start(std::move(o)).value->Wait());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each case, so that an earlier child's output cannot satisfy a later
    // poll.
    const std::string out = dir_.Join("limits-" + std::to_string(n++));
    ProcessOptions o;
    o.argv = {reader, out};
    c.start(std::move(o));
    std::string text;
    ASSERT_TRUE(WaitUntil([&] {
      auto read = larkspindle::base::ReadFile(out);
      text = read.ok() ? read.value : "";
      return !SoftOpenFileLimit(text).empty();
    }));
    // Every child sees the soft limit the program had before raising it, 512.
    EXPECT_EQ(SoftOpenFileLimit(text), "512");
  }
  // The program itself keeps the raised one.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, given.rlim_max);
}

TEST_F(ProcessTest, LookPathTable) {
  TempDir a, b;
  const std::string not_exec = WriteScript(a.path(), "tool", "exit 0\n");
  ASSERT_EQ(::chmod(not_exec.c_str(), 0644), 0);
  const std::string tool = WriteScript(b.path(), "tool", "exit 0\n");
  std::filesystem::create_directories(a.Join("dironly"));
  // A PATH entry relative to the current directory: LookPath returns the path it found there
  // together with ErrExecDot.
  const std::string rel = std::filesystem::relative(b.path(), std::filesystem::current_path()).string();

  struct Case {
    std::string path_env;
    std::string name;
    std::string want;
    std::string err;
    Error is;
  };
  // a's tool is not executable and a's dironly is a directory, so both are passed over in the
  // search; a name holding '/' is checked as it is and never looked up on PATH.
  const std::vector<Case> cases = {
      {a.path() + ":" + b.path(), "tool", tool, "", Error()},  // a's copy cannot run
      {b.path() + ":" + a.path(), "tool", tool, "", Error()},
      {a.path(), "tool", "", "exec: \"tool\": executable file not found in $PATH", ErrExecNotFound},
      {a.path(), "dironly", "", "exec: \"dironly\": executable file not found in $PATH", ErrExecNotFound},
      {"", "tool", "", "exec: \"tool\": executable file not found in $PATH", ErrExecNotFound},
      {b.path(), "", "", "exec: \"\": executable file not found in $PATH", ErrExecNotFound},
      {"", tool, tool, "", Error()},
      {"", b.Join("missing"), "",
       "exec: \"" + b.Join("missing") + "\": stat " + b.Join("missing") + ": no such file or directory", ErrNotExist},
      {"", not_exec, "", "exec: \"" + not_exec + "\": permission denied", ErrPermission},
      {"", a.path(), "", "exec: \"" + a.path() + "\": is a directory", Error()},
      {rel, "tool", rel + "/tool", "exec: \"tool\": cannot run executable found relative to current directory",
       ErrExecDot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_env + " / " + c.name);
    ScopedEnv path("PATH", c.path_env);
    auto got = LookPath(c.name);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.err.message(), c.err);
    if (c.is) {
      EXPECT_TRUE(Is(got.err, c.is));
    }
  }

  // Start resolves through PATH the same way.
  ScopedEnv path("PATH", a.path() + ":" + b.path());
  // With a's copy unrunnable, Start resolves "tool" to b's through the same search.
  ProcessOptions opts;
  opts.argv = {"tool"};
  auto started = Process::Start(opts);
  ASSERT_TRUE(started.ok()) << started.err.message();
  EXPECT_TRUE(started.value->Wait().ok());
}

// A test's PATH holds its fakes, the script tools and the system programs it
// names, never what the machine has besides (users have adb, cloudflared and
// go installed); a fake takes the place of a linked system program without
// writing into it.
TEST_F(ProcessTest, FakeBinDirIsTheWholePathWithItsFakesAndNamedSystemPrograms) {
  std::string outside_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Something of the user's in front of everything, as /usr/local/bin is.
  TempDir user_bin;
  // Scripts that print "user" stand in front of the rest of PATH, so a lookup that fell through to
  // them would show.
  for (const char* name : {"adb", "cloudflared", "go", "lsof", "ls"}) {
    larkspindle::testing::WriteScript(user_bin.path(), name, "echo user\n");
  }
  ScopedEnv user_path("PATH", user_bin.path() + ":" + outside_path);
  // Whichever of the two usual paths holds the system ls; its bytes are kept to prove later that
  // the fake wrote nothing into it.
  const std::string system_ls = LookPath("/usr/bin/ls").ok() ? "/usr/bin/ls" : "/bin/ls";
  const std::string system_ls_before = base::ReadFile(system_ls).value;
  {
    larkspindle::testing::FakeBinDir bin({"lsof"});
    // Inside the scope PATH is exactly the fake directory and nothing else.
    EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", bin.path());
    // Neither the user's programs nor system programs that were not named may be found.
    for (const char* name : {"adb", "cloudflared", "go", "pgrep", "xdg-open", "zenity"}) {
      EXPECT_TRUE(base::Is(LookPath(name).err, ErrExecNotFound)) << name << ": " << LookPath(name).value;
    }
    // The named programs resolve inside the fake directory and are not the user's scripts.
    for (const char* name : {"sh", "sleep", "cat", "lsof"}) {
      auto found = LookPath(name);
      ASSERT_TRUE(found.ok()) << name;
      EXPECT_EQ(base::DirName(found.value), bin.path()) << name;
      EXPECT_NE(base::ReadFile(found.value).value, "#!/bin/sh\necho user\n") << name;
    }

    // A fake ls added later takes the place of the system's, for LookPath and for a started child
    // alike.
    const std::string fake = bin.Add("ls", "echo fake-ls \"$@\"\n");
    EXPECT_EQ(LookPath("ls").value, fake);
    ProcessOptions opts;
    opts.argv = {"ls", "x"};
    EXPECT_EQ(base::Run(opts).stdout_text, "fake-ls x\n");
    EXPECT_EQ(base::ReadFile(system_ls).value, system_ls_before) << "the fake was written into the system's ls";
  }
  // Leaving the scope gives PATH back as it was before.
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", user_bin.path() + ":" + outside_path);
}

// Eight children at once, half of them in a group of their own (even i), each killed both by Kill
// and by its context's cancel.
TEST_F(ProcessTest, ManyConcurrentChildrenWithKillsAndContexts) {
  const std::string script = Script("mix.sh", "echo begin\nexec sleep 1000\n");
  std::vector<std::thread> threads;
  std::atomic<int> killed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      Lines out;
      ProcessOptions opts;
      opts.argv = {script};
      opts.stdout_to = ProcessOutput::Pipe();
      opts.on_stdout_line = out.Func();
      opts.ctx = ctx;
      opts.new_process_group = i % 2 == 0;
      auto started = Process::Start(opts);
      // A failed start leaves killed short of 8, which the final count catches.
      if (!started.ok()) return;
      WaitUntil([&] { return out.Has("begin"); });
      // Kill and cancel race on purpose.
      std::thread other([&] { started.value->Kill(); });
      // Both paths send SIGKILL, so whichever wins, Wait must read "signal: killed".
      cancel();
      other.join();
      if (started.value->Wait().message() == "signal: killed") killed++;
      // After Wait, KillGroup answers ErrProcessDone whether or not the child had a group of its
      // own.
      EXPECT_EQ(started.value->KillGroup(), ErrProcessDone);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(killed.load(), 8);
}

// Run by SupervisedChildrenEndWithTheProgram in a program of its own: starts
// `sleep`, supervised or not as LS_PROCESS_HELPER says, from a call thread
// that ends at once, prints its pid and waits to be killed.
TEST(ProcessHelper, StartsASleeperAndWaits) {
  // Without the variable this runs as an ordinary test in the suite and skips.
  const char* mode = std::getenv("LS_PROCESS_HELPER");
  if (mode == nullptr) GTEST_SKIP() << "run by SupervisedChildrenEndWithTheProgram";
  std::shared_ptr<Process> sleeper;
  // The start happens on a thread that ends at once, so a child tied to its starting thread would
  // die here; the supervised one must not.
  std::thread call([&] {
    ProcessOptions opts;
    opts.argv = {"sleep", "1000"};
    opts.supervised = std::string(mode) == "supervised";
    auto started = Process::Start(opts);
    ASSERT_TRUE(started.ok()) << started.err.message();
    sleeper = started.value;
  });
  call.join();
  ASSERT_NE(sleeper, nullptr);
  // stdout is a pipe to the outer test and so buffered: the flush makes the pid line arrive while
  // this program pauses until killed.
  std::printf("sleeper-pid=%d\n", sleeper->pid());
  std::fflush(stdout);
  while (true) ::pause();
}

TEST_F(ProcessTest, SupervisedChildrenEndWithTheProgram) {
  for (bool supervised : {true, false}) {
    SCOPED_TRACE(supervised ? "supervised" : "spawned");
    Lines out;
    ProcessOptions opts;
    // This same test binary, filtered down to the helper test, which the environment entry below
    // enables.
    opts.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=ProcessHelper.StartsASleeperAndWaits"};
    opts.env = {{"LS_PROCESS_HELPER", supervised ? "supervised" : "plain"}};
    opts.stdout_to = ProcessOutput::Pipe();
    opts.on_stdout_line = out.Func();
    auto helper = Process::Start(opts);
    ASSERT_TRUE(helper.ok()) << helper.err.message();
    int sleeper = -1;
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& l : out.Get()) {
        // 12 is the length of "sleeper-pid=", so the rest is the pid.
        if (l.rfind("sleeper-pid=", 0) == 0) sleeper = std::stoi(l.substr(12));
      }
      return sleeper > 0;
    }, 60s));
    // The thread that started it has ended: a supervised child lives on.
    ASSERT_FALSE(PidGone(sleeper));
    // SIGKILL to the helper: nothing of it runs after this, so only the parent-death signal can
    // end a supervised sleeper.
    ASSERT_TRUE(helper.value->Kill().ok());
    EXPECT_EQ(helper.value->Wait().message(), "signal: killed");
    // Without supervision the child is orphaned and runs on.
    ExpectLeftoverGone(sleeper, supervised);
  }
}

// Run by AChildHandedOverAcrossExecIsSupervisedByTheNextProgram in a program
// of its own. First stage (LS_PROCESS_HELPER=handover): starts a child for
// hand-over and execs itself as the second stage, which adopts the child,
// prints what it read of its output and waits to be killed.
TEST(ProcessHelper, HandsAChildOverAcrossExec) {
  const char* mode = std::getenv("LS_PROCESS_HELPER");
  if (mode == nullptr || std::string(mode) != "handover") GTEST_SKIP() << "run by AChildHandedOver...";
  // The output modes are left at their defaults, since StartForHandOver makes both outputs pipes
  // whatever opts says.
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "echo out-line; echo err-line >&2; exec sleep 1000"};
  auto handed = StartForHandOver(opts);
  ASSERT_TRUE(handed.ok()) << handed.err.message();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // pid, stdout_fd and stderr_fd joined by ':' in an environment variable; the read ends
  // themselves stay open across the exec.
  const std::string child = std::to_string(handed.value.pid) + ":" + std::to_string(handed.value.stdout_fd) + ":" +
                            std::to_string(handed.value.stderr_fd);
  ::setenv("LS_PROCESS_HELPER", "adopt", 1);
  ::setenv("LS_HANDED_CHILD", child.c_str(), 1);
  ::execl(self.c_str(), self.c_str(), "--gtest_filter=ProcessHelper.AdoptsTheHandedChild", nullptr);
  // Reached only when execl failed.
  FAIL() << "exec: " << std::strerror(errno);
}

TEST(ProcessHelper, AdoptsTheHandedChild) {
  const char* mode = std::getenv("LS_PROCESS_HELPER");
  if (mode == nullptr || std::string(mode) != "adopt") GTEST_SKIP() << "run by HandsAChildOverAcrossExec";
  HandedChild child;
  // Parses back the three numbers the first stage wrote; fewer than three fails here.
  ASSERT_EQ(std::sscanf(std::getenv("LS_HANDED_CHILD"), "%d:%d:%d", &child.pid, &child.stdout_fd, &child.stderr_fd), 3);
  // Neither someone else's process nor a descriptor that is not a pipe.
  EXPECT_FALSE(Process::Adopt(HandedChild{1, child.stdout_fd, child.stderr_fd}, {}).ok());
  // Descriptor 0 here is the /dev/null the outer test's default stdin gave, kept across the exec,
  // so it is not a pipe.
  EXPECT_FALSE(Process::Adopt(HandedChild{child.pid, 0, child.stderr_fd}, {}).ok());
  Lines out, err;
  ProcessOptions opts;
  opts.on_stdout_line = out.Func();
  opts.on_stderr_line = err.Func();
  // Only the callbacks matter for Adopt; argv, env, dir and stdin are not used.
  auto adopted = Process::Adopt(child, opts);
  ASSERT_TRUE(adopted.ok()) << adopted.err.message();
  // The lines were written before the adoption and wait in the pipes until the adopted readers
  // take them.
  ASSERT_TRUE(WaitUntil([&] { return out.Has("out-line") && err.Has("err-line"); }));
  // Printed only after both lines arrived, so the outer test sees a pid only from a working
  // adoption.
  std::printf("adopted=%d\n", adopted.value->pid());
  std::fflush(stdout);
  while (true) ::pause();
}

TEST_F(ProcessTest, AChildHandedOverAcrossExecIsSupervisedByTheNextProgram) {
  Lines out;
  ProcessOptions opts;
  opts.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=ProcessHelper.HandsAChildOverAcrossExec"};
  // The first stage runs the hand-over and execs itself into the second stage, keeping its pid, so
  // the outer test's pipe and Process stay attached to the same program.
  opts.env = {{"LS_PROCESS_HELPER", "handover"}};
  opts.stdout_to = ProcessOutput::Pipe();
  opts.on_stdout_line = out.Func();
  auto helper = Process::Start(opts);
  ASSERT_TRUE(helper.ok()) << helper.err.message();
  int child = -1;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : out.Get()) {
      if (l.rfind("adopted=", 0) == 0) child = std::stoi(l.substr(8));
    }
    // Also stops when the helper has ended, so a failed helper fails at once instead of after 60
    // s.
    return child > 0 || helper.value->Finished();
  }, 60s)) << ::testing::PrintToString(out.Get());
  // The output is printed on failure, since it holds what the helper tests reported.
  ASSERT_GT(child, 0) << ::testing::PrintToString(out.Get());
  // The second program's child, in a group of its own, with nothing of
  // ours open but its standard descriptors.
  EXPECT_EQ(ProcStatus(child, "PPid"), "\t" + std::to_string(helper.value->pid()));
  // The adopted child leads a process group of its own.
  EXPECT_EQ(::getpgid(child), child);
  // Only the standard descriptors: the read ends handed across the exec stay out of the child.
  EXPECT_EQ(OpenFds(child), (std::set<std::string>{"0", "1", "2"}));
  // The program dies without a word: its child goes with it.
  ASSERT_TRUE(helper.value->Kill().ok());
  (void)helper.value->Wait();
  // Killing the helper must end its child: the parent-death signal follows the first stage's
  // thread, which became the second stage's main thread.
  ExpectLeftoverGone(child, true);
}

TEST_F(ProcessTest, SupervisedStartsFromManyThreadsAtOnce) {
  // Every start goes through the one spawner thread: each caller gets its own
  // child and its own output.
  constexpr int kThreads = 16;
  std::vector<RunResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ProcessOptions opts;
      // With sh -c the first word after the command is $0, so each child prints its own index.
      opts.argv = {"sh", "-c", "echo child-$0", std::to_string(i)};
      opts.supervised = true;
      results[i] = base::Run(opts, 60s);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i].err.ok()) << i << ": " << results[i].err.message();
    // Each result is exactly its own child's line, so no two starts through the spawner thread
    // swapped children or outputs.
    EXPECT_EQ(results[i].stdout_text, "child-" + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace larkspindle::base
