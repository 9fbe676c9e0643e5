// The updater program as the desktop program starts it, on install trees of
// scripted programs in a temporary folder.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop-app/internal/selfupdate/status.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"
#include "testing/wait.h"

namespace larkspindle::updater {
namespace {

using namespace std::chrono_literals;

// The updater binary under LS_BUILD_DIR/bin, or ./bin when the variable is unset. Tests run it as
// a separate process with a real command line, so main's parsing is exercised too.
std::string UpdaterPath() {
  const char* dir = std::getenv("LS_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/larkspindle-updater";
}

// An install tree at <dir>/opt/larkspindle being replaced by one unpacked
// beside it; the status file in a folder of its own.
class UpdaterTest : public ::testing::Test {
 public:
  // This folder becomes HOME for the updater, so started programs get an existing working
  // directory inside the temporary tree.
  UpdaterTest() { EXPECT_FALSE(base::MkdirAll(dir_.Join("home"), 0700)); }

  // Kills every pid the recording programs wrote. atoi reads the leading pid of each "pid args"
  // line, and values 0 and 1 are skipped. Then it kills the copy of sleep a case started itself,
  // so no case leaves a 300-second sleep behind.
  ~UpdaterTest() override {
    // Whatever a case left running from its trees.
    for (const char* name : {"new-started", "old-started"}) {
      const std::string file = dir_.Join(name);
      if (!base::PathExists(file)) continue;
      for (const std::string& line : base::Split(testing::ReadAll(file), "\n")) {
        const int pid = std::atoi(line.c_str());
        if (pid > 1) ::kill(pid, SIGKILL);
      }
    }
    if (old_program_) (void)old_program_->Kill();
  }

  // A tree of our own: the program, a marker telling the trees apart, and
  // the list of its files.
  void WriteTree(const std::string& rel, const std::string& program, const std::string& marker,
                 const std::vector<std::string>& unlisted = {}) {
    // tree-files.txt lists exactly the three files written here. Anything passed as unlisted is
    // written but kept out of the list, which the updater's tree check then meets as a file
    // outside the tree.
    dir_.WriteFile(rel + "/bin/larkspindle-desktop", program, 0755);
    dir_.WriteFile(rel + "/share/larkspindle/marker", marker);
    dir_.WriteFile(rel + "/lib/larkspindle/tree-files.txt",
                   "bin/larkspindle-desktop\nlib/larkspindle/tree-files.txt\nshare/larkspindle/marker\n");
    for (const std::string& extra : unlisted) dir_.WriteFile(rel + "/" + extra, "x");
  }

  // A program that records its pid and arguments in <dir>/<name>.
  std::string Recording(const std::string& name, const std::string& rest) const {
    // Appends "pid args" to a file named after the recording, so each start adds one line, and a
    // restart shows its arguments.
    return "#!/bin/sh\necho \"$$ $*\" >> " + dir_.Join(name) + "\n" + rest;
  }
  // Writes the confirmation the updater waits for, with the script's own pid. It goes to a .tmp
  // file first and is moved into place, so the updater never reads it half-written. exec keeps
  // that same pid for the sleep that follows.
  std::string Confirming() const {
    return Recording("new-started",
                     "printf '{\"pid\":%s,\"version\":\"0.3.0\",\"service\":\"healthy\"}' $$ > "
                     "\"$LARKSPINDLE_UPDATE_CONFIRM.tmp\"\n"
                     "mv \"$LARKSPINDLE_UPDATE_CONFIRM.tmp\" \"$LARKSPINDLE_UPDATE_CONFIRM\"\nexec sleep 300\n");
  }
  // Records its start and exits 0 at once, so a restart after a failure is visible without
  // anything left running.
  std::string OldProgram() const { return Recording("old-started", "exit 0\n"); }

  // The eight required flags, then the case's own flags, then "--" and the program arguments. The
  // cases expect these arguments back on restart as " --no-browser --ui-port 0".
  std::vector<std::string> Argv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {UpdaterPath(),
                                     "--source", Source(),
                                     "--target", Target(),
                                     "--launch", Target() + "/bin/larkspindle-desktop",
                                     "--status", StatusPath(),
                                     "--backup-root", dir_.Join("opt"),
                                     "--platform", platform_,
                                     "--version", "0.3.0",
                                     "--artifact", "larkspindle-desktop_0.3.0_linux-amd64.tar.gz"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* arg : {"--", "--no-browser", "--ui-port", "0"}) argv.emplace_back(arg);
    return argv;
  }

  base::ProcessOptions Options(std::vector<std::string> extra = {}) const {
    base::ProcessOptions opts;
    opts.argv = Argv(std::move(extra));
    // Only PATH and HOME are set, with PATH pointing at the tool folder, so tools the scripts
    // call, such as sleep, come from there.
    opts.env = {{"PATH", tools_.path()}, {"HOME", dir_.Join("home")}};
    return opts;
  }
  // Blocks for up to 60 seconds while the updater runs to its end.
  base::RunResult RunUpdater(std::vector<std::string> extra = {}) const { return base::Run(Options(std::move(extra)), 60s); }

  // The source sits beside the target under opt, which is also passed as the backup root, so all
  // renames stay on one file system. A listing of opt then shows every tree left behind.
  std::string Source() const { return dir_.Join("opt/.larkspindle.new-20260304-050607"); }
  std::string Target() const { return dir_.Join("opt/larkspindle"); }
  std::string StatusPath() const { return dir_.Join("self-update/status.json"); }
  selfupdate::Status StatusFile() const { return selfupdate::ReadStatus(StatusPath()).value; }
  std::string Marker() const { return testing::ReadAll(Target() + "/share/larkspindle/marker"); }
  // The first pid a recording program wrote, and its arguments.
  std::string Started(const std::string& name) const {
    const std::string file = dir_.Join(name);
    return base::PathExists(file) ? testing::ReadAll(file) : "";
  }

  testing::TempDir dir_;
  testing::ToolDir tools_;
  std::string platform_ = "linux";
  std::shared_ptr<base::Process> old_program_;
};

TEST_F(UpdaterTest, WaitsForTheProgramThenKeepsTheNewTreeOnceItConfirms) {
  // The running program: a copy of sleep in the old tree, so that the
  // kernel names the tree as its executable's place.
  WriteTree("opt/larkspindle", "", "old");
  // A script would show its interpreter, outside the tree, as its /proc executable, and the
  // updater would not wait for it.
  std::filesystem::copy_file(tools_.path() + "/sleep", Target() + "/bin/larkspindle-desktop",
                             std::filesystem::copy_options::overwrite_existing);
  WriteTree("opt/.larkspindle.new-20260304-050607", Confirming(), "new");
  base::ProcessOptions running;
  running.argv = {Target() + "/bin/larkspindle-desktop", "300"};
  auto program = base::Process::Start(std::move(running));
  ASSERT_TRUE(program.ok()) << program.err.message();
  old_program_ = program.value;

  auto updater = base::Process::Start(Options());
  ASSERT_TRUE(updater.ok()) << updater.err.message();
  // The waiting phase is written before the poll loop starts, so it shows while the copy of sleep
  // still runs. The 500ms check below confirms the updater does not end on its own.
  ASSERT_TRUE(testing::WaitUntil([&] { return StatusFile().phase == "waiting"; }));
  EXPECT_EQ(StatusFile().message, "正在等待 Desktop 退出");
  // Nothing moves while the program runs.
  EXPECT_FALSE(testing::WaitUntil([&] { return updater.value->Finished(); }, 500ms));
  EXPECT_EQ(Marker(), "old");

  // Killing the old program ends the exit wait. The updater then swaps the trees and waits for the
  // confirming script, and its exit code 0 makes Wait return no error.
  ASSERT_FALSE(old_program_->Kill());
  (void)old_program_->Wait();
  EXPECT_FALSE(updater.value->Wait()) << StatusFile().message;

  EXPECT_EQ(Marker(), "new");
  // No old tree, no unpacked one: only the tree itself.
  EXPECT_EQ(testing::DirEntries(dir_.Join("opt")), std::vector<std::string>{"larkspindle"});
  const selfupdate::Status status = StatusFile();
  EXPECT_EQ(status.phase, "done");
  EXPECT_EQ(status.message, "Desktop 已更新到 0.3.0");
  EXPECT_EQ(status.version, "0.3.0");
  EXPECT_EQ(status.backup_path, "");
  // The new program runs with the arguments the old one had; its
  // confirmation is gone.
  const std::string started = Started("new-started");
  EXPECT_TRUE(base::HasSuffix(started, " --no-browser --ui-port 0\n")) << started;
  const int pid = std::atoi(started.c_str());
  // The new program still runs after the updater has exited: it has its own process group, and a
  // successful update does not stop it.
  EXPECT_FALSE(testing::ProcessGone(pid));
  // The launch confirmation file was removed, leaving only status.json in its folder.
  EXPECT_EQ(testing::DirEntries(dir_.Join("self-update")), std::vector<std::string>{"status.json"});
}

// Three ways the new tree fails to confirm: it exits, it never confirms, or it confirms for pid 1.
// With --confirm-timeout-ms 300, the message names 1 second because the updater rounds up to whole
// seconds.
TEST_F(UpdaterTest, ANewTreeThatDoesNotConfirmIsRolledBackAndTheOldOneStarted) {
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {"exits at once", "#!/bin/sh\nexit 3\n", {},
       "新版本 Desktop 未能启动（启动后退出：exit status 3），已恢复原来的版本"},
      {"runs without a healthy service", Recording("new-started", "exec sleep 300\n"), {"--confirm-timeout-ms", "300"},
       "新版本 Desktop 未能启动（1 秒内本机服务未就绪），已恢复原来的版本"},
      {"confirms for another process",
       "#!/bin/sh\nprintf '{\"pid\":1,\"version\":\"0.3.0\",\"service\":\"healthy\"}' > \"$LARKSPINDLE_UPDATE_CONFIRM\"\n"
       "exec sleep 300\n",
       {"--confirm-timeout-ms", "300"}, "新版本 Desktop 未能启动（1 秒内本机服务未就绪），已恢复原来的版本"},
  };
  // Each case rebuilds both trees and clears the old program's record, so Started reflects only
  // this case's restart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(dir_.Join("opt"));
    (void)base::RemoveIfExists(dir_.Join("old-started"));
    WriteTree("opt/larkspindle", OldProgram(), "old");
    WriteTree("opt/.larkspindle.new-20260304-050607", c.program, "new");

