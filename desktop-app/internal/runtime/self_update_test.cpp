/*
 * Drives Manager::PrepareDesktopUpdate end to end against a loopback update channel and a scripted
 * fake updater. The tests cover the success path with its exact progress records, status file,
 * staged tree, helper copy and updater arguments; reuse of a kept archive; each failure after the
 * update check; cancellation and timeouts mid-download; refusal of a concurrent run; and a status
 * file that cannot be written. SelfUpdateTest builds a temporary home and install tree for each
 * test. Its TearDown waits for every launched updater to finish before the temporary folder is
 * removed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-app/internal/runtime/fixtures_test.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/self_update.h"
#include "desktop-app/internal/selfupdate/status.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "testing/fake_exec.h"
#include "testing/http_fixture.h"
#include "testing/file_checks.h"
#include "testing/temp_dir.h"
#include "testing/update_channel.h"
#include "testing/wait.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::runtime {
namespace {

using namespace std::chrono_literals;
using testdata::ArchiveMember;

// Must stay a plain file name, since DownloadDesktopArchive refuses anything else.
constexpr const char* kArtifact = "larkspindle-desktop_0.2.1_linux-amd64.tar.gz";
// The fake clock's starting instant as base::FileStampUTC formats it; it names the first attempt's
// staged tree and helper copy.
constexpr const char* kStamp = "20260304-050607";
constexpr const char* kNotAnInstallTree = "当前运行环境不是 LarkSpindle 安装目录，不能自动替换";
// The file list of both the running tree and the packed tree; a file the list lacks, such as
// bin/other-tool below, makes the tree refused.
constexpr const char* kTreeFiles = "bin/larkspindle-desktop\nbin/larkspindle-updater\nlib/larkspindle/tree-files.txt\n";

// Incompressible bytes, so that the zip spans several pieces.
std::string Noise(size_t n) { return base::RandomBytes(n).value; }

// Writes build.tar.gz inside dir and returns its bytes; a writer error fails the current test
// without stopping it.
std::string MakeArchive(const testing::TempDir& dir, const std::vector<ArchiveMember>& members) {
  const std::string path = dir.Join("build.tar.gz");
  EXPECT_EQ(testdata::WriteTestArchive(path, "tgz", members), "");
  return testing::ReadAll(path);
}

// An install tree packed under a top directory, as the channel offers it.
std::vector<ArchiveMember> TreeMembers(const std::string& top = "larkspindle-desktop-0.2.1-linux-amd64/") {
  // The top directory is dropped when the tree is staged. The 300 KiB of random bytes keep the
  // compressed archive over two 128 KiB pieces.
  return {{top, "", 0755, true},
          {top + "bin/larkspindle-desktop", Noise(300 * 1024), 0755},
          {top + "bin/larkspindle-updater", "#!/bin/sh\n", 0755},
          {top + "lib/larkspindle/tree-files.txt", kTreeFiles, 0644}};
}

// A temporary HOME, a loopback channel, the running program in the install
// tree <tmp>/opt/larkspindle and the updater beside it as a scripted fake that
// records its arguments and writes to its output.
class SelfUpdateTest : public ::testing::Test {
 public:
  // The running program is a shell stub at <tmp>/opt/larkspindle/bin with the fake updater beside
  // it, and the channel offers the default archive until a test changes it.
  SelfUpdateTest() {
    tree_ = tmp_.Join("opt/larkspindle");
    exe_ = tree_ + "/bin/larkspindle-desktop";
    tmp_.WriteFile("opt/larkspindle/bin/larkspindle-desktop", "#!/bin/sh\n", 0755);
    tmp_.WriteFile("opt/larkspindle/lib/larkspindle/tree-files.txt", kTreeFiles);
    updater_ = tree_ + "/bin/larkspindle-updater";
    WriteUpdater(updater_);
    zip_ = MakeArchive(tmp_, TreeMembers());
    channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = zip_});
  }

  void WriteUpdater(const std::string& path) {
    // The fake writes its arguments one per line into a temporary file and moves it into place, so
    // a reader never sees half a list. It then prints one line to each output stream and appends
    // one line to finished_.
    tmp_.WriteFile(path.substr(tmp_.path().size() + 1),
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + args_ + ".tmp\" && mv \"" + args_ + ".tmp\" \"" + args_ +
                       "\"\necho updater-out\necho updater-err >&2\necho done >> \"" + finished_ + "\"\n",
                   0755);
  }

  // The updaters run detached and write into the temporary folder: it is
  // removed only once every one that was launched has finished.
  void TearDown() override {
    // Counts finished updaters by the lines in finished_ and waits until that count reaches
    // launched_.
    EXPECT_TRUE(testing::WaitUntil([&] {
      const std::string done = base::PathExists(finished_) ? testing::ReadAll(finished_) : "";
      return std::count(done.begin(), done.end(), '\n') >= launched_.load();
    }));
  }

  // The package-owner hook captures packaged_ by value when the manager is created, so packaged_
  // must be set before this call.
  std::shared_ptr<Manager> NewSelfUpdater(std::string exe = "") {
    ManagerOptions o;
    o.channel_manifest_url = channel_.channel_url();
    o.clock = clock_;
    o.http_timeout = 20s;
    o.executable_path = exe.empty() ? exe_ : exe;
    o.launch_args = std::vector<std::string>{"--no-browser", "--ui-port", "0"};
    o.package_owner = [packaged = packaged_](const std::string&) { return packaged; };
    // The app root does not exist, so the updater can only be found beside the program.
    return NewManager(tmp_.Join("no-app-root"), "0.2.0", o);
  }

  struct Run {
    base::Result<DesktopUpdateInstallResult> result;
    std::vector<DesktopUpdateProgress> records;
  };
  // Collects every progress record, and counts a launch only when the result is restarting;
  // TearDown waits for that count.
  Run Prepare(const std::shared_ptr<Manager>& m) {
    Run run;
    run.result = m->PrepareDesktopUpdate(base::Context::Background(),
                                         [&run](const DesktopUpdateProgress& p) { run.records.push_back(p); });
    if (run.result.ok() && run.result.value.phase == "restarting") ++launched_;
    return run;
  }

  // Downloads and self-update live under this root in the temporary HOME.
  std::string Root() const { return home_.Join(".local/share/larkspindle/runtime"); }
  std::string SelfUpdate(const std::string& rel = "") const {
    return rel.empty() ? Root() + "/self-update" : Root() + "/self-update/" + rel;
  }
  // Takes .value without checking for an error.
  selfupdate::Status StatusFile() const { return selfupdate::ReadStatus(SelfUpdate("status.json")).value; }

  testing::TempHome home_;
  testing::TempDir tmp_;
  testing::UpdateChannel channel_;
  // A fixed start makes stamps and updatedAt predictable; tests advance it to get a new stamp for
  // each attempt.
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::ParseRFC3339("2026-03-04T05:06:07Z").value);
  std::string tree_;
  std::string exe_;
  std::string updater_;
  // What the package manager answers about the program.
  bool packaged_ = false;
  std::string zip_;
  // Declared after tmp_, so tmp_ is already built when these use its path.
  std::string args_ = tmp_.Join("updater-args");
  std::string finished_ = tmp_.Join("updaters-finished");
  // Incremented by Prepare and read during TearDown's wait.
  std::atomic<int> launched_ = 0;
};

TEST_F(SelfUpdateTest, HandsTheUnpackedTreeToTheUpdater) {
  auto m = NewSelfUpdater();
  Run run = Prepare(m);
  ASSERT_FALSE(run.result.err) << run.result.err.message();
  EXPECT_EQ(run.result.value,
            (DesktopUpdateInstallResult{"restarting", "更新程序已启动，Desktop 将自动重启", "0.2.1", kArtifact}));

  // Every record in order: the start, one per 128 KiB piece, the end of the
  // download, unpacking and the hand-over.
  const int64_t size = static_cast<int64_t>(zip_.size());
  // Records follow the download's pieces: one at 0 bytes, then one per 128 KiB step with the last
  // step clipped to the size. For a 400000-byte archive that gives 131072 (32 %), 262144 (65 %),
  // 393216 (98 %) and 400000 (100 %).
  std::vector<DesktopUpdateProgress> want = {{"downloading", "正在下载 Desktop 更新包", 0, 0, size}};
  for (int64_t done = 0; done < size;) {
    done = std::min<int64_t>(done + static_cast<int64_t>(kDesktopUpdatePieceBytes), size);
    want.push_back({"downloading", "正在下载 Desktop 更新包", static_cast<int>(done * 100 / size), done, size});
  }
  want.push_back({"downloaded", "Desktop 更新包已下载", 100, size, size});
  want.push_back({"extracting", "正在解压 Desktop 更新包", 100, size, size});
  want.push_back({"restarting", "正在启动更新程序，Desktop 将自动重启", 100, size, size});
  // Six records means the start, at least two pieces, and the three closing records.
  EXPECT_GE(want.size(), 6u);
  EXPECT_EQ(run.records, want);

  // The last phase written before the launch, stamped with the fake clock's time.
  EXPECT_EQ(StatusFile(), (selfupdate::Status{"restarting", "正在启动更新程序，Desktop 将自动重启", "0.2.1", kArtifact,
                                              "", "2026-03-04T05:06:07Z"}));
  EXPECT_EQ(testing::ModeOf(SelfUpdate("status.json")), 0644u);

  // The archive is kept, the new tree unpacked beside the current one (its
  // top directory dropped), the updater copied out of the tree.
  EXPECT_EQ(testing::ReadAll(Root() + "/downloads/" + kArtifact), zip_);
  // Only the archive remains in downloads, so the .part file was renamed away.
  EXPECT_EQ(testing::DirEntries(Root() + "/downloads"), std::vector<std::string>{kArtifact});
  const std::string staged = tmp_.Join("opt/.larkspindle.new-" + std::string(kStamp));
  // Only the staged tree sits beside the install tree; the unpack directory is gone.
  EXPECT_EQ(testing::DirEntries(tmp_.Join("opt")),
            (std::vector<std::string>{".larkspindle.new-" + std::string(kStamp), "larkspindle"}));
  EXPECT_EQ(testing::ReadAll(staged + "/lib/larkspindle/tree-files.txt"), kTreeFiles);
  EXPECT_EQ(testing::ModeOf(staged + "/bin/larkspindle-desktop"), 0755u);
  const std::string helper = SelfUpdate("helper/larkspindle-updater-" + std::string(kStamp));
  // The copy has the updater's bytes and stays executable.
  EXPECT_EQ(testing::ReadAll(helper), testing::ReadAll(updater_));
  EXPECT_EQ(testing::ModeOf(helper), 0755u);

  // The updater runs detached with its 16 arguments and, after "--", the
  // program's own; its output goes to the log.
  ASSERT_TRUE(testing::WaitUntil([&] { return base::FileExistsNotDir(args_); }));
  // The arguments follow the order StartUpdaterHelper builds them in; the last three come from
  // launch_args.
  EXPECT_EQ(testing::ReadAll(args_), "--source\n" + staged + "\n--target\n" + tree_ + "\n--launch\n" + exe_ +
                                         "\n--status\n" + SelfUpdate("status.json") + "\n--backup-root\n" +
                                         tmp_.Join("opt") + "\n--platform\nlinux\n--version\n0.2.1\n" +
                                         "--artifact\n" + kArtifact + "\n--\n--no-browser\n--ui-port\n0\n");
  // Both of the fake's output lines reach the log, so stdout and stderr share it.
  ASSERT_TRUE(testing::WaitUntil([&] {
    const std::string log = base::ReadFile(SelfUpdate("updater.log")).value;
    return log.find("updater-out") != std::string::npos && log.find("updater-err") != std::string::npos;
  }));
  EXPECT_EQ(testing::ModeOf(SelfUpdate("updater.log")), 0644u);
  EXPECT_EQ(m->GetDesktopUpdateStatus(),
            (DesktopUpdateStatus{"restarting", "正在启动更新程序，Desktop 将自动重启", "0.2.1", kArtifact, "",
                                 "2026-03-04T05:06:07Z"}));
}

TEST_F(SelfUpdateTest, KeptZipIsUsedOnlyWhenDigestAndSizeMatch) {
  auto m = NewSelfUpdater();
  base::MkdirAll(Root() + "/downloads", 0755);
  // A kept file with the exact bytes skips the network: only the start record and the downloaded
  // record come before unpacking.
  ASSERT_FALSE(base::WriteFile(Root() + "/downloads/" + kArtifact, zip_, 0644));
  Run kept = Prepare(m);
  ASSERT_FALSE(kept.result.err) << kept.result.err.message();
  EXPECT_EQ(channel_.zip_requests(), 0);
  ASSERT_GE(kept.records.size(), 2u);
  const int64_t size = static_cast<int64_t>(zip_.size());
  EXPECT_EQ(kept.records[0], (DesktopUpdateProgress{"downloading", "正在下载 Desktop 更新包", 0, 0, size}));
  EXPECT_EQ(kept.records[1], (DesktopUpdateProgress{"downloaded", "Desktop 更新包已下载", 100, size, size}));

  // A kept file of another size is fetched again.
  ASSERT_FALSE(base::WriteFile(Root() + "/downloads/" + kArtifact, zip_ + "x", 0644));
  // Each later attempt moves the clock one second, so its staged tree and helper copy get a new
  // stamp.
  clock_->Advance(1s);
  Run again = Prepare(m);
  ASSERT_FALSE(again.result.err) << again.result.err.message();
  EXPECT_EQ(channel_.zip_requests(), 1);
  // The wrong-sized file was replaced by a fresh download of the right bytes.
  EXPECT_EQ(testing::ReadAll(Root() + "/downloads/" + kArtifact), zip_);

  // The kept file has the digest the channel names but not its size: it is
  // deleted and asked for again (and the answer, of the same bytes, fails).
  channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = zip_, .size = size + 1});
  clock_->Advance(1s);
  Run wrong = Prepare(m);
  ASSERT_TRUE(wrong.result.err);
  // The kept file no longer matches the stated size, so it is deleted and fetched again. The fresh
  // body fails the size test too, and downloads is left empty.
  EXPECT_EQ(wrong.result.err.message(), std::string("Desktop 更新包大小不匹配：") + kArtifact);
  EXPECT_EQ(channel_.zip_requests(), 2);
  EXPECT_FALSE(base::PathExists(Root() + "/downloads/" + kArtifact));
}

TEST(FindStagedDesktopRoot, FirstTreeOfTheSortedWalk) {
  const struct {
    const char* name;
    std::vector<std::string> programs;  // bin/larkspindle-desktop files
    std::string want;                   // relative; "." the folder itself; empty: not found
  } cases[] = {
      {"at the top", {"bin/larkspindle-desktop"}, "."},
      {"in a subdirectory", {"top/bin/larkspindle-desktop"}, "top"},
      {"two trees", {"b/bin/larkspindle-desktop", "a/bin/larkspindle-desktop"}, "a"},
      {"depth first", {"a/z/bin/larkspindle-desktop", "b/bin/larkspindle-desktop"}, "a/z"},
      {"another program", {"top/bin/larkspindle"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A fresh directory for each case, so cases never see each other's trees.
    for (const auto& f : c.programs) dir.WriteFile(f, "", 0755);
    // A folder by the program's name is no program.
    ASSERT_FALSE(base::MkdirAll(dir.Join("0/bin/larkspindle-desktop"), 0755));
    auto got = FindStagedDesktopRoot(dir.path());
    if (c.want.empty()) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), "Desktop 更新包内未找到 bin/larkspindle-desktop");
    } else {
      ASSERT_FALSE(got.err) << got.err.message();
      // Both sides are cleaned because joining "." leaves a trailing dot segment.
      EXPECT_EQ(base::CleanPath(got.value), base::CleanPath(dir.Join(c.want)));
    }
  }
}

TEST_F(SelfUpdateTest, FailuresAfterTheCheckAreRecordedAsFailed) {
  struct Case {
    const char* name;
    std::function<void(SelfUpdateTest&)> arrange;
    std::string exe;  // relative to tmp; empty: the bundle's
    std::string want;
    bool prefix = false;  // want is the message's beginning
  };
  // The channel's zip for this platform lies at url.
  auto zip_at = [](const std::string& url) {
    // Writes the channel file by hand, so the download URL can be one the channel fixture would
    // never produce.
    return [url](SelfUpdateTest& t) {
      t.channel_.SetChannelJson(
          R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":"http://127.0.0.1:1/r","manifestSha256":"ab"},)"
          R"("desktop":{"version":"0.2.1","platforms":{")" LS_PLATFORM_TAG R"(":{"artifact":")" +
          std::string(kArtifact) + R"(","downloadUrl":")" + url + R"(","sha256":"ab","sizeBytes":5}}}})");
    };
  };
  // The fixture is started and stopped at once, so its URL points at a loopback port with nothing
  // answering.
  std::string closed;
  {
    testing::HttpFixture gone;
    closed = gone.url("/") + kArtifact;
  }
  const Case cases[] = {
      {"archive without the program",
       [](SelfUpdateTest& t) {
         // A valid tar.gz without the program passes download and extraction and fails only when
         // the tree is looked for.
         t.channel_.Publish({.version = "0.2.1", .artifact = kArtifact,
                             .zip = MakeArchive(t.tmp_, {{"readme.txt", "no program here"}})});
       },
       "", "Desktop 更新包内未找到 bin/larkspindle-desktop"},
      {"no updater beside the program", [](SelfUpdateTest& t) { ::unlink(t.updater_.c_str()); }, "",
       "未找到 Desktop 更新程序：larkspindle-updater"},
      {"outside an install tree",
       [](SelfUpdateTest& t) { t.WriteUpdater(t.tmp_.Join("build/bin/larkspindle-updater")); },
       "build/bin/larkspindle-desktop", kNotAnInstallTree},
      {"a tree shared with other programs",
       [](SelfUpdateTest& t) { t.tmp_.WriteFile("opt/larkspindle/bin/other-tool", "", 0755); }, "",
       "安装目录 " + tmp_.Join("opt/larkspindle") + " 中有不属于 LarkSpindle 的文件：bin/other-tool，不能自动替换"},
      {"digest mismatch",
       [](SelfUpdateTest& t) {
         // The served bytes stay the same, but the stated digest is 64 'a' characters.
         t.channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = t.zip_, .sha256 = std::string(64, 'a')});
       },
       "", std::string("Desktop 更新包校验失败：") + kArtifact},
      {"size mismatch",
       [](SelfUpdateTest& t) {
         // The stated size is one byte short, so the cap lets the whole body through and the stat
         // test sees one byte too many.
         t.channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = t.zip_,
                             .size = static_cast<int64_t>(t.zip_.size()) - 1});
       },
       "", std::string("Desktop 更新包大小不匹配：") + kArtifact},
      // One byte past a size of 5 is 20 % past it; the percent stays at 100.
      {"more bytes than the channel names",
       [](SelfUpdateTest& t) { t.channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = t.zip_, .size = 5}); },
       "", std::string("Desktop 更新包大小不匹配：") + kArtifact},
      {"part file cannot be created",
       [](SelfUpdateTest& t) { ASSERT_FALSE(base::MkdirAll(t.Root() + "/downloads/" + kArtifact + ".part", 0755)); },
       "", "open " + Root() + "/downloads/" + kArtifact + ".part: is a directory"},
      {"archive not served",
       [](SelfUpdateTest& t) {
         // The zip is served under its own name while the channel points at another, so the
         // fixture answers 404.
         t.channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = t.zip_});
         t.channel_.SetChannelJson(
             R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":"http://127.0.0.1:1/r","manifestSha256":"ab"},)"
             R"("desktop":{"version":"0.2.1","platforms":{")" LS_PLATFORM_TAG R"(":{"artifact":"Other.tar.gz","downloadUrl":")" +
             t.channel_.zip_url("Other.tar.gz") + R"(","sha256":"ab","sizeBytes":5}}}})");
       },
       "", "下载 Desktop 更新失败：HTTP 404"},
      {"request cannot be built", zip_at("http://[::1/x.zip"), "", "构造 Desktop 更新下载请求失败"},
      {"no answer", zip_at(closed), "", "下载 Desktop 更新失败：Get \"" + closed + "\": ", true},
      {"zip cannot be written",
       [](SelfUpdateTest& t) {
         // Every write to /dev/full fails with ENOSPC.
         ASSERT_FALSE(base::MkdirAll(t.Root() + "/downloads", 0755));
         // The part path is a symbolic link to /dev/full, so opening it succeeds and the first
         // write fails.
         ASSERT_EQ(::symlink("/dev/full", (t.Root() + "/downloads/" + kArtifact + ".part").c_str()), 0);
       },
       "", "写入 Desktop 更新包失败"},
      {"not a tar.gz",
       [](SelfUpdateTest& t) {
         // Bytes that are not gzip pass the download checks and fail inside ExtractTGZ.
         t.channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = "this is no archive"});
       },
       "", "解压 Desktop 更新包失败：", true},
      // A small archive that would unpack to far more than it could hold: it
      // is refused once it shows itself, and nothing of it stays.
      {"archive bomb",
       [](SelfUpdateTest& t) {
         // 64 MiB of zeros compress to very little, so the stated size, and the unpack limits
         // derived from it, are tiny next to what the archive would unpack to.
         std::vector<ArchiveMember> members = TreeMembers();
         members.push_back(
             {"larkspindle-desktop-0.2.1-linux-amd64/lib/larkspindle/padding", std::string(64 << 20, '\0'), 0644});
         t.channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = MakeArchive(t.tmp_, members)});
       },
       "", "解压 Desktop 更新包失败：tar: 压缩比超过 200:1 的上限"},
      {"updater cannot be started",
       [](SelfUpdateTest& t) { t.tmp_.WriteFile(t.updater_.substr(t.tmp_.path().size() + 1), "no program", 0755); },
       "", "fork/exec " + SelfUpdate("helper/larkspindle-updater-"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateTest& t = *this;
    // Each case starts from the default channel, a working updater, and no leftovers from the
    // previous case.
    channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = zip_});
    WriteUpdater(updater_);
    (void)base::RemoveAll(Root() + "/downloads/" + kArtifact + ".part");
    (void)base::RemoveIfExists(Root() + "/downloads/" + kArtifact);
    (void)base::RemoveIfExists(tmp_.Join("opt/larkspindle/bin/other-tool"));
    c.arrange(t);
    // A new second for each case keeps the stamps apart; stamp is recomputed to match the new
    // time.
    clock_->Advance(1s);
    const std::string stamp = base::FileStampUTC(clock_->Now());
    // A fresh manager for each case; exe, when set, puts the running program under <tmp>/build
    // instead of the install tree.
    Run run = Prepare(NewSelfUpdater(c.exe.empty() ? "" : tmp_.Join(c.exe)));
    ASSERT_TRUE(run.result.err);
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(run.result.err.message(), c.want)) << run.result.err.message();
    } else {
      EXPECT_EQ(run.result.err.message(), c.want);
    }
    // Each failure lands in status.json as failed, with the error's exact text and the channel's
    // version.
    const selfupdate::Status status = StatusFile();
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.message, run.result.err.message());
    EXPECT_EQ(status.version, "0.2.1");
    // No record for the failure itself; "restarting" is sent only just
    // before the updater is started.
    ASSERT_FALSE(run.records.empty());
    // Percent never passes 100, even when the body is longer than the stated size.
    for (const DesktopUpdateProgress& r : run.records) EXPECT_LE(r.percent, 100) << r.downloaded_bytes;
    EXPECT_NE(run.records.back().phase, "failed");
    // Only a failure to start the updater comes after the restarting record.
    EXPECT_EQ(run.records.back().phase == "restarting", base::HasPrefix(c.want, "fork/exec"));
    // Nothing half-done is left: no part file, no staging of a failed staging.
    if (std::string(c.name) != "part file cannot be created") {
      for (const auto& name : testing::DirEntries(Root() + "/downloads")) {
        EXPECT_EQ(name.find(".part"), std::string::npos);
      }
    }
    // Nothing unpacked is left beside the tree.
    EXPECT_EQ(testing::DirEntries(tmp_.Join("opt")), std::vector<std::string>{"larkspindle"});
    // A program outside an install tree is found out after the download,
    // before anything is unpacked or copied.
    if (c.want == kNotAnInstallTree) {
      EXPECT_TRUE(base::FileExistsNotDir(Root() + "/downloads/" + kArtifact));
      EXPECT_FALSE(base::PathExists(SelfUpdate("helper/larkspindle-updater-" + stamp)));
    }
  }
  // No case reached a running fake; the fork/exec case fails before the fake could write its
  // arguments.
  EXPECT_FALSE(base::FileExistsNotDir(args_)) << "no updater may have been started";
}

TEST_F(SelfUpdateTest, ADownloadCutShortByTheCallersLimitIsAReadFailure) {
  // 8 MiB of random bytes spans many pieces, which leaves room to cancel mid-download.
  const std::string big = MakeArchive(tmp_, {{"bin/", "", 0755, true}, {"bin/x", Noise(8 << 20), 0755}});
  channel_.Publish({.version = "0.2.1", .artifact = kArtifact, .zip = big});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<DesktopUpdateProgress> records;
  auto got = NewSelfUpdater()->PrepareDesktopUpdate(ctx, [&, cancel = cancel](const DesktopUpdateProgress& p) {
    records.push_back(p);
    // Cancels on the first record that carries bytes, which is the first finished piece.
    if (p.downloaded_bytes > 0) cancel();
  });
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "读取 Desktop 更新响应失败");
  EXPECT_EQ(StatusFile().phase, "failed");
  EXPECT_EQ(StatusFile().message, "读取 Desktop 更新响应失败");
  // The download stopped short of the whole body, and no downloaded record followed.
  EXPECT_EQ(records.back().phase, "downloading");
  EXPECT_LT(records.back().downloaded_bytes, static_cast<int64_t>(big.size()));
  // Nothing is left in downloads after the cut-short body.
  EXPECT_TRUE(testing::DirEntries(Root() + "/downloads").empty());
}

// The limit of one HTTP exchange covers the body too: a zip that stops
// arriving half-way fails as a read failure.
TEST_F(SelfUpdateTest, AZipThatOutlastsTheExchangeLimitIsAReadFailure) {
  // Set once the server gives up holding the rest back: the download must
  // have ended before that, cut by the limit.
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  testing::HttpFixture stalling;
  auto body = std::make_shared<std::string>(zip_);
  // Sends the first half at offset 0. On the next call it blocks until the fixture stops or 30 s
  // pass, and only then reports failure.
  stalling.server().Get("/stalled.zip", [body, gave_up, &stalling](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "application/zip",
                             [body, gave_up, &stalling](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               }
                               stalling.HoldUntilStopped(30s);
                               *gave_up = true;
                               return false;
                             });
  });
  // The channel points at the stalling server with the true digest and size, so only the stall can
  // fail the download.
  channel_.SetChannelJson(
      R"({"schemaVersion":1,"channel":"beta","runtime":{"manifestUrl":"http://127.0.0.1:1/r","manifestSha256":"ab"},)"
      R"("desktop":{"version":"0.2.1","platforms":{")" LS_PLATFORM_TAG R"(":{"artifact":")" +
      std::string(kArtifact) + R"(","downloadUrl":")" + stalling.url("/stalled.zip") + R"(","sha256":")" +
      base::Sha256Hex(zip_) + R"(","sizeBytes":)" + std::to_string(zip_.size()) + "}}}}");
  ManagerOptions o;
  o.channel_manifest_url = channel_.channel_url();
  o.clock = clock_;
  // Each exchange gets half a second, far shorter than the 30 s hold.
  o.http_timeout = 500ms;
  o.executable_path = exe_;
  Run run = Prepare(NewManager(tmp_.Join("no-app-root"), "0.2.0", o));
  EXPECT_FALSE(*gave_up);
  ASSERT_TRUE(run.result.err);
  EXPECT_EQ(run.result.err.message(), "读取 Desktop 更新响应失败");
  EXPECT_EQ(StatusFile().phase, "failed");
  EXPECT_EQ(StatusFile().message, "读取 Desktop 更新响应失败");
  EXPECT_TRUE(testing::DirEntries(Root() + "/downloads").empty());
}

TEST_F(SelfUpdateTest, NothingToInstallLeavesTheStatusFileAlone) {
  // A status from an earlier update; each refusal below must leave these bytes untouched.
  const std::string previous = R"({"phase":"completed","message":"已更新到 0.2.0","updatedAt":"2026-01-01T00:00:00Z"})";
  base::MkdirAll(SelfUpdate(), 0755);
  ASSERT_FALSE(base::WriteFile(SelfUpdate("status.json"), previous, 0644));
  const struct {
    const char* name;
    testing::UpdateChannel::Desktop desktop;
    bool packaged;
    std::string want;
  } cases[] = {
      {"no newer version", {.version = "0.2.0", .artifact = kArtifact, .zip = zip_}, false, "当前 Desktop 已是最新版本"},
      {"a dmg", {.version = "0.2.1", .artifact = "LarkSpindle-0.2.1.dmg", .zip = zip_}, false,
       "当前通道未提供可自动安装的 Desktop tar.gz 包"},
      {"a zip", {.version = "0.2.1", .artifact = "LarkSpindle-0.2.1.zip", .zip = zip_}, false,
       "当前通道未提供可自动安装的 Desktop tar.gz 包"},
      {"installed by the package manager", {.version = "0.2.1", .artifact = kArtifact, .zip = zip_}, true,
       "此 Desktop 由系统软件包管理器安装，不能自行替换；请通过软件包管理器（例如 sudo apt install 新版本的 .deb "
       "软件包）更新到 0.2.1。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before NewSelfUpdater, which captures the value.
    packaged_ = c.packaged;
    channel_.Publish(c.desktop);
    Run run = Prepare(NewSelfUpdater());
    ASSERT_TRUE(run.result.err);
    EXPECT_EQ(run.result.err.message(), c.want);
    // Refusals happen before any progress record is sent.
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(testing::ReadAll(SelfUpdate("status.json")), previous);
  }
  // A check that fails is returned as it is, with the status file alone too.
  channel_.SetChannelJson("{");
  Run broken = Prepare(NewSelfUpdater());
  ASSERT_TRUE(broken.result.err);
  EXPECT_TRUE(base::HasPrefix(broken.result.err.message(), "解析 channel manifest 失败：")) << broken.result.err.message();
  EXPECT_TRUE(broken.records.empty());
  EXPECT_EQ(testing::ReadAll(SelfUpdate("status.json")), previous);
  // With a broken channel file, the archive is never requested.
  EXPECT_EQ(channel_.zip_requests(), 0);
}

TEST_F(SelfUpdateTest, SecondPreparationWhileOneRunsIsRefused) {
  auto m = NewSelfUpdater();
  // The channel holds back the zip response until Release, keeping the first preparation inside
  // its download.
  channel_.HoldZip();
  auto first = std::async(std::launch::async, [&] { return Prepare(m); });
  ASSERT_TRUE(testing::WaitUntil([&] { return channel_.holding(); }));
  // A snapshot taken while the first run holds the flag; the refused second run must not change
  // it.
  const std::string during = testing::ReadAll(SelfUpdate("status.json"));
  // While the zip is on its way, the status file says so.
  const selfupdate::Status mid = StatusFile();
  EXPECT_EQ(mid.phase, "downloading");
  EXPECT_EQ(mid.message, "正在下载 Desktop 更新包");
  EXPECT_EQ(mid.version, "0.2.1");
  EXPECT_EQ(mid.artifact, kArtifact);

  Run second = Prepare(m);
  ASSERT_TRUE(second.result.err);
  EXPECT_EQ(second.result.err.message(), "Desktop 更新正在进行中");
  EXPECT_TRUE(second.records.empty());
  EXPECT_EQ(testing::ReadAll(SelfUpdate("status.json")), during);
  // Only the first run asked for the zip.
  EXPECT_EQ(channel_.zip_requests(), 1);

  channel_.Release();
  Run done = first.get();
  ASSERT_FALSE(done.result.err) << done.result.err.message();
  // Once it has ended, the next one may run.
  clock_->Advance(1s);
  // The clock moved, so this third run stages under a new stamp.
  EXPECT_FALSE(Prepare(m).result.err);
}

// A status file that cannot be written (a directory stands in its place)
// changes neither a success nor the text of a failure.
TEST_F(SelfUpdateTest, AStatusFileThatCannotBeWrittenNeverFailsTheUpdate) {
  ASSERT_FALSE(base::MkdirAll(SelfUpdate("status.json"), 0755));
  auto m = NewSelfUpdater();
  Run ok = Prepare(m);
  ASSERT_FALSE(ok.result.err) << ok.result.err.message();
  EXPECT_EQ(ok.result.value.phase, "restarting");
  EXPECT_EQ(ok.records.back().phase, "restarting");
  // Reading the directory fails, so the status reads back as the empty record.
  EXPECT_EQ(m->GetDesktopUpdateStatus(), DesktopUpdateStatus{});

  // With the updater gone, this run fails at ResolveUpdaterHelper, after the download.
  ASSERT_EQ(::unlink(updater_.c_str()), 0);
  clock_->Advance(1s);
  Run failed = Prepare(m);
  ASSERT_TRUE(failed.result.err);
  EXPECT_EQ(failed.result.err.message(), "未找到 Desktop 更新程序：larkspindle-updater");
  EXPECT_TRUE(std::filesystem::is_directory(SelfUpdate("status.json")));
  // No temporary file from the failed status writes is left in the update root.
  for (const std::string& name : testing::DirEntries(SelfUpdate())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// Unpacked trees and updater copies of earlier attempts stay (the updater
// moves or removes its own); a second attempt within the same second
// replaces that second's tree.
TEST_F(SelfUpdateTest, EarlierAttemptsStayAndTheSameSecondIsReplaced) {
  auto m = NewSelfUpdater();
  // Each attempt waits for the updater it launched, whose copy the next
  // attempt of the same second writes again.
  auto attempt = [&] {
    Run run = Prepare(m);
    ASSERT_FALSE(run.result.err) << run.result.err.message();
    // Waits for every launched fake, so the next attempt can overwrite the helper copy of the same
    // stamp.
    ASSERT_TRUE(testing::WaitUntil([&] {
      const std::string done = base::PathExists(finished_) ? testing::ReadAll(finished_) : "";
      return std::count(done.begin(), done.end(), '\n') >= launched_.load();
    }));
  };
  attempt();
  const std::string first = base::FileStampUTC(clock_->Now());
  const std::string left_over = tmp_.Join("opt/.larkspindle.new-" + first + "/left-over.txt");
  // A file planted in the first staged tree shows whether the next attempt clears and restages it.
  ASSERT_FALSE(base::WriteFile(left_over, "from the first attempt", 0644));
  attempt();
  // The second attempt, in the same second, removed the old staged tree before unpacking again.
  EXPECT_FALSE(base::PathExists(left_over));
  EXPECT_TRUE(base::FileExistsNotDir(tmp_.Join("opt/.larkspindle.new-" + first + "/bin/larkspindle-desktop")));

  clock_->Advance(1s);
  attempt();
  const std::string second = base::FileStampUTC(clock_->Now());
  // After the clock moves, a third attempt adds a new tree and helper copy beside the first ones.
  EXPECT_EQ(testing::DirEntries(tmp_.Join("opt")),
            (std::vector<std::string>{".larkspindle.new-" + first, ".larkspindle.new-" + second, "larkspindle"}));
  EXPECT_EQ(testing::DirEntries(SelfUpdate("helper")),
            (std::vector<std::string>{"larkspindle-updater-" + first, "larkspindle-updater-" + second}));
}

TEST_F(SelfUpdateTest, NoStatusFileIsTheEmptyRecord) {
  EXPECT_EQ(NewSelfUpdater()->GetDesktopUpdateStatus(), DesktopUpdateStatus{});
}

// What the page receives: phase and message are always there, the other
// fields only when set; a progress record always carries its percent.
TEST(DesktopUpdateRecords, Json) {
  const struct {
    const char* what;
    base::Json json;
    std::string want;
  } cases[] = {
      {"empty status", base::ToJson(DesktopUpdateStatus{}), R"({"phase":"","message":""})"},
      {"full status",
       base::ToJson(DesktopUpdateStatus{"completed", "已更新", "0.2.1", "L.zip", "/b", "2026-01-01T00:00:00Z"}),
       R"({"phase":"completed","message":"已更新","version":"0.2.1","artifact":"L.zip","backupPath":"/b",)"
       R"("updatedAt":"2026-01-01T00:00:00Z"})"},
      {"status without message", base::ToJson(DesktopUpdateStatus{.phase = "restarting", .version = "0.2.1"}),
       R"({"phase":"restarting","message":"","version":"0.2.1"})"},
      {"progress at the start", base::ToJson(DesktopUpdateProgress{"downloading", "正在下载 Desktop 更新包", 0, 0, 0}),
       R"({"phase":"downloading","message":"正在下载 Desktop 更新包","percent":0})"},
      {"progress under way", base::ToJson(DesktopUpdateProgress{"downloading", "m", 50, 5, 10}),
       R"({"phase":"downloading","message":"m","percent":50,"downloadedBytes":5,"totalBytes":10})"},
      {"empty result", base::ToJson(DesktopUpdateInstallResult{}), R"({"phase":"","message":""})"},
      {"result", base::ToJson(DesktopUpdateInstallResult{"restarting", "m", "0.2.1", "L.zip"}),
       R"({"phase":"restarting","message":"m","version":"0.2.1","artifact":"L.zip"})"},
  };
  // Encoded with indent -1, the compact form the expected strings use.
  for (const auto& c : cases) EXPECT_EQ(base::EncodeJson(c.json, {.indent = -1}), c.want) << c.what;
}

TEST_F(SelfUpdateTest, RootFallsBackToTheTemporaryDirectory) {
  // With HOME unset the runtime root cannot be found, so DesktopUpdateRoot falls back to TMPDIR.
  testing::ScopedEnv no_home = testing::ScopedEnv::Unset("HOME");
  testing::ScopedEnv tmpdir("TMPDIR", tmp_.Join("t"));
  EXPECT_EQ(NewSelfUpdater()->DesktopUpdateRoot(), tmp_.Join("t/larkspindle-self-update"));
  // An empty TMPDIR counts as unset and gives /tmp.
  testing::ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(NewSelfUpdater()->DesktopUpdateRoot(), "/tmp/larkspindle-self-update");
}

}  // namespace
}  // namespace larkspindle::runtime
