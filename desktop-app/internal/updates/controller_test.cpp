/*
 * Tests the Controller against a real runtime Manager that believes it is version 0.2.0, while a
 * loopback channel publishes 0.2.1, so an update is always on offer. A fake host carries a fake
 * shell, or none, which records events and quits. A recording observer collects every check that
 * answered. The install tests follow the progress events, the reply and the delayed quit, failure
 * and the no-shell and no-runtime cases. The check tests cover the watch version, the time limit
 * and automatic checks gated by the live switches.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/internal/lifecycle/testing/fake_host.h"
#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/updates/testing/recording_check_observer.h"
#include "desktop-app/internal/updates/controller.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "testing/fake_shell_runtime.h"
#include "testing/file_checks.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/update_channel.h"
#include "testing/wait.h"

namespace larkspindle::updates {
namespace {

using namespace std::chrono_literals;

// A temporary HOME, a loopback channel with a 0.2.1 tree, the program in the
// install tree <tmp>/opt/larkspindle with a fake updater beside it.
class UpdatesTest : public ::testing::Test {
 public:
  // tree-files.txt lists the three installed files. The fake updater writes its arguments to
  // updater-ran, which the tests poll to learn that it was started.
  UpdatesTest() {
    const std::string files = "bin/larkspindle-desktop\nbin/larkspindle-updater\nlib/larkspindle/tree-files.txt\n";
    tmp_.WriteFile("opt/larkspindle/bin/larkspindle-desktop", "#!/bin/sh\n", 0755);
    tmp_.WriteFile("opt/larkspindle/lib/larkspindle/tree-files.txt", files);
    updater_ = tmp_.WriteFile("opt/larkspindle/bin/larkspindle-updater",
                              "#!/bin/sh\necho \"$@\" > " + tmp_.Join("updater-ran") + "\n", 0755);
    const std::string archive = tmp_.Join("u.tar.gz");
    // 300000 random bytes barely compress, so the download spans several 128 KiB pieces. The
    // assertion expects an empty answer from the archive writer.
    EXPECT_EQ(runtime::testdata::WriteTestArchive(archive, "tgz",
                                                  {{"bin/larkspindle-desktop", base::RandomBytes(300000).value, 0755},
                                                   {"lib/larkspindle/tree-files.txt", files, 0644}}),
              "");
    channel_.Publish({.version = "0.2.1", .zip = base::ReadFile(archive).value});
  }

  std::shared_ptr<runtime::Manager> Runtime(const std::string& channel_url = "") {
    runtime::ManagerOptions o;
    o.channel_manifest_url = channel_url.empty() ? channel_.channel_url() : channel_url;
    o.executable_path = tmp_.Join("opt/larkspindle/bin/larkspindle-desktop");
    // Answers false for every path it is asked about.
    o.package_owner = [](const std::string&) { return false; };
    return runtime::NewManager(tmp_.Join("app"), "0.2.0", o);
  }
  // The host always carries the Background context plus the given shell, which may be null. The
  // switches are left null, so only the page calls are usable with these controllers.
  std::shared_ptr<Controller> NewController(std::shared_ptr<runtime::Manager> rt, shell::RuntimePtr shell,
                                            Controller::Options options = {}) {
    return std::make_shared<Controller>(
        Controller::Dependencies{rt, std::make_shared<testing::FakeHost>(base::Context::Background(), shell), checked_},
        options);
  }

  testing::TempHome home_;
  testing::TempDir tmp_;
  testing::UpdateChannel channel_;
  std::string updater_;
  // What the checks told the program (its notifications follow them).
  std::shared_ptr<testing::RecordingCheckObserver> checked_ = std::make_shared<testing::RecordingCheckObserver>();
};

TEST_F(UpdatesTest, InstallSendsEveryProgressRecordThenQuits) {
  auto shell = std::make_shared<testing::FakeShellRuntime>();
  auto c = NewController(Runtime(), shell, {.quit_delay = 400ms});
  auto got = c->InstallDesktopUpdate();
  // Taken right after the reply, to measure how long the quit waited.
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(base::ToJson(got.value),
            base::ParseJson(R"({"phase":"restarting","message":"更新程序已启动，Desktop 将自动重启","version":"0.2.1",)"
                            R"("artifact":"larkspindle-desktop_0.2.1_linux-amd64.tar.gz"})")
                .value);
  // Still zero because the quit thread is sleeping its 400 ms.
  EXPECT_EQ(shell->Quits(), 0) << "the reply goes out before the quit";

  std::vector<std::string> phases;
  int last_percent = -1;
  for (const auto& e : shell->Events()) {
    EXPECT_EQ(e.name, "desktop-update-progress");
    const std::string phase = e.payload["phase"];
    // Consecutive records of the same phase collapse into one entry, giving the order of the
    // phases.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "downloading") {
      // Within the downloading phase, percent never goes down.
      EXPECT_GE(e.payload["percent"].get<int>(), last_percent);
      last_percent = e.payload["percent"];
    }
    EXPECT_TRUE(e.payload.contains("message"));
    EXPECT_TRUE(e.payload.contains("totalBytes"));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "downloaded", "extracting", "restarting"}));
  // With 300000 > 2 × 131072, the download yields at least three pieces; together with the three
  // later phases that makes at least six records.
  EXPECT_GE(shell->Events().size(), 6u) << "one record per 128 KiB piece";
  EXPECT_EQ(shell->Events().front().payload,
            base::ParseJson(R"({"phase":"downloading","message":"正在下载 Desktop 更新包","percent":0,"totalBytes":)" +
                            std::to_string(shell->Events().front().payload["totalBytes"].get<int64_t>()) + "}")
                .value);

  ASSERT_TRUE(testing::WaitUntil([&] { return shell->Quits() == 1; }));
  // The quit came no sooner than about the configured 400 ms after the reply, with 100 ms of
  // slack.
  EXPECT_GE(shell->QuitAt() - returned, 300ms);
  EXPECT_TRUE(testing::WaitUntil([&] { return base::PathExists(tmp_.Join("updater-ran")); }));
}

TEST_F(UpdatesTest, FailedInstallKeepsTheProgramRunning) {
  ::unlink(updater_.c_str());
  auto shell = std::make_shared<testing::FakeShellRuntime>();
  auto c = NewController(Runtime(), shell, {.quit_delay = 0ms});
  auto got = c->InstallDesktopUpdate();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "未找到 Desktop 更新程序：larkspindle-updater");
  EXPECT_EQ(got.value, runtime::DesktopUpdateInstallResult{});
  EXPECT_EQ(c->GetDesktopUpdateStatus().phase, "failed");
  EXPECT_EQ(c->GetDesktopUpdateStatus().message, "未找到 Desktop 更新程序：larkspindle-updater");
  // Progress was sent before the failure, yet no quit follows within 300 ms.
  EXPECT_FALSE(shell->Events().empty());
  EXPECT_FALSE(testing::WaitUntil([&] { return shell->Quits() > 0; }, 300ms));
}

TEST_F(UpdatesTest, WithoutAShellRecordsAreDroppedAndNothingQuits) {
  auto c = NewController(Runtime(), nullptr, {.quit_delay = 0ms});
  auto got = c->InstallDesktopUpdate();
  ASSERT_FALSE(got.err) << got.err.message();
  // With no shell, installing still succeeds; only the events and the quit are skipped.
  EXPECT_EQ(got.value.phase, "restarting");
  // The updater still runs; it is awaited so that it cannot write into the
  // test's folder while the folder is being removed.
  EXPECT_TRUE(testing::WaitUntil([&] { return base::PathExists(tmp_.Join("updater-ran")); }));
}

TEST_F(UpdatesTest, WithoutARuntimeManagerEverythingIsEmpty) {
  auto shell = std::make_shared<testing::FakeShellRuntime>();
  auto c = NewController(nullptr, shell, {.quit_delay = 0ms});
  auto check = c->CheckForUpdates("1.0");
  EXPECT_FALSE(check.err);
  // A null runtime answers every call with empty records and no errors, and never quits.
  EXPECT_EQ(base::ToJson(check.value), base::ToJson(runtime::UpdateCheckResult{}));
  EXPECT_EQ(c->GetDesktopUpdateStatus(), runtime::DesktopUpdateStatus{});
  auto install = c->InstallDesktopUpdate();
  EXPECT_FALSE(install.err);
  EXPECT_EQ(install.value, runtime::DesktopUpdateInstallResult{});
  EXPECT_FALSE(testing::WaitUntil([&] { return shell->Quits() > 0; }, 300ms));
}

TEST_F(UpdatesTest, CheckPassesTheWatchVersionAndEndsAtItsLimit) {
  auto c = NewController(Runtime(), nullptr);
  // The padded version comes back trimmed, which shows it reached the check.
  auto got = c->CheckForUpdates(" 1.0.0 ");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.current_watch_version, "1.0.0");
  EXPECT_TRUE(got.value.desktop_installable);
  ASSERT_EQ(checked_->Results().size(), 1u);
  EXPECT_TRUE(checked_->Results()[0].desktop_update_available);
  EXPECT_EQ(checked_->Results()[0].latest_desktop_version, "0.2.1");

  testing::HttpFixture silent;
  silent.server().Get("/channel.json", [&silent](const httplib::Request&, httplib::Response&) {
    // The handler never answers, so only the 200 ms limit ends the check, with the context's
    // deadline error.
    silent.HoldUntilStopped();
  });
  auto slow = NewController(Runtime(silent.url("/channel.json")), nullptr, {.check_limit = 200ms});
  auto late = slow->CheckForUpdates("");
  ASSERT_TRUE(late.err);
  EXPECT_NE(late.err.message().find("context deadline exceeded"), std::string::npos) << late.err.message();
  // Still one record from the first controller, since the failed check was not passed on.
  EXPECT_EQ(checked_->Results().size(), 1u) << "a failed check tells nothing";
}

// "允许检查更新": the program checks by itself only while it is allowed: at
// once, then every round; the result is kept for the page and a newer
// desktop program is announced.
TEST_F(UpdatesTest, AutomaticChecksAskTheChannelOnlyWhileAllowed) {
  settings::DesktopSettings allowed;
  allowed.allow_update_checks = false;
  auto switches = std::make_shared<preferences::LiveSwitches>(allowed);
  // Every check that answered is told (a newer desktop among them).
  auto announced = std::make_shared<testing::RecordingCheckObserver>();
  // No host is given; the 20 ms interval makes the rounds repeat quickly.
  auto c = std::make_shared<Controller>(
      Controller::Dependencies{
          .runtime = Runtime(),
          .checked = announced,
          .switches = switches,
      },
      Controller::Options{.automatic_every = 20ms});
  // Refused before any request, and nothing is kept, so the empty record shows an empty
  // currentDesktopVersion.
  EXPECT_FALSE(c->RunAutomaticCheck(base::Context::Background()));
  EXPECT_EQ(channel_.channel_requests(), 0);
  EXPECT_EQ(base::ToJson(c->GetLastUpdateCheck())["currentDesktopVersion"], "");

  allowed.allow_update_checks = true;
  switches->Apply(allowed);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  c->StartAutomaticChecks(ctx);
  // The second call finds the flag already set and returns.
  c->StartAutomaticChecks(ctx);  // one thread of checks only
  // At least two requests show the loop ran more than one round.
  ASSERT_TRUE(testing::WaitUntil([&] { return channel_.channel_requests() >= 2; }));
  EXPECT_EQ(c->GetLastUpdateCheck().latest_desktop_version, "0.2.1");
  EXPECT_TRUE(c->GetLastUpdateCheck().desktop_update_available);
  {
    const auto results = announced->Results();
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(results[0].desktop_update_available);
    EXPECT_EQ(results[0].latest_desktop_version, "0.2.1");
  }

  // The checks end with their context.
  cancel();
  // Cancelling ctx ends the loop, and the thread clears the flag on its way out.
  EXPECT_TRUE(testing::WaitUntil([&] { return !c->AutomaticChecksRunning(); }));
  // Switched off, a round asks nothing.
  allowed.allow_update_checks = false;
  switches->Apply(allowed);
  const int asked = channel_.channel_requests();
  // Once switched off, a round is refused without asking the channel.
  EXPECT_FALSE(c->RunAutomaticCheck(base::Context::Background()));
  EXPECT_EQ(channel_.channel_requests(), asked);
}

}  // namespace
}  // namespace larkspindle::updates
