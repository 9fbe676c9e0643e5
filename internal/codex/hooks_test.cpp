/*
 * Tests the code that writes and checks this executable's compact hook in Codex's hooks.json,
 * under PreCompact and PostCompact, inside a temporary CODEX_HOME. Each HooksTest gets a fresh
 * home and directory, with CODEX_HOME pointing at dir/codex, so InstallLarkSpindleHooks,
 * InspectLarkSpindleHooks and HooksPath all resolve there. The install tests cover several cases:
 * the canonical sorted file it writes, a file left alone when its parsed document is unchanged, a
 * timestamped backup before each rewrite, merging that keeps other tools' entries, and files it
 * refuses to read. The inspect tests show it needs our entry in both events, and HookCommand's
 * quoting is checked by running it through a real shell.
 */
#include "internal/codex/hooks.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/hostile_files.h"
#include "testing/temp_dir.h"

namespace larkspindle::codex {
namespace {

using testing::ModeOf;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;

// The executable path most cases install; its quoted command is the one inside kManaged.
constexpr const char* kExe = "/opt/ls/larkspindle";
// The entry install writes for kExe, as compact JSON with sorted keys. WithManaged splices it in
// wherever a case writes @M@, so expectations use exactly the bytes install produces.
constexpr const char* kManaged =
    R"({"command":"'/opt/ls/larkspindle' codex-compact-hook","statusMessage":"LarkSpindle 正在记录 Codex 压缩状态",)"
    R"("timeout":5,"type":"command"})";

// The exact text the file must hold for the document given as JSON text:
// members sorted, two-space indent, HTML characters escaped, one newline.
std::string Canonical(const std::string& json) {
  // nlohmann's dump emits object keys sorted; re-encoding with the project's encoder then gives
  // the spacing, escaping and final newline of the written file. Bad JSON in a test's own text
  // throws here.
  auto sorted = base::ParseJson(nlohmann::json::parse(json).dump());
  EXPECT_TRUE(sorted.ok());
  return base::EncodeJson(sorted.value, {.indent = 2, .escape_html = true, .trailing_newline = true});
}

// Text without the marker comes back as given, so cases may leave @M@ out.
std::string WithManaged(std::string json) { return base::ReplaceAll(json, "@M@", kManaged); }

class HooksTest : public ::testing::Test {
 protected:
  // A missing codex directory gives an empty set, because the error code is swallowed. This lets
  // cases assert that no backup or temporary file was created or left behind.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(codex_, ec)) names.insert(e.path().filename().string());
    return names;
  }
  std::string WriteHooks(const std::string& content) const { return dir_.WriteFile("codex/hooks.json", content, 0600); }

  // Members initialise in declaration order: dir_ exists before codex_ is joined from it,
  // CODEX_HOME is set before any test body runs, and hooks_ follows codex_.
  TempHome home_;
  TempDir dir_;
  std::string codex_ = dir_.Join("codex");
  ScopedEnv env_{"CODEX_HOME", codex_};
  std::string hooks_ = codex_ + "/hooks.json";
};

TEST_F(HooksTest, FreshInstallCreatesSortedEscapedPrivateFile) {
  const std::string exe = "/opt/R&D <x>/larkspindle";
  auto r = InstallLarkSpindleHooks(exe);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r.value.installed);
  EXPECT_TRUE(r.value.changed);
  EXPECT_EQ(r.value.backup_path, "");
  EXPECT_EQ(r.value.message, "已写入 LarkSpindle hooks；信任状态请在 Codex App 中确认。");
  EXPECT_EQ(r.value.command, "'/opt/R&D <x>/larkspindle' codex-compact-hook");
  EXPECT_EQ(r.value.codex_home, codex_);
  EXPECT_EQ(r.value.hooks_path, hooks_);
  EXPECT_EQ(r.value.hooks_path_label, "CODEX_HOME/hooks.json");
  EXPECT_EQ(r.value.review_location, "Codex App → 设置 → 钩子 → 来自用户配置");

