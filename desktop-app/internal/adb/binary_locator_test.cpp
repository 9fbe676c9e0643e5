#include "desktop-app/internal/adb/binary_locator.h"

#include <gtest/gtest.h>

#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "testing/fake_exec.h"
#include "testing/planted_root.h"
#include "testing/temp_dir.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::adb {
namespace {

TEST(AdbBinaryLocator, CandidatesInOrderThenPathThenNotFound) {
  testing::TempHome home;
  testing::TempDir app_root;
  testing::TempDir sdk, sdk_root, bin;
  testing::ScopedEnv android_home("ANDROID_HOME", sdk.path());
  testing::ScopedEnv android_sdk_root("ANDROID_SDK_ROOT", sdk_root.path());
  testing::ScopedEnv path("PATH", bin.path());
  const std::string runtime = home.path() + "/.local/share/larkspindle/runtime";

  BinaryLocator locator = NewBinaryLocator(app_root.path());
  const auto candidates = locator.Candidates();
  ASSERT_GE(candidates.size(), 5u);
  EXPECT_EQ(candidates.front(),
            (ResolvedBinary{"runtime/platform-tools/" LS_PLATFORM_TAG, runtime + "/platform-tools/" LS_PLATFORM_TAG "/adb"}));
  EXPECT_EQ(candidates[candidates.size() - 4],
            (ResolvedBinary{"bundled/platform-tools/" LS_PLATFORM_TAG,
                            app_root.path() + "/bundled/platform-tools/" LS_PLATFORM_TAG "/adb"}));
  EXPECT_EQ(candidates[candidates.size() - 3],
            (ResolvedBinary{"ANDROID_HOME/platform-tools", sdk.path() + "/platform-tools/adb"}));
  EXPECT_EQ(candidates[candidates.size() - 2],
            (ResolvedBinary{"ANDROID_SDK_ROOT/platform-tools", sdk_root.path() + "/platform-tools/adb"}));
  EXPECT_EQ(candidates.back(),
            (ResolvedBinary{"Android SDK default", home.path() + "/Android/Sdk/platform-tools/adb"}));

  // Nothing anywhere.
  auto r = locator.Resolve();
  EXPECT_EQ(r.err.message(), "adb not found");
  // PATH last; an executable regular file only.
  ASSERT_FALSE(base::MkdirAll(bin.path() + "/adb-dir-only", 0755));
  testing::WriteScript(bin.path(), "adb", "exit 0");
  r = locator.Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (ResolvedBinary{"system PATH", bin.path() + "/adb"}));
  // Each earlier candidate wins over the later ones, executable or not; a
  // directory of that name does not count.
  ASSERT_FALSE(base::MkdirAll(home.path() + "/Android/Sdk/platform-tools/adb", 0755));
  EXPECT_EQ(locator.Resolve().value.label, "system PATH");
  sdk_root.WriteFile("platform-tools/adb", "", 0644);
  EXPECT_EQ(locator.Resolve().value.label, "ANDROID_SDK_ROOT/platform-tools");
  sdk.WriteFile("platform-tools/adb", "", 0755);
  EXPECT_EQ(locator.Resolve().value.label, "ANDROID_HOME/platform-tools");
  app_root.WriteFile("bundled/platform-tools/" LS_PLATFORM_TAG "/adb", "", 0755);
  EXPECT_EQ(locator.Resolve().value.label, "bundled/platform-tools/" LS_PLATFORM_TAG);
  ASSERT_FALSE(base::MkdirAll(runtime + "/platform-tools/" LS_PLATFORM_TAG, 0755));
  testing::WriteScript(runtime + "/platform-tools/" LS_PLATFORM_TAG, "adb", "exit 0");
  EXPECT_EQ(locator.Resolve().value.label, "runtime/platform-tools/" LS_PLATFORM_TAG);
}

// "使用系统 PATH 中的 adb" off: adb on PATH is no candidate, asked at each lookup.
TEST(AdbBinaryLocator, ThePathIsSearchedOnlyWhileTheSettingAllowsIt) {
  testing::TempHome home;
  testing::TempDir app_root, bin, sdk;
  testing::ScopedEnv no_android_home = testing::ScopedEnv::Unset("ANDROID_HOME");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  testing::ScopedEnv path("PATH", bin.path());
  testing::WriteScript(bin.path(), "adb", "exit 0");
  bool use_path = false;
  BinaryLocator locator = NewBinaryLocator(app_root.path(), [&] { return use_path; });
  EXPECT_EQ(locator.Resolve().err.message(), "adb not found");
  use_path = true;
  EXPECT_EQ(locator.Resolve().value, (ResolvedBinary{"system PATH", bin.path() + "/adb"}));
  // The other candidates do not depend on it.
  use_path = false;
  sdk.WriteFile("platform-tools/adb", "", 0755);
  testing::ScopedEnv android_home("ANDROID_HOME", sdk.path());
  EXPECT_EQ(locator.Resolve().value.label, "ANDROID_HOME/platform-tools");
}

