/*
 * Exercises StartProcess and StartProcessWith against small shell helpers written into a temporary
 * directory. The tests check that the credential reaches the helper only on its standard input,
 * followed by a line feed and the end of input. They check that the helper's own output lines set
 * Headless and call show_window, and that Wait reports an exit the helper chose but not a kill.
 * They also check that Kill takes the helper's whole process group, and that a failed credential
 * pipe gives its own message and is never visible to unrelated children started at the same time.
 */
#include "desktop-app/internal/widget/starter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/fake_exec.h"
#include "testing/fd_headroom.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::widget {
namespace {

// 42 'A's and one 'Q' make 43 characters; with the line feed the starter appends, the helper reads
// 44 bytes.
const std::string kToken = std::string(42, 'A') + "Q";

// Records its arguments and what arrives on stdin up to its end, then waits.
constexpr const char* kRecordingHelper = R"SH(
dir="$(dirname "$0")"
printf '%s\n' "$@" > "$dir/args.tmp" && mv "$dir/args.tmp" "$dir/args"
cat > "$dir/stdin.tmp" && mv "$dir/stdin.tmp" "$dir/stdin"
exec sleep 60
)SH";

TEST(WidgetStarter, HandsTheCredentialOnStdinAndOnlyTheEndpointAsArguments) {
  testing::TempDir dir;
  // The helper writes its arguments to a temporary file and then renames it, so the test never
  // reads a half-written file.
  const std::string helper = testing::WriteScript(dir.path(), "larkspindle-widget", kRecordingHelper);
  // The std::string path converts to a Program through its implicit constructor, so no descriptor
  // is set and the path itself becomes argv[0].
  auto started = StartProcess(helper, kToken, {"--endpoint", "http://127.0.0.1:9000"});
  ASSERT_TRUE(started.ok()) << started.err.message();
  // The file appears only once the helper has seen the end of its input.
  ASSERT_TRUE(testing::WaitUntil([&] { return base::FileExistsNotDir(dir.Join("stdin")); }));
  const std::string input = base::ReadFile(dir.Join("stdin")).value;
  // The 43-character token plus the single line feed that StartProcessWith adds.
  EXPECT_EQ(input.size(), 44u);
  EXPECT_EQ(input, kToken + "\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return base::FileExistsNotDir(dir.Join("args")); }));
  // printf '%s\n' "$@" leaves out $0, so exactly the two endpoint arguments appear and the token
  // is in neither of them.
  EXPECT_EQ(base::ReadFile(dir.Join("args")).value, "--endpoint\nhttp://127.0.0.1:9000\n");

  // Kill returns the error of the child's Stop; an empty Error converts to false.
  EXPECT_FALSE(started.value->Kill());
  // Kill records an empty exit through MarkExited, and later exit reports are ignored, so Wait
  // returns no error.
  EXPECT_FALSE(started.value->Wait()) << "a killed helper is no failure of its own";
}

TEST(WidgetStarter, TheHelpersLinesSayItsFaceAndAskForTheMainWindow) {
  testing::TempDir dir;
  // The script reads its input to the end first. It then prints a headless face line, an unrelated
  // JSON line, a show-window line, and the same show-window line with a suffix, which must not
  // match.
  const std::string helper = testing::WriteScript(
      dir.path(), "larkspindle-widget",
      "cat >/dev/null\necho LARKSPINDLE_WIDGET_FACE=headless\necho '{\"ok\":true}'\n"
      "echo LARKSPINDLE_WIDGET_SHOW_WINDOW\necho LARKSPINDLE_WIDGET_SHOW_WINDOW_NOT\nexec sleep 60\n");
  std::atomic<int> shown{0};
  auto started = StartProcessWith(helper, kToken, {"--endpoint", "http://127.0.0.1:9000"}, [&] { ++shown; });
  ASSERT_TRUE(started.ok()) << started.err.message();
  // show_window runs on the child's line-reader thread, so the count is polled rather than read
  // once.
  ASSERT_TRUE(testing::WaitUntil([&] { return shown.load() == 1; }));
  // The script prints the headless line before the show-window line that the wait above observed.
  EXPECT_TRUE(started.value->Headless());
  EXPECT_FALSE(started.value->Kill());
  // Checked again after Kill: the suffixed line is compared as a whole and dropped, so the count
  // stays at one.
  EXPECT_EQ(shown.load(), 1);

  // A helper that says nothing has a window as far as anyone knows.
  const std::string quiet = testing::WriteScript(dir.path(), "quiet-widget", "cat >/dev/null\nexec sleep 60\n");
  auto other = StartProcess(quiet, kToken, {"--endpoint", "http://127.0.0.1:9000"});
  ASSERT_TRUE(other.ok());
  // headless_ starts false, and only a face line changes it.
  EXPECT_FALSE(other.value->Headless());
  EXPECT_FALSE(other.value->Kill());
}

TEST(WidgetStarter, WaitReportsHowTheHelperEndedByItself) {
  testing::TempDir dir;
  // The helper drains its input, then exits with status 4 on its own.
  const std::string helper = testing::WriteScript(dir.path(), "larkspindle-widget", "cat >/dev/null; exit 4\n");
  auto started = StartProcess(helper, kToken, {"--endpoint", "http://127.0.0.1:9000"});
  ASSERT_TRUE(started.ok()) << started.err.message();
  // Blocks on the condition variable until the child's on_exit hook stores the exit error.
  base::Error err = started.value->Wait();
  EXPECT_TRUE(base::Is(err, base::ErrExitStatus));
  EXPECT_EQ(err.message(), "exit status 4");
  // Stop reports no error for a child that has already ended, and MarkExited returns early because
  // exited_ is already set.
  EXPECT_FALSE(started.value->Kill()) << "killing an ended helper is no error";
}

// The helper runs in a process group of its own, and whatever it started
// goes with it.
TEST(WidgetStarter, KillEndsTheHelpersGroup) {
  testing::TempDir dir;
  const std::string helper = testing::WriteScript(dir.path(), "larkspindle-widget",
                                                  "sleep 60 &\necho $! > \"$(dirname \"$0\")/grandchild\"\nwait\n");
  auto started = StartProcess(helper, kToken, {"--endpoint", "http://127.0.0.1:9000"});
  ASSERT_TRUE(started.ok());
  // The shell creates the file before echo fills it, so an empty read means the pid is not there
  // yet.
  ASSERT_TRUE(testing::WaitUntil([&] { return !base::ReadFile(dir.Join("grandchild")).value.empty(); }));
  const int grandchild = std::atoi(base::ReadFile(dir.Join("grandchild")).value.c_str());
  // atoi gives 0 for unreadable content, and a zero pid must never reach ProcessGone.
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(started.value->Kill());
  // The grandchild was signalled through its group, but its disappearance is polled because it may
  // linger briefly.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(grandchild); }));
}

TEST(WidgetStarter, NoPipeForTheCredentialIsSaidSo) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers hold descriptors of their own, which would shift where the descriptor limit is
  // reached.
  GTEST_SKIP() << "needs descriptors the sanitizers' checks would take";
#endif
  testing::TempDir dir;
  const std::string helper = testing::WriteScript(dir.path(), "larkspindle-widget", kRecordingHelper);
  // With fewer and fewer descriptors left, one start fails at the
  // credential's pipe, and says so.
  std::vector<std::string> failures;
  bool started_at_last = false;
  // Free descriptors grow by one each round, from 0 up to at most 15; the loop stops at the first
  // start that succeeds.
  for (int free_fds = 0; free_fds < 16 && !started_at_last; ++free_fds) {
    base::Result<std::shared_ptr<Process>> started;
    {
      // The headroom is scoped to the start alone, so Kill and the message bookkeeping get their
      // descriptors back.
      testing::FdHeadroom headroom(free_fds);
      started = StartProcess(helper, kToken, {"--endpoint", "http://127.0.0.1:9000"});
    }
    // Starts that fail at any earlier step are collected too; only one of them has to be the
    // credential pipe's failure.
    if (!started.ok()) {
      failures.push_back(started.err.message());
      continue;
    }
    started_at_last = true;
    EXPECT_FALSE(started.value->Kill());
  }
  EXPECT_TRUE(started_at_last);
  // Start wraps ErrStdinPipe with Wrapf, so the message is the wrapper text, ": ", and then the
  // pipe's own error text.
  EXPECT_NE(std::find(failures.begin(), failures.end(), "创建悬浮球凭据管道失败: pipe: too many open files"),
            failures.end())
      << base::Join(failures, " | ");
}