  const std::string group = R"(      {
        "hooks": [
          {
            "command": "'/opt/R\u0026D \u003cx\u003e/larkspindle' codex-compact-hook",
            "statusMessage": "LarkSpindle 正在记录 Codex 压缩状态",
            "timeout": 5,
            "type": "command"
          }
        ],
        "matcher": "manual|auto"
      }
)";
  // Sorted keys put PostCompact before PreCompact; each event gets one identical manual|auto group
  // holding only our entry.
  EXPECT_EQ(ReadAll(hooks_), "{\n  \"hooks\": {\n    \"PostCompact\": [\n" + group + "    ],\n    \"PreCompact\": [\n" +
                                 group + "    ]\n  }\n}\n");
  EXPECT_EQ(ModeOf(hooks_), 0600u);
  EXPECT_EQ(ModeOf(codex_), 0700u);
  // No file existed before, so there is no backup.
  EXPECT_EQ(Entries(), std::set<std::string>{"hooks.json"});

  // Inspection right after installing reports installed but not changed, with a message of its
  // own.
  auto inspected = InspectLarkSpindleHooks(exe);
  ASSERT_TRUE(inspected.ok());
  EXPECT_TRUE(inspected.value.installed);
  EXPECT_FALSE(inspected.value.changed);
  EXPECT_EQ(inspected.value.message, "LarkSpindle hooks 已写入；信任状态请在 Codex App 中确认。");
}

// Install compares parsed documents, not bytes. The same entries, written compact and in another
// member order, must be left exactly as they are.
TEST_F(HooksTest, SameInstallAgainWritesNothingEvenWhenFormattedDifferently) {
  ASSERT_TRUE(InstallLarkSpindleHooks(kExe).ok());
  // The same document, compact and with members in another order.
  const std::string reformatted = WithManaged(
      R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],)"
      R"("PostCompact":[{"hooks":[@M@],"matcher":"manual|auto"}]}})");
  WriteHooks(reformatted);
  // The inode is recorded because an atomic replace (a new file renamed over the old) would change
  // st_ino even if the bytes came out equal.
  struct stat before {};
  ASSERT_EQ(::stat(hooks_.c_str(), &before), 0);

  auto r = InstallLarkSpindleHooks(kExe);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r.value.installed);
  EXPECT_FALSE(r.value.changed);
  EXPECT_EQ(r.value.backup_path, "");
  EXPECT_EQ(r.value.message, "LarkSpindle hooks 已存在；信任状态请在 Codex App 中确认。");
  EXPECT_EQ(ReadAll(hooks_), reformatted);
  struct stat after {};
  ASSERT_EQ(::stat(hooks_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Entries(), std::set<std::string>{"hooks.json"});
}

TEST_F(HooksTest, NewExecutableBacksUpWithUtcStampAndRewrites) {
  // Declared before tz, so it is destroyed after tz has restored TZ; tzset then lets the C library
  // pick up the restored zone.
  struct TzReset {
    ~TzReset() { ::tzset(); }
  } reset_after_restore;
  ScopedEnv tz("TZ", "CST-8");  // eight hours east of UTC: a local stamp would differ
  ::tzset();
  // 2026-03-04 05:06:07 UTC
  base::FakeClock clock(std::chrono::system_clock::from_time_t(1772600767));

  // The first install, with another executable, creates the file without a backup; its bytes are
  // what the backup must hold later.
  ASSERT_TRUE(InstallLarkSpindleHooks("/old/larkspindle", clock).ok());
  const std::string first = ReadAll(hooks_);

  auto r = InstallLarkSpindleHooks(kExe, clock);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r.value.changed);
  EXPECT_EQ(r.value.message, "已写入 LarkSpindle hooks；信任状态请在 Codex App 中确认。");
  // The suffix is the fake clock's time in UTC, formatted as YYYYMMDD-HHMMSS.
  const std::string backup = hooks_ + ".larkspindle-backup-20260304-050607";
  EXPECT_EQ(r.value.backup_path, backup);
  EXPECT_EQ(ReadAll(backup), first);
  EXPECT_EQ(ModeOf(backup), 0600u);
  EXPECT_EQ(ModeOf(hooks_), 0600u);
  // The old executable's entry is replaced, not kept beside the new one.
  EXPECT_EQ(ReadAll(hooks_), Canonical(WithManaged(R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],)"
                                                     R"("PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})")));

  // A further change within the same second keeps the first backup intact.
  const std::string second = ReadAll(hooks_);
  // With the same clock the stamped name is already taken, so install appends -2 and the first
  // backup keeps its bytes.
  auto again = InstallLarkSpindleHooks("/third/larkspindle", clock);
  ASSERT_TRUE(again.ok()) << again.err.message();
  EXPECT_EQ(again.value.backup_path, backup + "-2");
  EXPECT_EQ(ReadAll(backup), first);
  EXPECT_EQ(ReadAll(backup + "-2"), second);
  EXPECT_EQ(Entries(), (std::set<std::string>{"hooks.json", "hooks.json.larkspindle-backup-20260304-050607",
                                              "hooks.json.larkspindle-backup-20260304-050607-2"}));
}

