/*
 * Tests Detector::Inspect against real directory layouts. Each case builds a temporary home, sets
 * or unsets CODEX_HOME through scoped environment changes, and checks the Status fields and
 * message. The table also covers entries of the wrong kind, and the last test pins the JSON field
 * names and their order.
 */
#include "internal/codex/detector.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::codex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;

// One table row: the first four flags say what to create in the Codex home, and the want_ fields
// say what Inspect should report. The expected readable is derived as want_auth && want_sessions.
struct LayoutCase {
  const char* name;
  bool auth_file;
  bool auth_dir;  // auth.json present but as a directory
  bool sessions_dir;
  bool sessions_file;  // sessions present but as a file
  bool want_auth;
  bool want_sessions;
  const char* want_message;
};

TEST(DetectorTest, ReportsWhatTheCodexHomeHolds) {
  const LayoutCase cases[] = {
      {"empty", false, false, false, false, false, false, "未发现 auth.json 和 sessions，可能尚未登录 Codex。"},
      {"only sessions", false, false, true, false, false, true, "找到了 sessions，但没有找到 auth.json。"},
      {"only auth", true, false, false, false, true, false, "找到了 auth.json，但没有找到 sessions。"},
      {"both", true, false, true, false, true, true, "Codex 目录状态正常，可继续接入后端检测。"},
      {"auth is a directory", false, true, true, false, false, true, "找到了 sessions，但没有找到 auth.json。"},
      {"sessions is a file", true, false, false, true, true, false, "找到了 auth.json，但没有找到 sessions。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each iteration gets a fresh home and Codex directory, so files from one case never reach the
    // next. CODEX_HOME points at that directory, which is why every case expects the CODEX_HOME
    // label.
    TempHome home;
    TempDir codex;
    ScopedEnv env("CODEX_HOME", codex.path());
    if (c.auth_file) codex.WriteFile("auth.json", "{}");
    // Writing a file beneath auth.json makes auth.json a directory, which FileExistsNotDir
    // rejects, so auth_detected stays false.
    if (c.auth_dir) codex.WriteFile("auth.json/x", "");
    if (c.sessions_dir) codex.WriteFile("sessions/2026/a.jsonl", "");
    if (c.sessions_file) codex.WriteFile("sessions", "");

    Status st = Detector().Inspect();
    EXPECT_EQ(st.home_label, "CODEX_HOME");
    EXPECT_TRUE(st.home_detected);
    EXPECT_EQ(st.auth_detected, c.want_auth);
    EXPECT_EQ(st.sessions_detected, c.want_sessions);
    EXPECT_EQ(st.readable, c.want_auth && c.want_sessions);
    EXPECT_EQ(st.message, c.want_message);
  }
}

TEST(DetectorTest, MissingCodexHomeStillCountsAsDetected) {
  TempHome home;
  // The path resolves but does not exist, so home_detected is true while both checks fail and
  // readable is false.
  ScopedEnv env("CODEX_HOME", home.Join("does/not/exist"));
  Status st = Detector().Inspect();
  EXPECT_TRUE(st.home_detected);
  EXPECT_FALSE(st.readable);
  EXPECT_EQ(st.message, "未发现 auth.json 和 sessions，可能尚未登录 Codex。");
}

TEST(DetectorTest, DefaultHomeIsDotCodexUnderHome) {
  TempHome home;
  auto env = ScopedEnv::Unset("CODEX_HOME");
  const std::string dot = home.Join(".codex");
  ASSERT_FALSE(base::MkdirAll(dot + "/sessions", 0700));
  ASSERT_FALSE(base::WriteFile(dot + "/auth.json", "{}", 0600));

  Status st = Detector().Inspect();
  EXPECT_EQ(st.home_label, "~/.codex");
  EXPECT_TRUE(st.home_detected);
  EXPECT_TRUE(st.readable);
  EXPECT_EQ(st.message, "Codex 目录状态正常，可继续接入后端检测。");
}

// An empty CODEX_HOME leaves ~/.codex in use, but it is set, and the label
// says so.
TEST(DetectorTest, EmptyCodexHomeUsesTheDefaultUnderItsOwnLabel) {
  TempHome home;
  ScopedEnv env("CODEX_HOME", "");
  ASSERT_FALSE(base::MkdirAll(home.Join(".codex/sessions"), 0700));
  Status st = Detector().Inspect();
  EXPECT_EQ(st.home_label, "CODEX_HOME");
  EXPECT_TRUE(st.sessions_detected);
}

TEST(DetectorTest, UnresolvableHome) {
  // An empty HOME with CODEX_HOME unset makes ResolveCodexHome fail, which takes Inspect's early
  // return.
  ScopedEnv home("HOME", "");
  auto env = ScopedEnv::Unset("CODEX_HOME");
  Status st = Detector().Inspect();
  EXPECT_EQ(st.home_label, "~/.codex");
  EXPECT_EQ(st.message, "无法解析 Codex 目录");
  EXPECT_FALSE(st.home_detected);
  EXPECT_FALSE(st.auth_detected);
  EXPECT_FALSE(st.sessions_detected);
  EXPECT_FALSE(st.readable);
}

TEST(DetectorTest, JsonFieldsInOrder) {
  // Aggregate order follows the struct: label, home, auth, sessions, readable, message. indent -1
  // gives compact output, and escape_html false leaves < as it is.
  Status st{"CODEX_HOME", true, false, true, false, "m<"};
  EXPECT_EQ(base::EncodeJson(ToJson(st), {.indent = -1, .escape_html = false}),
            R"({"homeLabel":"CODEX_HOME","homeDetected":true,"authDetected":false,"sessionsDetected":true,)"
            R"("readable":false,"message":"m<"})");
}

}  // namespace
}  // namespace larkspindle::codex
