/*
 * Tests the status file through real writes and reads in a temporary directory. It covers the
 * exact encoded bytes and modes, omission of empty optional fields, and atomic replacement that
 * leaves no temporary file. It also covers tolerant reading of the updater's JSON and the empty
 * record on every kind of unreadable or hostile file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desktop-app/internal/selfupdate/status.h"
#include "testing/file_checks.h"
#include "testing/hostile_files.h"
#include "testing/temp_dir.h"

namespace larkspindle::selfupdate {
namespace {

// The parse error is ignored, so the argument must be valid RFC 3339; the fake clock then returns
// that instant.
base::FakeClock ClockAt(const char* rfc3339) {
  return base::FakeClock(base::ParseRFC3339(rfc3339).value);
}

TEST(SelfUpdateStatus, WritesTheExactBytesAtomically) {
  testing::TempDir dir;
  const std::string path = dir.Join("self-update/status.json");
  const base::FakeClock clock = ClockAt("2026-03-04T05:06:07+08:00");

  ASSERT_FALSE(WriteStatus(path, NewStatus("downloading", "正在下载 Desktop 更新包", "0.2.1", "a<b>.zip", "", clock)));
  // 05:06:07 at +08:00 is written as 21:06:07Z of the previous day, and the closing brace has no
  // newline after it.
  EXPECT_EQ(testing::ReadAll(path),
            "{\n"
            "  \"phase\": \"downloading\",\n"
            "  \"message\": \"正在下载 Desktop 更新包\",\n"
            "  \"version\": \"0.2.1\",\n"
            "  \"artifact\": \"a\\u003cb\\u003e.zip\",\n"
            "  \"updatedAt\": \"2026-03-03T21:06:07Z\"\n"
            "}");
  EXPECT_EQ(testing::ModeOf(path), 0644u);
  EXPECT_EQ(testing::ModeOf(dir.Join("self-update")), 0755u);

  // Replacing it leaves nothing beside the file.
  ASSERT_FALSE(WriteStatus(path, NewStatus("failed", "x", "", "", "/b/LarkSpindle.app", clock)));
  // The second write renamed its temporary over status.json, so only that name remains.
  EXPECT_EQ(testing::DirEntries(dir.Join("self-update")), std::vector<std::string>{"status.json"});
  EXPECT_EQ(testing::ReadAll(path),
            "{\n  \"phase\": \"failed\",\n  \"message\": \"x\",\n  \"backupPath\": \"/b/LarkSpindle.app\",\n"
            "  \"updatedAt\": \"2026-03-03T21:06:07Z\"\n}");
}

TEST(SelfUpdateStatus, UpdatedAtIsAlwaysWritten) {
  testing::TempDir dir;
  const std::string path = dir.Join("status.json");
  // Status{} still writes phase, message and updatedAt as empty strings, since only the three
  // optional fields carry Empty::kOmit.
  ASSERT_FALSE(WriteStatus(path, Status{}));
  EXPECT_EQ(testing::ReadAll(path), "{\n  \"phase\": \"\",\n  \"message\": \"\",\n  \"updatedAt\": \"\"\n}");
}

TEST(SelfUpdateStatus, WriteFailureIsReportedAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  dir.WriteFile("blocker", "a file, not a directory");
  // The parent path is a regular file, so creating the directory fails and a non-empty error comes
  // back.
  EXPECT_TRUE(WriteStatus(dir.Join("blocker/status.json"), Status{"failed", "m", "", "", "", "t"}));

  // The target itself is a directory: the rename fails and the temporary file goes.
  ASSERT_EQ(::mkdir(dir.Join("taken").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("taken/status.json").c_str(), 0755), 0);
  EXPECT_TRUE(WriteStatus(dir.Join("taken/status.json"), Status{"failed", "m", "", "", "", "t"}));
  EXPECT_EQ(testing::DirEntries(dir.Join("taken")), std::vector<std::string>{"status.json"});
}

TEST(SelfUpdateStatus, ReadsBackWhatTheUpdaterWrites) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile(
      "status.json",
      R"({"phase":"completed","message":"已更新","version":"0.2.1","artifact":"L.zip","backupPath":"/b","updatedAt":"2026-01-01T00:00:00Z","extra":1})");
  auto got = ReadStatus(path);
  ASSERT_FALSE(got.err) << got.err.message();
  // The unknown key extra is skipped, and every known field, backupPath included, is read.
  EXPECT_EQ(got.value, (Status{"completed", "已更新", "0.2.1", "L.zip", "/b", "2026-01-01T00:00:00Z"}));
}

TEST(SelfUpdateStatus, UnreadableFilesGiveTheEmptyRecord) {
  testing::TempDir dir;
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"not JSON", "{\"phase\":"},
      {"wrong type", R"({"phase":"restarting","message":7})"},
      {"not an object", R"(["restarting"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.content ? dir.WriteFile(std::string(c.name) + ".json", c.content)
                                       : dir.Join("missing.json");
    auto got = ReadStatus(path);
    // Missing, malformed, mistyped or non-object, each case sets the error and leaves the value
    // equal to Status{}.
    EXPECT_TRUE(got.err);
    EXPECT_EQ(got.value, Status{});
  }
}

TEST(SelfUpdateStatus, WhatIsNoSmallRegularFileGivesTheEmptyRecordAtOnce) {
  testing::TempDir dir;
  const std::string path = dir.Join("self-update/status.json");
  // Read whole, the oversize file would be a failed update.
  const std::string content = R"({"phase":"failed","message":")" + std::string(testing::kHostileSentinel) + "\"}";
  for (const auto& c : testing::kHostileFiles) {
    SCOPED_TRACE(c.name);
    testing::PlantHostileFile(path, c.kind, kMaxStatusBytes, content);
    // Each planted kind, given kMaxStatusBytes as its limit, must fail without hanging. The error
    // names the path but never echoes the file's content.
    auto got = testing::ReturnsPromptly(c.name, [&] { return ReadStatus(path); });
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.message().find(path), std::string::npos) << got.err.message();
    EXPECT_EQ(got.err.message().find(testing::kHostileSentinel), std::string::npos);
    EXPECT_EQ(got.value, Status{});
  }
}

}  // namespace
}  // namespace larkspindle::selfupdate