// name labels the trace, initial is written after @M@ substitution, and want is compared in
// canonical form.
struct MergeCase {
  const char* name;
  const char* initial;
  const char* want;  // @M@ stands for the managed entry
};

TEST_F(HooksTest, MergeKeepsEverythingElse) {
  // These cases show what survives a merge: unknown keys, an integer beyond int64, raw HTML text,
  // and non-object entries such as "loose", 7, "not-a-group" and 3. Old managed entries go from
  // every group, whatever the matcher. The new entry lands in the last group whose matcher trims
  // to manual|auto, or in a new group when none exists. A hooks value that is missing or not a
  // list becomes []. Empty, blank and null files count as empty documents.
  const MergeCase cases[] = {
      {"entries of other tools survive",
       R"({"model":"o3","big":12345678901234567890,"note":"<b>&</b>","hooks":{
           "SessionStart":[{"matcher":"*","hooks":[{"type":"command","command":"other --start"}]}],
           "PreCompact":[{"matcher":"manual|auto","hooks":[{"type":"command","command":"other --pre","timeout":30},"loose",7]},
                         "not-a-group",3]}})",
       R"({"model":"o3","big":12345678901234567890,"note":"<b>&</b>","hooks":{
           "SessionStart":[{"matcher":"*","hooks":[{"type":"command","command":"other --start"}]}],
           "PreCompact":[{"matcher":"manual|auto","hooks":[{"type":"command","command":"other --pre","timeout":30},"loose",7,@M@]},
                         "not-a-group",3],
           "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"old entries removed everywhere, new one in the last manual|auto group",
       R"({"hooks":{
           "PreCompact":[{"matcher":"manual|auto","hooks":[{"command":"'/old/ls/larkspindle' codex-compact-hook"}]},
                         {"matcher":"startup","hooks":[{"command":"/usr/bin/mine codex-compact-hook --x"},{"command":"keep"}]},
                         {"matcher":"  manual|auto\t","hooks":[]}],
           "PostCompact":[{"matcher":"startup","hooks":[{"command":"/old/larkspindle codex-compact-hook","timeout":5}]}]}})",
       R"({"hooks":{
           "PreCompact":[{"matcher":"manual|auto","hooks":[]},
                         {"matcher":"startup","hooks":[{"command":"/usr/bin/mine codex-compact-hook --x"},{"command":"keep"}]},
                         {"matcher":"  manual|auto\t","hooks":[@M@]}],
           "PostCompact":[{"matcher":"startup","hooks":[]},{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"managed entry moves behind user entries of its group",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@,{"command":"user"}]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[{"command":"user"},@M@]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"group without hooks gets an empty list",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]},{"matcher":"x"},{"matcher":"y","hooks":"bad"}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]},{"matcher":"x","hooks":[]},{"matcher":"y","hooks":[]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"hooks array replaced by an object",
       R"({"hooks":[1,2],"keep":true})",
       R"({"keep":true,"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],
                                "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"event that is not an array starts over",
       R"({"hooks":{"PreCompact":{"matcher":"manual|auto"},"PostCompact":null}})",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"hooks null", R"({"hooks":null})",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"empty file", "",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"blank file", " \n\t ",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
      {"null document", "null",
       R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A false error means success; each case starts with no codex directory, hence no leftover
    // backup.
    ASSERT_FALSE(base::RemoveAll(codex_));
    const std::string initial = WithManaged(c.initial);
    WriteHooks(initial);

    // Each case starts from an empty directory, so the fixed stamp never collides and never needs
    // -2.
    base::FakeClock clock(std::chrono::system_clock::from_time_t(1700000000));
    auto r = InstallLarkSpindleHooks(kExe, clock);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r.value.changed);
    EXPECT_TRUE(r.value.installed);
    // Every initial document differs from its merged form, so each case must back up the original
    // bytes.
    ASSERT_NE(r.value.backup_path, "");
    EXPECT_EQ(ReadAll(r.value.backup_path), initial);
    EXPECT_EQ(ReadAll(hooks_), Canonical(WithManaged(c.want)));
    EXPECT_EQ(ModeOf(hooks_), 0600u);
    // hooks.json plus exactly one backup.
    EXPECT_EQ(Entries().size(), 2u);

    // A second install over the merged file must find nothing to change. A merge that kept moving
    // our entry or added another would fail here.
    auto again = InstallLarkSpindleHooks(kExe, clock);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value.changed) << "a merged file must be stable";
    EXPECT_TRUE(InspectLarkSpindleHooks(kExe).value.installed);
  }
}

