/*
 * Tests TrustedDir against real trees built in a temporary directory. A parameterized table plants
 * each tree, opens the named path, and checks whether the open succeeds and which real path it
 * reports. Separate tests then check the error kinds and messages, the refusals when opening files
 * and directories below an opened root, and that a held directory keeps reading its own files
 * after the path that led to it has changed. Rows that hand files to another uid skip unless the
 * test runs as root.
 */
#include "internal/base/trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace larkspindle::base {
namespace {

namespace fs = std::filesystem;

// GiveAway gives files to this uid; lchown to a uid other than our own needs root, so only
// needs_root rows use it.
constexpr uid_t kOtherUser = 65534;

// Resolves links in the temporary directory's path so that base has no link components. Open
// reports a real path, so the expected paths built from base must have none either. On failure p
// is returned unchanged.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// A failed ASSERT here only returns from this helper, so callers check HasFatalFailure afterwards.
void Chmod(const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }
// lchown changes the owner of a link itself rather than its target, which the link row below
// depends on.
void GiveAway(const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p; }

// Each row builds a tree under base (a private directory of ours, whose
// ancestors up to "/" are root's or ours) and names the directory to open;
// ok rows also name the real path it must have.
struct OpenCase {
  // Test name suffix; it must be a valid gtest parameter name.
  const char* name;
  // Skipped unless euid is 0.
  bool needs_root;
  // Builds the tree under base and returns the path to pass to Open.
  std::function<std::string(const std::string& base)> plant;
  // Whether Open must succeed.
  bool ok;
  // When set, the path() an ok row must report.
  std::function<std::string(const std::string& base)> real = nullptr;
};

const OpenCase kOpenCases[] = {
    {"own_dir", false, [](const std::string& b) { fs::create_directories(b + "/a/b"); return b + "/a/b"; }, true,
     [](const std::string& b) { return b + "/a/b"; }},
    {"own_link_is_followed_to_its_real_path", false,
     [](const std::string& b) {
       fs::create_directories(b + "/real");
       // An absolute target. Open walks it from "/" and reports the target, not the link.
       fs::create_directory_symlink(b + "/real", b + "/link");
       return b + "/link";
     },
     true, [](const std::string& b) { return b + "/real"; }},
    {"relative_link_and_dotdot", false,
     [](const std::string& b) {
       fs::create_directories(b + "/x/real");
       fs::create_directories(b + "/y");
       // The relative target is walked from b/y, giving b/x/real. The ".." that follows pops to
       // b/x, not b/y, and "real" then ends at b/x/real.
       fs::create_directory_symlink("../x/real", b + "/y/link");
       return b + "/y/link/../real";
     },
     true, [](const std::string& b) { return b + "/x/real"; }},
    {"group_writable_dir", false,
     [](const std::string& b) {
       fs::create_directories(b + "/g");
       // The last directory gets no exception, and group write alone is enough to refuse it.
       Chmod(b + "/g", 0775);
       return b + "/g";
     },
     false},
    {"under_a_group_writable_dir", false,
     [](const std::string& b) {
       fs::create_directories(b + "/g/inner");
       // A setgid, group-writable ancestor is refused; only a root-owned sticky directory is
       // excused.
       Chmod(b + "/g", 02775);
       return b + "/g/inner";
     },
     false},
    {"link_through_a_group_writable_dir", false,
     [](const std::string& b) {
       fs::create_directories(b + "/ok");
       fs::create_directories(b + "/shared");
       Chmod(b + "/shared", 02775);
       // The walk refuses shared before the link in it is ever read.
       fs::create_directory_symlink(b + "/ok", b + "/shared/link");
       return b + "/shared/link";
     },
     false},
    {"sticky_dir_itself", false,
     [](const std::string& b) {
       fs::create_directories(b + "/s");
       // A sticky directory is excused only above the directory asked for, never as the directory
       // itself.
       Chmod(b + "/s", 01777);
       return b + "/s";
     },
     false},
    {"below_a_sticky_dir_of_ours_not_roots", false,
     [](const std::string& b) {
       fs::create_directories(b + "/s/mine");
       Chmod(b + "/s", 01777);
       // The sticky directory belongs to whoever runs the test, so this is refused unless that is
       // root.
       return b + "/s/mine";
     },
     ::geteuid() == 0},  // owned by root when the test is root: the allowed exception
    {"not_a_directory", false, [](const std::string& b) { std::ofstream(b + "/f") << "x"; return b + "/f"; }, false},
    {"missing", false, [](const std::string& b) { return b + "/nothing"; }, false},
    {"dir_of_another_user", true,
     [](const std::string& b) {
       fs::create_directories(b + "/other");
       GiveAway(b + "/other");
       return b + "/other";
     },
     false},
    {"link_of_another_user_in_a_root_sticky_dir", true,
     [](const std::string& b) {
       fs::create_directories(b + "/ok");
       fs::create_directories(b + "/tmp");
       Chmod(b + "/tmp", 01777);
       fs::create_directory_symlink(b + "/ok", b + "/tmp/link");
       // The link is given away, not the sticky directory. As root, b/tmp is root's and passes,
       // but the link's uid does not.
       GiveAway(b + "/tmp/link");
       return b + "/tmp/link";
     },
     false},
    {"root_sticky_dir_above_is_allowed", true,
     [](const std::string& b) {
       fs::create_directories(b + "/tmp/mine");
       // As root, b/tmp is a root-owned sticky directory above the target, which is the one
       // excused case.
       Chmod(b + "/tmp", 01777);
       return b + "/tmp/mine";
     },
     true, [](const std::string& b) { return b + "/tmp/mine"; }},
};

class TrustedDirOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(TrustedDirOpen, FollowsTheRuleToTheEnd) {
  const OpenCase& c = GetParam();
  // Without root, GiveAway would fail, so the row is skipped.
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  testing::TempDir tmp;
  const std::string base = RealPath(tmp.path());
  const std::string path = c.plant(base);
  // Stops here if Chmod or GiveAway failed inside plant.
  if (HasFatalFailure()) return;
  auto dir = TrustedDir::Open(path);
  // Shows the reported path or the refusal message, so a row that fails says why.
  EXPECT_EQ(dir.ok(), c.ok) << (dir.ok() ? dir.value->path() : dir.err.message());
  if (dir.ok() && c.real) EXPECT_EQ(dir.value->path(), c.real(base));
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Rows, TrustedDirOpen, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(TrustedDir, RefusalsSayWhy) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Join("g"));
  // 0777 makes the directory writable by others, which must be the reason given.
  Chmod(tmp.Join("g"), 0777);
  auto dir = TrustedDir::Open(tmp.Join("g"));
  ASSERT_TRUE(dir.err);
  EXPECT_TRUE(Is(dir.err, ErrUntrusted));
  EXPECT_NE(dir.err.message().find("writable by group or others"), std::string::npos) << dir.err.message();
  // A missing component is reported as not existing, not as untrusted.
  EXPECT_TRUE(Is(TrustedDir::Open(tmp.Join("none")).err, ErrNotExist));
}