TEST(WidgetStarter, MissingExecutableIsTheStartError) {
  testing::TempDir dir;
  // The start error is returned unchanged, so base::Is still finds ErrNotExist through it.
  auto started = StartProcess(dir.Join("nothing-here"), kToken, {"--endpoint", "http://127.0.0.1:9000"});
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(base::Is(started.err, base::ErrNotExist)) << started.err.message();
}

// Children started at the same moment as a helper never hold its credential
// pipe: they see no pipe but the one of their own output.
TEST(WidgetStarter, PipeIsUnreadableByChildrenStartedAtTheSameMoment) {
  testing::TempDir dir;
  const std::string helper = testing::WriteScript(dir.path(), "larkspindle-widget", "exec sleep 60\n");
  std::atomic<bool> stop{false};
  std::vector<std::string> leaks;
  std::mutex mu;
  // Runs shells in a loop that print the targets of their descriptors above 2; a pipe target
  // begins with "pipe:". Descriptors 0 to 2 are skipped, so the shell's own output pipe does not
  // count.
  std::thread others([&] {
    while (!stop) {
      base::ProcessOptions opts;
      opts.argv = {"/bin/sh", "-c",
                   "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && readlink \"$f\"; done; true"};
      base::RunResult r = base::Run(std::move(opts));
      if (r.stdout_text.find("pipe:") != std::string::npos) {
        std::lock_guard lock(mu);
        leaks.push_back(r.stdout_text);
      }
    }
  });
  std::vector<std::shared_ptr<Process>> helpers;
  // 30 helpers start while the shells keep running, so their starts overlap.
  for (int i = 0; i < 30; ++i) {
    auto started = StartProcess(helper, kToken, {"--endpoint", "http://127.0.0.1:9000"});
    ASSERT_TRUE(started.ok());
    helpers.push_back(started.value);
  }
  // The loop is stopped and joined before cleanup, so no shell is started while the helpers are
  // being killed.
  stop = true;
  others.join();
  for (auto& h : helpers) {
    (void)h->Kill();
    (void)h->Wait();
  }
  // gtest evaluates the streamed message only when the expectation fails, which is when leaks has
  // an entry.
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

}  // namespace
}  // namespace larkspindle::widget