// command is raw JSON text, so a case can be an escaped string or even an array; ours says whether
// install drops the entry.
struct OwnershipCase {
  const char* command;  // JSON text of the entry's "command"
  bool ours;
};

// Only the command HookCommand writes, for our executable wherever it lies,
// is ours: installing replaces it and keeps every other entry, however much
// of our argument its command contains.
TEST_F(HooksTest, OnlyOurOwnCommandIsReplaced) {
  // Ours in these cases: a path ending in /larkspindle followed only by codex-compact-hook. The
  // path may use single, double or no quotes, '\'' escapes, spaces, or extra blanks. Not ours:
  // another executable or argument, a bare name, more arguments, a trailing shell operator, a
  // variable, an unbalanced quote, or a non-string command.
  const OwnershipCase cases[] = {
      {R"("'/opt/ls/larkspindle' codex-compact-hook")", true},
      {R"("'/old place/larkspindle' codex-compact-hook")", true},
      {R"("/old/larkspindle codex-compact-hook")", true},
      {R"("\"/old/it's/larkspindle\"  'codex-compact-hook'")", true},
      {R"("'/opt/it'\\''s/larkspindle' codex-compact-hook")", true},
      {R"("my-tool --codex-compact-hook-mode=fast")", false},
      {R"("/usr/bin/mine codex-compact-hook --x")", false},
      {R"("/opt/bin/other-tool codex-compact-hook")", false},
      {R"("larkspindle codex-compact-hook")", false},
      {R"("/opt/ls/larkspindle codex-compact-hook-v2")", false},
      {R"("'/opt/ls/larkspindle' codex-compact-hook; my-tool")", false},
      {R"("'/opt/ls/larkspindle' codex-compact-hook | tee /tmp/log")", false},
      {R"("$HOME/bin/larkspindle codex-compact-hook")", false},
      {R"("'/opt/ls/larkspindle codex-compact-hook")", false},
      {R"("echo codex-compact-hook")", false},
      {R"(["/opt/ls/larkspindle","codex-compact-hook"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_FALSE(base::RemoveAll(codex_));
    // The same entry goes into both events, so inspection's need for both is met only by
    // ownership.
    const std::string other = std::string(R"({"type":"command","command":)") + c.command + "}";
    WriteHooks(R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[)" + other +
               R"(]}],"PostCompact":[{"matcher":"manual|auto","hooks":[)" + other + "]}]}}");
    EXPECT_EQ(InspectLarkSpindleHooks(kExe).value.installed, c.ours);

    auto r = InstallLarkSpindleHooks(kExe);
    ASSERT_TRUE(r.ok()) << r.err.message();
    // Our entry disappears and only the managed one remains. A foreign entry stays first, with the
    // managed entry appended after it.
    const std::string kept = c.ours ? "" : other + ",";
    EXPECT_EQ(ReadAll(hooks_), Canonical(WithManaged(R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[)" +
                                                     kept + R"(@M@]}],"PostCompact":[{"matcher":"manual|auto","hooks":[)" +
                                                     kept + "@M@]}]}}")));
  }
}

struct BadFileCase {
  const char* name;
  // A null content makes the test create hooks.json as a directory instead of writing it.
  const char* content;  // nullptr: hooks.json is a directory
  const char* cause;    // part of the returned error
};

TEST_F(HooksTest, UnreadableFileFailsAndIsLeftAlone) {
  // Each cause is matched as a substring of the error text. A top-level array or string is an
  // error here, unlike the empty, blank and null files that MergeKeepsEverythingElse accepts.
  const BadFileCase cases[] = {
      {"array", "[1, 2]", "cannot unmarshal array"},
      {"string", "\"hooks\"", "cannot unmarshal string"},
      {"invalid JSON", "{\"hooks\": ", "unexpected end of JSON input"},
      {"garbage", "hooks = 1", "invalid character"},
      {"directory", nullptr, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(codex_));
    if (c.content != nullptr) {
      WriteHooks(c.content);
    } else {
      ASSERT_FALSE(base::MkdirAll(hooks_, 0700));
    }
    // Recorded so the test can show that no backup or temporary file appears.
    const auto before = Entries();

    auto r = InstallLarkSpindleHooks(kExe);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.message().find(c.cause), std::string::npos) << r.err.message();
    EXPECT_EQ(r.value.message, "读取 Codex hooks.json 失败，未改动配置。");
    EXPECT_FALSE(r.value.installed);
    EXPECT_FALSE(r.value.changed);
    EXPECT_EQ(Entries(), before);
    if (c.content != nullptr) {
      EXPECT_EQ(ReadAll(hooks_), c.content);
    }

    // Inspection fails on the same files, with a message different from install's.
    auto inspected = InspectLarkSpindleHooks(kExe);
    EXPECT_FALSE(inspected.ok());
    EXPECT_EQ(inspected.value.message, "读取 Codex hooks.json 失败。");
  }
}

// What is no small regular file is refused at once, by inspection and
// installation alike, and left as it is: no backup, no new file.
TEST_F(HooksTest, WhatIsNoSmallRegularFileIsRefusedAtOnceAndLeftAlone) {
  // Read whole, the oversize file would be an empty set of hooks.
  const std::string content = R"({"note": ")" + std::string(testing::kHostileSentinel) + "\"}";
  for (const auto& c : testing::kHostileFiles) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(codex_));
    // Each hostile kind is planted at hooks_ using the size bound and the sentinel content. The
    // listing and file type are recorded to show neither call replaces, removes or backs it up.
    testing::PlantHostileFile(hooks_, c.kind, kMaxHooksFileBytes, content);
    const auto before = Entries();
    const mode_t type = testing::FileTypeOf(hooks_);

    // Inspection goes first; both calls must fail, each through ReturnsPromptly under the case's
    // name.
    auto inspected = testing::ReturnsPromptly(c.name, [] { return InspectLarkSpindleHooks(kExe); });
    ASSERT_FALSE(inspected.ok());
    EXPECT_EQ(inspected.value.message, "读取 Codex hooks.json 失败。");
    EXPECT_FALSE(inspected.value.installed);

    auto r = testing::ReturnsPromptly(c.name, [] { return InstallLarkSpindleHooks(kExe); });
    ASSERT_FALSE(r.ok());
    // The error names the path but must never carry the file's content, so the sentinel must not
    // appear in it.
    EXPECT_NE(r.err.message().find(hooks_), std::string::npos) << r.err.message();
    EXPECT_EQ(r.err.message().find(testing::kHostileSentinel), std::string::npos);
    EXPECT_EQ(r.value.message, "读取 Codex hooks.json 失败，未改动配置。");
    EXPECT_FALSE(r.value.changed);
    EXPECT_EQ(Entries(), before);
    EXPECT_EQ(testing::FileTypeOf(hooks_), type);
  }
}