    // Rollback leaves only the restored tree under opt. The status carries no backup path, because
    // old_ was moved back before the failed status was written.
    const base::RunResult run = RunUpdater(c.flags);
    EXPECT_EQ(run.exit_code, 1) << run.combined;
    EXPECT_EQ(Marker(), "old");
    EXPECT_EQ(testing::DirEntries(dir_.Join("opt")), std::vector<std::string>{"larkspindle"});
    EXPECT_EQ(StatusFile().phase, "failed");
    EXPECT_EQ(StatusFile().message, c.message);
    EXPECT_EQ(StatusFile().backup_path, "");
    // The old program is started again, as it was started.
    ASSERT_TRUE(testing::WaitUntil([&] { return !Started("old-started").empty(); }));
    EXPECT_TRUE(base::HasSuffix(Started("old-started"), " --no-browser --ui-port 0\n"));
  }
  // The new program that kept running without a service was stopped.
  for (const std::string& line : base::Split(base::TrimSpace(Started("new-started")), "\n")) {
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(std::atoi(line.c_str())); })) << line;
  }
}

// Both checks fail only after the old program has exited. So each case restarts the old program
// and drops the unpacked tree, without moving the target.
TEST_F(UpdaterTest, TreesThatAreNotOursAloneAreLeftAsTheyAre) {
  const struct {
    const char* name;
    std::vector<std::string> target_extra;
    bool new_program;
    std::string message;
  } cases[] = {
      {"a prefix shared with other programs", {"bin/other-tool"}, true, ""},
      {"a new tree without the program", {}, false, "Desktop 更新包内未找到 bin/larkspindle-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(dir_.Join("opt"));
    (void)base::RemoveIfExists(dir_.Join("old-started"));
    WriteTree("opt/larkspindle", OldProgram(), "old", c.target_extra);
    WriteTree("opt/.larkspindle.new-20260304-050607", Confirming(), "new");
    if (!c.new_program) {
      // The program's entry stays in the new tree's list. The updater looks for the program before
      // it checks that tree, so the missing file is what gets reported.
      ASSERT_FALSE(base::RemoveIfExists(Source() + "/bin/larkspindle-desktop"));
    }

    const base::RunResult run = RunUpdater();
    EXPECT_EQ(run.exit_code, 1) << run.combined;
    // An empty message selects the tree check's own text, which names the target and the unlisted
    // file.
    const std::string want = c.message.empty() ? "安装目录 " + Target() +
                                                     " 中有不属于 LarkSpindle 的文件：bin/other-tool，不能自动替换"
                                               : c.message;
    EXPECT_EQ(StatusFile().phase, "failed");
    EXPECT_EQ(StatusFile().message, want);
    EXPECT_EQ(StatusFile().version, "0.3.0");
    EXPECT_EQ(StatusFile().artifact, "larkspindle-desktop_0.3.0_linux-amd64.tar.gz");
    // Nothing of the tree moved; the unpacked tree is gone; the old program
    // runs again.
    EXPECT_EQ(Marker(), "old");
    for (const std::string& extra : c.target_extra) EXPECT_TRUE(base::FileExistsNotDir(Target() + "/" + extra));
    EXPECT_EQ(testing::DirEntries(dir_.Join("opt")), std::vector<std::string>{"larkspindle"});
    ASSERT_TRUE(testing::WaitUntil([&] { return !Started("old-started").empty(); }));
    // The new program never started, because both checks fail before any rename.
    EXPECT_TRUE(Started("new-started").empty());
  }
}

// The old program outlives a 300ms exit wait. The updater refuses without moving anything and
// restarts nothing, so the copy of sleep keeps running.
TEST_F(UpdaterTest, AProgramThatDoesNotExitKeepsItsTree) {
  WriteTree("opt/larkspindle", "", "old");
  std::filesystem::copy_file(tools_.path() + "/sleep", Target() + "/bin/larkspindle-desktop",
                             std::filesystem::copy_options::overwrite_existing);
  WriteTree("opt/.larkspindle.new-20260304-050607", Confirming(), "new");
  base::ProcessOptions running;
  running.argv = {Target() + "/bin/larkspindle-desktop", "300"};
  auto program = base::Process::Start(std::move(running));
  ASSERT_TRUE(program.ok());
  old_program_ = program.value;

  const base::RunResult run = RunUpdater({"--exit-timeout-ms", "300"});
  EXPECT_EQ(run.exit_code, 1) << run.combined;
  EXPECT_EQ(StatusFile().phase, "failed");
  EXPECT_EQ(StatusFile().message, "Desktop 没有在 1 秒内退出，未安装更新");
  EXPECT_EQ(Marker(), "old");
  // Refuse removed the unpacked source, leaving only the target under opt.
  EXPECT_EQ(testing::DirEntries(dir_.Join("opt")), std::vector<std::string>{"larkspindle"});
  EXPECT_FALSE(old_program_->Finished());
  EXPECT_TRUE(Started("new-started").empty());
}

TEST_F(UpdaterTest, CommandLine) {
  // Help and version print to stdout and exit 0. Parse errors print the message and the usage to
  // stderr and exit 2, with nothing on stdout.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_prefix;
    std::string err_prefix;
  } cases[] = {
      {{"--help"}, 0, "usage: larkspindle-updater --source DIR", ""},
      {{"--version"}, 0, "larkspindle-updater ", ""},
      {{"--source", "/x"}, 2, "", "larkspindle-updater: missing flag: --target\n\nusage: larkspindle-updater"},
      {{"--frobnicate", "1"}, 2, "", "larkspindle-updater: flag provided but not defined: -frobnicate\n\nusage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    base::ProcessOptions opts;
    opts.argv = {UpdaterPath()};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    const base::RunResult run = base::Run(std::move(opts), 30s);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE(base::HasPrefix(run.stdout_text, c.out_prefix)) << run.stdout_text;
    EXPECT_TRUE(base::HasPrefix(run.stderr_text, c.err_prefix)) << run.stderr_text;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(run.stdout_text, "");
    }
  }
  // Another platform than this one's: refused before anything is touched.
  platform_ = "darwin";
  // The platform is checked first in Run, so the target stays as it was and, unlike failures after
  // the wait, the old program is not restarted.
  WriteTree("opt/larkspindle", OldProgram(), "old");
  WriteTree("opt/.larkspindle.new-20260304-050607", Confirming(), "new");
  EXPECT_EQ(RunUpdater().exit_code, 1);
  EXPECT_EQ(StatusFile().message, "不支持的平台：darwin");
  EXPECT_EQ(Marker(), "old");
  EXPECT_TRUE(Started("old-started").empty());
}

}  // namespace
}  // namespace larkspindle::updater
