#include "desktop-app/internal/settings/migrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::settings {
namespace {

namespace fs = std::filesystem;

// Every entry under dir: relative path -> "<mode in octal> <content or link target>".
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "-> " + fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      what = base::ReadFile(path).value;
    } else {
      what = "dir";
    }
    out[path.substr(dir.size() + 1)] = std::string(S_ISLNK(st.st_mode) ? "link" : mode) + " " + what;
  }
  return out;
}

// A HOME holding the old directory as earlier versions left it.
class LegacyMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = home_.Join("Library/Application Support/LarkSpindle");
    home_.WriteFile("Library/Application Support/LarkSpindle/desktop-settings.json", "{\"autoStartBackend\":false}\n",
                    0600);
    home_.WriteFile("Library/Application Support/LarkSpindle/managed-tunnel/identity.json", "{}\n", 0600);
    home_.WriteFile("Library/Application Support/LarkSpindle/runtime/platform-tools/x/adb", "#!/bin/sh\n", 0750);
    home_.WriteFile("Library/Application Support/LarkSpindle/runtime/current.json", "{}", 0644);
    home_.WriteFile("Library/Application Support/LarkSpindle/runtime/browser-launch/launch-a.html", "<p>", 0600);
    home_.WriteFile("Library/Application Support/LarkSpindle/logs/developer.log", "line\n", 0640);
    home_.WriteFile("Library/Application Support/LarkSpindle/diagnostics/d.txt", "diag\n", 0600);
    home_.WriteFile("Library/Application Support/LarkSpindle/webview/localstorage/x", "ls", 0600);
    home_.WriteFile("Library/Application Support/LarkSpindle/webview/cache/blob", "c", 0600);
    fs::create_symlink("platform-tools/x/adb", old_ + "/runtime/adb-link");
    ::chmod((old_ + "/managed-tunnel").c_str(), 0700);
    before_ = Listing(old_);
  }

  std::vector<std::string> Run() {
    std::vector<std::string> lines;
    report_ = MigrateLegacyDirs([&](const std::string& l) { lines.push_back(l); });
    return lines;
  }

  testing::TempHome home_;
  std::string old_;
  std::map<std::string, std::string> before_;
  MigrationReport report_;
};

TEST_F(LegacyMigration, MovesEachEntryToItsXdgPlaceWithItsModeOnce) {
  const std::vector<std::string> lines = Run();
  ASSERT_FALSE(report_.err) << report_.err.message();
  // Where each old entry went, with its mode and content.
  const std::map<std::string, std::string> want = {
      {".config/larkspindle/desktop-settings.json", "0600 {\"autoStartBackend\":false}\n"},
      {".config/larkspindle/managed-tunnel/identity.json", "0600 {}\n"},
      {".local/share/larkspindle/runtime/platform-tools/x/adb", "0750 #!/bin/sh\n"},
      {".local/share/larkspindle/runtime/current.json", "0644 {}"},
      {".local/share/larkspindle/runtime/adb-link", "link -> platform-tools/x/adb"},
      {".local/state/larkspindle/browser-launch/launch-a.html", "0600 <p>"},
      {".local/state/larkspindle/logs/developer.log", "0640 line\n"},
      {".local/state/larkspindle/diagnostics/d.txt", "0600 diag\n"},
      {".config/larkspindle/webview/localstorage/x", "0600 ls"},
      {".cache/larkspindle/webview/blob", "0600 c"},
  };
  const auto after = Listing(home_.path());
  for (const auto& [rel, entry] : want) {
    auto it = after.find(rel);
    ASSERT_NE(it, after.end()) << rel;
    EXPECT_EQ(it->second, entry) << rel;
  }
  EXPECT_EQ(Listing(home_.Join(".config/larkspindle")).at("managed-tunnel"), "0700 dir");
  // The old directory is gone; its parents are the user's and stay.
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_TRUE(fs::exists(home_.Join("Library/Application Support")));
  // Logged, naming paths only.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("autoStartBackend"), std::string::npos) << l;
  // A second start has nothing left to do.
  EXPECT_TRUE(Run().empty());
}

TEST_F(LegacyMigration, NeverOverwritesAFileThatIsAlreadyInTheNewPlace) {
  home_.WriteFile(".config/larkspindle/desktop-settings.json", "new\n", 0600);
  home_.WriteFile(".local/share/larkspindle/runtime/current.json", "newer", 0644);
  Run();
  ASSERT_FALSE(report_.err) << report_.err.message();
  EXPECT_EQ(base::ReadFile(home_.Join(".config/larkspindle/desktop-settings.json")).value, "new\n");
  EXPECT_EQ(base::ReadFile(home_.Join(".local/share/larkspindle/runtime/current.json")).value, "newer");
  // The old copies stay where they were, everything else moved.
  EXPECT_EQ(base::ReadFile(old_ + "/desktop-settings.json").value, "{\"autoStartBackend\":false}\n");
  EXPECT_EQ(base::ReadFile(old_ + "/runtime/current.json").value, "{}");
  EXPECT_EQ(report_.kept.size(), 2u);
  EXPECT_TRUE(fs::exists(home_.Join(".local/share/larkspindle/runtime/platform-tools/x/adb")));
  EXPECT_FALSE(fs::exists(old_ + "/runtime/platform-tools"));
}

TEST_F(LegacyMigration, AFailureLeavesTheOldTreeAsItWas) {
  // The state directory cannot be made: its parent is a regular file. The
  // configuration entries sorted before "diagnostics" have moved by then.
  home_.WriteFile("state-file", "x");
  testing::ScopedEnv state("XDG_STATE_HOME", home_.Join("state-file/state"));
  const std::vector<std::string> lines = Run();
  ASSERT_TRUE(report_.err);
  EXPECT_TRUE(report_.not_restored.empty());
  EXPECT_EQ(Listing(old_), before_);
  // Nothing half-moved is left in the new places either.
  EXPECT_FALSE(fs::exists(home_.Join(".config/larkspindle/desktop-settings.json")));
  EXPECT_FALSE(fs::exists(home_.Join(".local/share/larkspindle/runtime")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("已保持原样"), std::string::npos) << lines[0];
}

TEST(MigrateTree, CopiesAcrossFileSystemsKeepingModesAndUndoesACopy) {
  // /dev/shm is another file system than the temporary directory on most
  // machines; where it is not, the rename path is what runs, with the same
  // outcome.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  testing::TempDir src;
  src.WriteFile("old/a/run.sh", "#!/bin/sh\n", 0751);
  src.WriteFile("old/b.txt", "b", 0604);
  char tmpl[] = "/dev/shm/ls-migrate-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dst = tmpl;
  MigrationReport r = MigrateTree(src.Join("old"), dst + "/new", {});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(Listing(dst + "/new"), (std::map<std::string, std::string>{
                                       {"a", "0755 dir"}, {"a/run.sh", "0751 #!/bin/sh\n"}, {"b.txt", "0604 b"}}));
  EXPECT_FALSE(fs::exists(src.Join("old")));

  // A failure after a copy takes the copy back.
  src.WriteFile("old2/a.txt", "a", 0600);
  src.WriteFile("old2/z/z.txt", "z", 0600);
  src.WriteFile("blocker", "x");
  r = MigrateTree(src.Join("old2"), dst + "/new2", {{"z", src.Join("blocker/z")}});
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(fs::exists(dst + "/new2/a.txt"));
  EXPECT_EQ(base::ReadFile(src.Join("old2/a.txt")).value, "a");
  fs::remove_all(dst);
}

}  // namespace
}  // namespace larkspindle::settings