// Files this process writes may grow to at most `bytes` while it lives (root
// included); a write past that fails with "file too large" instead of
// raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The current limits and handler are saved first so the destructor can put them back. Ignoring
  // SIGXFSZ turns a write past the limit into an error return instead of killing the process.
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit changes; the hard limit stays, so restoring the saved soft limit later
    // is allowed.
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the limit and handler twice.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A backup that cannot be written stops the installation before hooks.json
// is touched; a hooks.json that cannot be written stays as it was, next to
// its backup.
TEST_F(HooksTest, FailedBackupOrWriteLeavesTheOldFile) {
  // The JSON adds 12 bytes to the 300 x's, so old is 312 bytes long.
  const std::string old = R"({"model":")" + std::string(300, 'x') + R"("})";
  // With a limit of 100 the 312-byte backup copy fails. With 332 the backup fits, but the
  // rewritten file holding both managed groups does not.
  const struct {
    const char* name;
    rlim_t limit;  // the old file fits only when the limit is not below its size
    const char* message;
    bool backed_up;
  } cases[] = {
      {"backup fails", 100, "备份 Codex hooks.json 失败，未改动配置。", false},
      {"write fails", old.size() + 20, "写入 Codex hooks.json 失败。", true},
  };
  // A fixed clock makes the backup name predictable.
  base::FakeClock clock(std::chrono::system_clock::from_time_t(1772600767));  // 2026-03-04 05:06:07 UTC
  const std::string backup = hooks_ + ".larkspindle-backup-20260304-050607";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::RemoveAll(codex_));
    WriteHooks(old);
    base::Result<HookStatus> r;
    {
      // The limit is lifted at the closing brace, before assertions and before the next case's
      // WriteHooks, which could not write 312 bytes under a 100-byte limit.
      FileSizeLimit limit(c.limit);
      r = InstallLarkSpindleHooks(kExe, clock);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err.message().find("file too large"), std::string::npos) << r.err.message();
    EXPECT_EQ(r.value.message, c.message);
    EXPECT_FALSE(r.value.installed);
    EXPECT_FALSE(r.value.changed);
    // Either way hooks.json keeps its old bytes.
    EXPECT_EQ(ReadAll(hooks_), old);
    if (c.backed_up) {
      EXPECT_EQ(r.value.backup_path, backup);
      EXPECT_EQ(ReadAll(backup), old);
      EXPECT_EQ(Entries(), (std::set<std::string>{"hooks.json", "hooks.json.larkspindle-backup-20260304-050607"}));
    } else {
      EXPECT_EQ(r.value.backup_path, "");
      EXPECT_EQ(Entries(), std::set<std::string>{"hooks.json"});
    }
    // The file still lacks our entries, so inspection reports them missing.
    EXPECT_FALSE(InspectLarkSpindleHooks(kExe).value.installed);
  }
}