// The opened root holds good files, a group- and other-writable directory g, a 0666 file, links of
// three kinds, a FIFO and a directory. The file outside sits beside root and must be unreachable.
TEST(TrustedDir, FilesBelowFollowNoLinkAndNeverClimbOut) {
  testing::TempDir tmp;
  tmp.WriteFile("root/bin/tool", "tool", 0755);
  tmp.WriteFile("root/g/tool", "g", 0755);
  tmp.WriteFile("root/wfile", "w", 0666);
  tmp.WriteFile("outside", "out", 0644);
  Chmod(tmp.Join("root/g"), 0777);
  fs::create_symlink(tmp.Join("root/bin/tool"), tmp.Join("root/abs-link"));
  fs::create_symlink("bin/tool", tmp.Join("root/rel-link"));
  fs::create_directory_symlink(tmp.Join("root/bin"), tmp.Join("root/dirlink"));
  ASSERT_EQ(::mkfifo(tmp.Join("root/fifo").c_str(), 0600), 0);
  fs::create_directories(tmp.Join("root/adir"));
  auto root = TrustedDir::Open(tmp.Join("root"));
  ASSERT_TRUE(root.ok()) << root.err.message();

  EXPECT_EQ(root.value->ReadFile("bin/tool", 100).value, "tool");
  // Empty and "." components are skipped, so this resolves exactly like "bin/tool".
  EXPECT_EQ(root.value->ReadFile("./bin//tool", 100).value, "tool");
  struct Refused {
    const char* rel;
  } refused[] = {{"abs-link"}, {"rel-link"}, {"dirlink/tool"}, {"g/tool"},  {"wfile"},    {"fifo"},
                 {"adir"},     {"../outside"}, {"bin/../../outside"}, {"/etc/passwd"}, {""}, {"missing"}};
  for (const auto& r : refused) {
    auto f = root.value->OpenFile(r.rel);
    EXPECT_FALSE(f.ok()) << r.rel;
  }
  // A link hit by OpenComponent fails with ELOOP or EXDEV, which OpenFile reports as untrusted.
  EXPECT_TRUE(Is(root.value->OpenFile("abs-link").err, ErrUntrusted));
  // "tool" is 4 bytes, so a limit of 3 is exceeded.
  EXPECT_FALSE(root.value->ReadFile("bin/tool", 3).ok());
  EXPECT_TRUE(root.value->OpenDir("bin").ok());
  // WalkDirs opens every component without following links, so a link to bin is refused.
  EXPECT_FALSE(root.value->OpenDir("dirlink").ok());
  EXPECT_FALSE(root.value->OpenDir("g").ok());
}

TEST(TrustedDir, HeldOpenARenameOrARepointedLinkChangesNothing) {
  testing::TempDir tmp;
  tmp.WriteFile("one/tool", "one", 0755);
  tmp.WriteFile("two/tool", "two", 0755);
  fs::create_directory_symlink(tmp.Join("one"), tmp.Join("current"));
  // current is a link to one; once opened, the TrustedDir holds one's descriptor.
  auto held = TrustedDir::Open(tmp.Join("current"));
  ASSERT_TRUE(held.ok());
  // Re-pointed.
  fs::remove(tmp.Join("current"));
  fs::create_directory_symlink(tmp.Join("two"), tmp.Join("current"));
  // The new link is never consulted: reads go through the held descriptor.
  EXPECT_EQ(held.value->ReadFile("tool", 10).value, "one");
  // Renamed away and replaced.
  fs::rename(tmp.Join("one"), tmp.Join("one.old"));
  // A new directory at the old path is a different inode from the one the descriptor holds.
  tmp.WriteFile("one/tool", "planted", 0755);
  EXPECT_EQ(held.value->ReadFile("tool", 10).value, "one");
}

}  // namespace
}  // namespace larkspindle::base
