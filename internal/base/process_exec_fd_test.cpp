// Children run from a descriptor held open (ProcessOptions::exec_fd): what
// was opened is what runs, whatever happens to its path afterwards, in every
// way a child is started.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/trusted_dir.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class How { kPlain, kSupervised, kDetached };

struct ExecCase {
  const char* name;
  How how;
  bool script;  // a "#!" script, else a copy of /bin/echo-like ELF (sh)
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

const ExecCase kExecCases[] = {
    {"plain_script", How::kPlain, true},       {"plain_elf", How::kPlain, false},
    {"supervised_script", How::kSupervised, true}, {"supervised_elf", How::kSupervised, false},
    {"detached_script", How::kDetached, true},
};

class ExecFd : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecFd, RunsWhatWasOpenedWithItsOwnArgv0EvenAfterARename) {
  const ExecCase& c = GetParam();
  testing::TempDir tmp;
  const std::string out = tmp.Join("out");
  std::string prog;
  std::vector<std::string> args;
  if (c.script) {
    // Its interpreter reads it as /dev/fd/N: $0 is that name.
    prog = tmp.WriteFile("bin/prog", "#!/bin/sh\necho \"held $1\" > \"$2\"\n", 0755);
    args = {"x", out};
  } else {
    // A copy of the shell itself: an ELF program.
    prog = tmp.Join("bin/prog");
    fs::create_directories(tmp.Join("bin"));
    fs::copy_file("/bin/sh", prog);
    fs::permissions(prog, fs::perms(0755));
    args = {"-c", "echo \"held $0 $1\" > \"$2\"", "shown-name", "x", out};
  }
  OwnedFd fd(::open(prog.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  // Afterwards its path leads elsewhere.
  fs::rename(prog, tmp.Join("bin/prog.old"));
  tmp.WriteFile("bin/prog", "#!/bin/sh\necho planted > \"$2\"\n", 0755);

  ProcessOptions opts;
  opts.argv = {c.script ? std::string("shown-name") : std::string("sh-shown")};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.exec_fd = fd.get();
  opts.supervised = c.how == How::kSupervised;
  if (c.how == How::kDetached) {
    auto pid = StartDetached(opts);
    ASSERT_TRUE(pid.ok()) << pid.err.message();
  } else {
    auto p = Process::Start(opts);
    ASSERT_TRUE(p.ok()) << p.err.message();
    EXPECT_FALSE(p.value->Wait());
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto text = ReadFile(out);
    return text.ok() && !text.value.empty() && text.value.back() == '\n';
  }));
  EXPECT_EQ(ReadFile(out).value, c.script ? "held x\n" : "held shown-name x\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, ExecFd, ::testing::ValuesIn(kExecCases),
                         [](const ::testing::TestParamInfo<ExecCase>& info) { return std::string(info.param.name); });

TEST(ExecFdLeader, AGroupLeaderHeldOpenRunsItsProgramByPath) {
  const char* build = std::getenv("LS_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "LS_BUILD_DIR names the build with the group leader";
  const std::string leader = std::string(build) + "/bin/" + kGroupLeaderProgram;
  if (!fs::exists(leader)) GTEST_SKIP() << "no group leader built at " << leader;
  testing::TempDir tmp;
  const std::string out = tmp.Join("out");
  const std::string script = tmp.WriteFile("run.sh", "#!/bin/sh\necho led > \"$1\"\n", 0755);
  OwnedFd fd(::open(leader.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  ProcessOptions opts;
  opts.argv = {script, out};
  opts.supervised = true;
  opts.new_process_group = true;
  opts.group_leader = "shown-leader-name";  // only shown: the descriptor runs
  opts.group_leader_fd = fd.get();
  auto p = Process::Start(opts);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_FALSE(p.value->Wait());
  EXPECT_EQ(ReadFile(out).value, "led\n");

  // Not both: the leader runs its program by path.
  opts.exec_fd = fd.get();
  EXPECT_TRUE(Process::Start(opts).err);
}

}  // namespace
}  // namespace larkspindle::base