// Inspection removes leftovers of interrupted writes of hooks.json: .hooks.json.tmp-0c0c and
// hooks.json.tmp. Another file's temporary copy stays, and so does .hooks.json.tmp-live, which is
// written with plain WriteFile, not WriteStaleFile.
TEST_F(HooksTest, TemporaryFilesOfKilledWritesAreRemovedWhenHooksAreRead) {
  WriteHooks("{}");
  testing::WriteStaleFile(codex_ + "/.hooks.json.tmp-0c0c", "{");
  testing::WriteStaleFile(codex_ + "/hooks.json.tmp", "{");
  testing::WriteStaleFile(codex_ + "/config.toml.tmp", "x");  // Codex's own, left alone
  ASSERT_FALSE(base::WriteFile(codex_ + "/.hooks.json.tmp-live", "{", 0600));

  // The cleanup happens even when inspecting for another executable path.
  ASSERT_TRUE(InspectLarkSpindleHooks("/opt/larkspindle").ok());
  EXPECT_EQ(Entries(), (std::set<std::string>{".hooks.json.tmp-live", "config.toml.tmp", "hooks.json"}));
}

TEST_F(HooksTest, BlankExecutablePathInstallsNothing) {
  // White space alone counts as no executable, so install fails before touching the disk: not even
  // the codex directory is created, though hooks_path is still reported.
  auto r = InstallLarkSpindleHooks(" \t ");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "未找到 LarkSpindle 本机服务二进制，暂不能安装 hooks。");
  EXPECT_EQ(r.value.message, r.err.message());
  EXPECT_EQ(r.value.command, "");
  EXPECT_EQ(r.value.hooks_path, hooks_);
  EXPECT_FALSE(base::PathExists(codex_));

  // Inspecting with an empty path is not an error; it reports nothing installed and an empty
  // command.
  auto inspected = InspectLarkSpindleHooks("");
  ASSERT_TRUE(inspected.ok());
  EXPECT_FALSE(inspected.value.installed);
  EXPECT_EQ(inspected.value.message, "尚未安装 LarkSpindle Codex hooks。");
  EXPECT_EQ(inspected.value.command, "");
}

