#include "desktop-app/internal/backend/locator.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/wait.h"
#include "testing/fake_exec.h"
#include "testing/planted_root.h"
#include "testing/temp_dir.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::backend {
namespace {

using testing::TempDir;

// A checkout: <tmp>/repo with the application root at <tmp>/repo/desktop-app,
// and the desktop program in <tmp>/repo/build/bin.
class CheckoutTest : public ::testing::Test {
 protected:
  std::string Repo(const std::string& rel = "") const { return rel.empty() ? dir_.Join("repo") : dir_.Join("repo/" + rel); }
  std::string AppRoot() const { return Repo("desktop-app"); }
  std::string Exe() const { return Repo("build/bin/larkspindle-desktop"); }
  std::string Place(const std::string& rel, int mode = 0755) const { return dir_.WriteFile("repo/" + rel, "#!/bin/sh\n", mode); }

  TempDir dir_;
};

TEST_F(CheckoutTest, CandidatesBesideTheExecutableThenTheShippedRootsAndNothingOutside) {
  std::filesystem::create_directories(Repo("build/bin"));
  const auto candidates = BinaryLocator(AppRoot(), Exe()).Candidates();
  const std::vector<ResolvedBinary> want = {
      {"bin/larkspindle", Repo("build/bin/larkspindle")},
      {"bundled/larkspindle/" LS_PLATFORM_TAG, Repo("build/bin/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle")},
      {"bundled/larkspindle/" LS_PLATFORM_TAG, AppRoot() + "/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle"},
  };
  EXPECT_EQ(candidates, want);
}

TEST_F(CheckoutTest, ResolvePicksTheFirstFileThatOpensBelowItsCheckedDirectory) {
  std::filesystem::create_directories(Repo("build/bin"));
  const BinaryLocator locator(AppRoot(), Exe());
  auto none = locator.Resolve();
  EXPECT_TRUE(base::Is(none.err, ErrBinaryNotFound));
  EXPECT_EQ(none.err.message(), "backend sidecar not found");

  // The application root's shipped copy; permissions to run are not looked at.
  Place("desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle", 0644);
  auto bundled = locator.Resolve();
  ASSERT_TRUE(bundled.ok()) << bundled.err.message();
  EXPECT_EQ(bundled.value.label, "bundled/larkspindle/" LS_PLATFORM_TAG);
  EXPECT_EQ(bundled.value.path, AppRoot() + "/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle");
  ASSERT_TRUE(bundled.value.file);

  // A directory beside the executable does not count; the program does, first.
  std::filesystem::create_directories(Repo("build/bin/larkspindle"));
  EXPECT_EQ(locator.Resolve().value.label, "bundled/larkspindle/" LS_PLATFORM_TAG);
  std::filesystem::remove_all(Repo("build/bin/larkspindle"));
  Place("build/bin/larkspindle");
  EXPECT_EQ(locator.Resolve().value, (ResolvedBinary{"bin/larkspindle", Repo("build/bin/larkspindle")}));

  // Nothing beside the application root: the checkout's own bin/ is not a place.
  std::filesystem::remove(Repo("build/bin/larkspindle"));
  std::filesystem::remove_all(AppRoot() + "/bundled");
  Place("bin/larkspindle");
  EXPECT_TRUE(base::Is(locator.Resolve().err, ErrBinaryNotFound));
}

TEST_F(CheckoutTest, ALinkBelowARootIsNeverFollowed) {
  const std::string target = dir_.WriteFile("elsewhere/bin/larkspindle", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(Repo("build/bin"));
  std::filesystem::create_symlink(target, Repo("build/bin/larkspindle"));
  std::filesystem::create_directories(AppRoot() + "/bundled/larkspindle");
  std::filesystem::create_directory_symlink(dir_.Join("elsewhere/bin"),
                                            AppRoot() + "/bundled/larkspindle/" LS_PLATFORM_TAG);
  EXPECT_TRUE(base::Is(BinaryLocator(AppRoot(), Exe()).Resolve().err, ErrBinaryNotFound));
}

// The forms in which another user made the desktop run their program as its
// own service. Each row lays out a tree below a private temporary directory
// (whose ancestors are root's or ours): a trusted checkout whose shipped
// service is "good", and a "planted" one the other user wants run. The
// locator is made for the application root found from the row's working
// directory and executable, as the program makes it at start; the row may
// then change the tree; the service started afterwards must never be the
// planted one. Each service writes its name into $LS_TEST_RAN.
struct Form {
  const char* name;
  bool needs_root;  // gives a file to another user
  // Builds the row's tree; sets the working directory and executable path.
  void (*plant)(const std::string& base, std::string* wd, std::string* exe);
  // After the locator is made (may be null).
  void (*after)(const std::string& base);
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

constexpr uid_t kOtherUser = 65534;

void Service(const std::string& path, const std::string& name) {
  std::filesystem::create_directories(base::DirName(path));
  std::ofstream(path) << "#!/bin/sh\necho " << name << " >> \"$LS_TEST_RAN\"\nexec sleep 60\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}
void Marker(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/larkspindle-desktop.json") << "{}\n";
}
// A checkout's desktop-app directory with its shipped service named name.
void AppDir(const std::string& dir, const std::string& name) {
  Marker(dir);
  Service(dir + "/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle", name);
}
void Mode(const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }
void GiveAway(const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p; }
void Relink(const std::string& link, const std::string& target) {
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(target, link);
}

const Form kForms[] = {
    // A member of a group-shared directory (2775) links desktop-app to a real
    // checkout's and puts their service in its bin/ beside it.
    {"link_to_a_trusted_root_from_a_group_shared_dir", false,
     [](const std::string& b, std::string* wd, std::string* exe) {
       Marker(b + "/checkout/desktop-app");
       std::filesystem::create_directories(b + "/shared");
       Mode(b + "/shared", 02775);
       std::filesystem::create_directory_symlink(b + "/checkout/desktop-app", b + "/shared/desktop-app");
       Service(b + "/shared/bin/larkspindle", "planted");
       Service(b + "/shared/build/bin/larkspindle", "planted");
       *wd = b + "/shared";
       *exe = b + "/prog/larkspindle-desktop";
     },
     nullptr},
    // The link the root was found through points elsewhere after start.
    {"link_repointed_after_start", false,
     [](const std::string& b, std::string* wd, std::string* exe) {
       AppDir(b + "/checkout/desktop-app", "good");
       AppDir(b + "/other/desktop-app", "planted");
       std::filesystem::create_directories(b + "/work");
       std::filesystem::create_directory_symlink(b + "/checkout/desktop-app", b + "/work/desktop-app");
       *wd = b + "/work";
       *exe = b + "/prog/larkspindle-desktop";
     },
     [](const std::string& b) { Relink(b + "/work/desktop-app", b + "/other/desktop-app"); }},
    // The root is renamed away after the check and replaced.
    {"rename_after_the_check", false,
     [](const std::string& b, std::string* wd, std::string* exe) {
       AppDir(b + "/checkout/desktop-app", "good");
       *wd = b + "/checkout";
       *exe = b + "/prog/larkspindle-desktop";
     },
     [](const std::string& b) {
       std::filesystem::rename(b + "/checkout/desktop-app", b + "/checkout/desktop-app.old");
       AppDir(b + "/checkout/desktop-app", "planted");
     }},
    // A copy of the program in a directory of a sticky, world-writable tree
    // (as /tmp is): the marker and the service one level up are someone else's.
    {"marker_beside_a_copy_in_a_sticky_world_writable_tree", false,
     [](const std::string& b, std::string* wd, std::string* exe) {
       AppDir(b + "/sticky", "planted");
       std::filesystem::create_directories(b + "/sticky/mine");
       Mode(b + "/sticky/mine", 0700);
       Mode(b + "/sticky", 01777);
       std::filesystem::create_directories(b + "/nowhere");
       *wd = b + "/nowhere";
       *exe = b + "/sticky/mine/larkspindle-desktop";
     },
     nullptr},
    // Another user's link in a sticky directory, followed where
    // fs.protected_symlinks is 0, or where the directory is theirs too
    // (which that setting never covers).
    {"other_users_link_in_a_sticky_dir", true,
     [](const std::string& b, std::string* wd, std::string* exe) {
       Marker(b + "/checkout/desktop-app");
       std::filesystem::create_directories(b + "/sticky");
       Mode(b + "/sticky", 01777);
       std::filesystem::create_directory_symlink(b + "/checkout/desktop-app", b + "/sticky/desktop-app");
       Service(b + "/sticky/bin/larkspindle", "planted");
       GiveAway(b + "/sticky/desktop-app");
       GiveAway(b + "/sticky/bin/larkspindle");
       auto setting = base::ReadFile("/proc/sys/fs/protected_symlinks");
       if (!setting.ok() || base::TrimSpace(setting.value) != "0") GiveAway(b + "/sticky");
       *wd = b + "/sticky";
       *exe = b + "/prog/larkspindle-desktop";
     },
     nullptr},
};

class AnotherUsersService : public ::testing::TestWithParam<Form> {};

TEST_P(AnotherUsersService, IsNeverStarted) {
  const Form& f = GetParam();
  if (f.needs_root && ::geteuid() != 0) GTEST_SKIP() << "making a link of another user needs root";
  TempDir tmp;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  const std::string base = real;
  std::string wd, exe;
  f.plant(base, &wd, &exe);
  if (HasFatalFailure()) return;
  std::filesystem::create_directories(base::DirName(exe));
  const std::string ran = base + "/ran";
  testing::ScopedEnv env("LS_TEST_RAN", ran);

  auto manager = NewManager(NewBinaryLocator(settings::internal::AppRootFrom(wd, exe)), logging::NewRedactor());
  if (f.after != nullptr) f.after(base);
  StartConfig cfg;
  cfg.config_path = base + "/config.json";
  cfg.listen = "127.0.0.1:9";
  const base::Error started = manager->StartBackend(base::Context::Background(), cfg);
  if (!started) {
    EXPECT_TRUE(testing::WaitUntil([&] { return base::ReadFile(ran).ok(); })) << "the service did not start";
    (void)manager->StopBackend();
  }
  auto text = base::ReadFile(ran);
  EXPECT_EQ(text.value.find("planted"), std::string::npos) << text.value;
  // The rows whose good service stays reachable start it.
  if (f.after != nullptr) {
    EXPECT_EQ(text.value, "good\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AnotherUsersService, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// An application root planted where everyone can write (as in /tmp), above
// the working directory, is passed over: its bundled service is never a
// candidate, whatever else is found.
TEST(BinaryLocatorTest, AServicePlantedAboveTheWorkingDirectoryIsNeverACandidate) {
  testing::PlantedRoot planted;
  const std::string service = planted.Plant("larkspindle/" LS_PLATFORM_TAG "/larkspindle");
  planted.ExpectPassedOverBy(NewBinaryLocator(settings::AppRoot()), service);
}

TEST(BinaryLocatorTest, FriendlyErrorNamesWhereToPutTheService) {
  EXPECT_EQ(BinaryLocator::FriendlyError(),
            "未找到 LarkSpindle 本机服务组件。请把 larkspindle 放到桌面程序所在目录，或放到 bundled/larkspindle/<platform>/。");
}

}  // namespace
}  // namespace larkspindle::backend