// An application root planted where everyone can write (as in /tmp), above
// the working directory, is passed over: its bundled adb is never a
// candidate, whatever else is found.
TEST(AdbBinaryLocator, AnAdbPlantedAboveTheWorkingDirectoryIsNeverACandidate) {
  testing::TempHome home;
  testing::PlantedRoot planted;
  const std::string adb = planted.Plant("platform-tools/" LS_PLATFORM_TAG "/adb");
  planted.ExpectPassedOverBy(NewBinaryLocator(settings::AppRoot()), adb);
}

TEST(AdbBinaryLocator, BlankSdkVariablesNameNoPathAndNothingRunsWithoutAdb) {
  testing::TempHome home;
  testing::TempDir app_root, cwd_dir, bin;
  testing::ScopedEnv android_home("ANDROID_HOME", "  ");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  testing::ScopedEnv path("PATH", bin.path());
  BinaryLocator locator = NewBinaryLocator(app_root.path());
  const auto candidates = locator.Candidates();
  EXPECT_EQ(candidates[candidates.size() - 3].path, "");
  EXPECT_EQ(candidates[candidates.size() - 2].path, "");

  auto service = NewService(locator, nullptr);
  Status s = service->GetStatus(base::Context::Background());
  EXPECT_EQ(s, (Status{false, "", "",
                       "未找到 ADB。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled 中提供 platform-tools，"
                       "或安装 Android SDK。",
                       "", false}));
  DevicesOutcome devices = service->Devices(base::Context::Background());
  EXPECT_EQ(devices.err.message(), "adb not found");
  EXPECT_EQ(devices.result, CommandResult{});
}

// The SDK variables and HOME are joined as they are: surrounding spaces are
// part of a directory's name; only a blank value names no candidate.
TEST(AdbBinaryLocator, EnvironmentValuesAreJoinedAsTheyAre) {
  struct Case {
    std::string value;
    std::string want;  // the joined directory; "" for no candidate
  };
  const std::vector<Case> values = {
      {"/opt/sdk", "/opt/sdk/"},
      {"/opt/sdk/", "/opt/sdk/"},
      {" /opt/sdk ", " /opt/sdk /"},
      {"/opt/sdk\t", "/opt/sdk\t/"},
      {"/opt/sdk\n", "/opt/sdk\n/"},
      {"rel/sdk", "rel/sdk/"},
      {"", ""},
      {"  ", ""},
      {"\t\n", ""},
  };
  struct Variable {
    std::string name;
    size_t from_end;  // its place counted from the end of the list
    std::string tail;
  };
  const std::vector<Variable> variables = {
      {"ANDROID_HOME", 3, "platform-tools/adb"},
      {"ANDROID_SDK_ROOT", 2, "platform-tools/adb"},
      {"HOME", 1, "Android/Sdk/platform-tools/adb"},
  };
  testing::TempDir app_root;
  for (const Variable& v : variables) {
    for (const Case& c : values) {
      SCOPED_TRACE(v.name + "=\"" + c.value + "\"");
      testing::ScopedEnv env(v.name, c.value);
      const auto candidates = NewBinaryLocator(app_root.path()).Candidates();
      ASSERT_GE(candidates.size(), 3u);
      EXPECT_EQ(candidates[candidates.size() - v.from_end].path, c.want.empty() ? "" : c.want + v.tail);
    }
  }
  // A directory whose name ends in a space is where adb is found.
  testing::TempHome home;
  testing::TempDir sdk;
  sdk.WriteFile("sdk /platform-tools/adb", "", 0755);
  testing::ScopedEnv android_home("ANDROID_HOME", sdk.path() + "/sdk ");
  testing::ScopedEnv no_sdk_root = testing::ScopedEnv::Unset("ANDROID_SDK_ROOT");
  auto r = NewBinaryLocator(app_root.path()).Resolve();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, (ResolvedBinary{"ANDROID_HOME/platform-tools", sdk.path() + "/sdk /platform-tools/adb"}));
}

}  // namespace
}  // namespace larkspindle::adb