struct InspectCase {
  const char* name;
  const char* content;
  bool installed;
};

TEST_F(HooksTest, InspectNeedsAManagedEntryInBothEvents) {
  // Our entry counts in any group, whatever its matcher, but only inside a group's hooks list and
  // only by its command; each event needs one.
  const InspectCase cases[] = {
      {"only PreCompact", R"({"hooks":{"PreCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})", false},
      {"our entries in any group count",
       R"({"hooks":{"PreCompact":[{"matcher":"x","hooks":[{"command":"/usr/local/bin/larkspindle codex-compact-hook"}]}],
                    "PostCompact":[{"hooks":["s",{"command":"'/a/b/larkspindle' codex-compact-hook"}]}]}})",
       true},
      {"another tool's command naming the argument does not count",
       R"({"hooks":{"PreCompact":[{"matcher":"x","hooks":[{"command":"my codex-compact-hook"}]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})",
       false},
      {"entry outside a group's hooks does not count",
       R"({"hooks":{"PreCompact":[{"command":"x codex-compact-hook"}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})",
       false},
      {"other members are not looked at",
       R"({"hooks":{"PreCompact":[{"hooks":[{"type":"codex-compact-hook"}]}],
                    "PostCompact":[{"matcher":"manual|auto","hooks":[@M@]}]}})",
       false},
      {"hooks not an object", R"({"hooks":[]})", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No RemoveAll between cases: WriteHooks overwrites the file, and a case without @M@ is
    // written as given.
    WriteHooks(WithManaged(c.content));
    auto r = InspectLarkSpindleHooks(kExe);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.installed, c.installed);
    EXPECT_EQ(r.value.message, c.installed ? "LarkSpindle hooks 已写入；信任状态请在 Codex App 中确认。"
                                           : "尚未安装完整的 LarkSpindle Codex hooks。");
    // The expected command is reported even when the entries are missing.
    EXPECT_EQ(r.value.command, "'/opt/ls/larkspindle' codex-compact-hook");
  }
  // A file that is missing altogether gets a different message from one lacking an event.
  ASSERT_FALSE(base::RemoveAll(hooks_));
  auto missing = InspectLarkSpindleHooks(kExe);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value.installed);
  EXPECT_EQ(missing.value.message, "尚未安装 LarkSpindle Codex hooks。");
}

TEST(HookCommandTest, QuotedPathRunsThroughTheShell) {
  TempDir dir;
  // Names with quotes, a command substitution, backticks, backslash and ;|& must all reach the
  // script as one literal path.
  const char* names[] = {"it's here", "a'b'c", "$(touch pwned) `id` \"q\" \\ ;|&", "plain"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The script prints $0, $1 and $#, so the output shows the exact path the shell ran and that
    // exactly one argument was passed.
    const std::string exe =
        dir.WriteFile(std::string(name) + "/larkspindle", "#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$1\" \"$#\"\n", 0755);
    // Surrounding blanks and the newline are trimmed before quoting.
    const std::string command = HookCommand("  " + exe + "\n");
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // A zero status means the shell ran the script and it exited cleanly.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, exe + "|codex-compact-hook|1");
  }
  // Had the $(touch pwned) in a name been executed, the shell would have created pwned in the
  // inherited working directory.
  EXPECT_FALSE(base::PathExists("pwned"));
  // Worked example: the path is trimmed, wrapped in single quotes, and each ' inside becomes '\''.
  EXPECT_EQ(HookCommand(" /opt/it's/ls "), "'/opt/it'\\''s/ls' codex-compact-hook");
  // A blank path gives an empty command.
  EXPECT_EQ(HookCommand(" \n"), "");
}

// Without CODEX_HOME, the home falls back to $HOME/.codex and the label changes from
// CODEX_HOME/hooks.json to ~/.codex/hooks.json.
TEST(HooksPathTest, DefaultHomeAndLabels) {
  TempHome home;
  auto env = ScopedEnv::Unset("CODEX_HOME");
  auto path = HooksPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value, home.Join(".codex/hooks.json"));

  auto r = InstallLarkSpindleHooks(kExe);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.codex_home, home.Join(".codex"));
  EXPECT_EQ(r.value.hooks_path_label, "~/.codex/hooks.json");
  // Install creates the default home itself, with mode 0700.
  EXPECT_EQ(ModeOf(home.Join(".codex")), 0700u);
  EXPECT_EQ(ModeOf(home.Join(".codex/hooks.json")), 0600u);
}

TEST(HooksPathTest, UnresolvableHome) {
  ScopedEnv home("HOME", "");
  auto env = ScopedEnv::Unset("CODEX_HOME");
  EXPECT_FALSE(HooksPath().ok());
  // Both calls run before the loop; each fails the same way, leaving the label and review location
  // filled but the path empty.
  for (auto r : {InspectLarkSpindleHooks(kExe), InstallLarkSpindleHooks(kExe)}) {
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.value.message, "无法解析 Codex Home。");
    EXPECT_EQ(r.value.hooks_path_label, "~/.codex/hooks.json");
    EXPECT_EQ(r.value.review_location, "Codex App → 设置 → 钩子 → 来自用户配置");
    EXPECT_EQ(r.value.hooks_path, "");
  }
}

TEST(HookStatusJsonTest, OmitsEmptyBackupAndCommand) {
  // Positional order, as the JSON below shows: codex home, hooks path, label, review location,
  // installed, changed, backup path, command, message.
  HookStatus st{"/c", "/c/hooks.json", "CODEX_HOME/hooks.json", "r", true, false, "", "", "m"};
  // indent -1 gives compact output; keys follow the record's own order, not sorted, and empty
  // backupPath and command are left out.
  EXPECT_EQ(base::EncodeJson(ToJson(st), {.indent = -1, .escape_html = false}),
            R"({"codexHome":"/c","hooksPath":"/c/hooks.json","hooksPathLabel":"CODEX_HOME/hooks.json",)"
            R"("reviewLocation":"r","installed":true,"changed":false,"message":"m"})");
  st.backup_path = "/c/b";
  st.command = "'x' codex-compact-hook";
  EXPECT_EQ(base::EncodeJson(ToJson(st), {.indent = -1, .escape_html = false}),
            R"({"codexHome":"/c","hooksPath":"/c/hooks.json","hooksPathLabel":"CODEX_HOME/hooks.json",)"
            R"("reviewLocation":"r","installed":true,"changed":false,"backupPath":"/c/b",)"
            R"("command":"'x' codex-compact-hook","message":"m"})");
}

}  // namespace
}  // namespace larkspindle::codex
