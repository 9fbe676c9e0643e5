/*
 * Checks the settings layout functions against temporary directory trees, per-case environment
 * variables and changed working directories. The LayoutTree fixture builds one shared tree of real
 * checkouts, directories named like the marker, and symbolic links. FileExists, FindProjectRoot
 * and AppRootFrom are checked against it as tables. WorkingDirTrust builds a fresh tree per row to
 * exercise TrustedProjectRoot's ownership and permission rules, and skips rows that need chown
 * when not run as root. The remaining tables cover resource-root lists, XDG resolution, HomeLabel,
 * BackendConfigPath and TrimRepoPath.
 */
#include "desktop-app/internal/settings/layout.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "internal/config/config.h"
#include "testing/temp_dir.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::settings {
namespace {

namespace fs = std::filesystem;
using Roots = std::vector<std::string>;

// The canonical path, as getcwd reports it after a chdir.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  // On failure the path comes back unchanged, so a missing path still gives a usable expectation.
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// Changes the working directory and restores it afterwards.
class ScopedChdir {
 public:
  // The old directory is captured before the change, so the destructor can go back to it.
  explicit ScopedChdir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() {
    std::error_code ec;
    // The error_code overload keeps a failed restore from throwing out of the destructor.
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

// A temporary tree:
//   checkout/desktop-app/larkspindle-desktop.json   (the marker)
//   checkout/desktop-app/frontend-vue3/src/
//   checkout/build/bin/
//   decoy/larkspindle-desktop.json/                 (a directory, not a marker)
//   decoy/sub/
//   upper/larkspindle-desktop.json                  (marker above a decoy)
//   upper/a/larkspindle-desktop.json/               (directory)
//   upper/a/b/
//   bundle/LarkSpindle.app/Contents/MacOS/
//   linked/larkspindle-desktop.json -> ../checkout/desktop-app/larkspindle-desktop.json
//   dangling/larkspindle-desktop.json -> missing
//   nowhere/
class LayoutTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is resolved first because the code under test returns real paths. A temporary
    // directory reached through a symbolic link would otherwise not compare equal.
    root_ = RealPath(tmp_.path());
    tmp_.WriteFile("checkout/desktop-app/larkspindle-desktop.json", "{}\n");
    fs::create_directories(P("checkout/desktop-app/frontend-vue3/src"));
    fs::create_directories(P("checkout/build/bin"));
    fs::create_directories(P("decoy/larkspindle-desktop.json"));
    fs::create_directories(P("decoy/sub"));
    tmp_.WriteFile("upper/larkspindle-desktop.json", "{}\n");
    fs::create_directories(P("upper/a/larkspindle-desktop.json"));
    fs::create_directories(P("upper/a/b"));
    fs::create_directories(P("bundle/LarkSpindle.app/Contents/MacOS"));
    fs::create_directories(P("linked"));
    // The relative target is resolved from linked/, so it reaches the checkout's real marker.
    // FindProjectRoot must then report linked itself.
    fs::create_symlink("../checkout/desktop-app/larkspindle-desktop.json", P("linked/larkspindle-desktop.json"));
    fs::create_directories(P("dangling"));
    fs::create_symlink("missing", P("dangling/larkspindle-desktop.json"));
    fs::create_directories(P("nowhere"));
    // dirlink is not in the tree above. Only FileExists uses it, to check that a link to a
    // directory is rejected.
    fs::create_directory_symlink(P("upper"), P("dirlink"));
  }

  // Joins onto the resolved root, so expected paths match the real paths the functions return.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(LayoutTree, FileExistsOnlyForRegularFiles) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {P("checkout/desktop-app/larkspindle-desktop.json"), true},
      {P("decoy/larkspindle-desktop.json"), false},  // directory
      {P("linked/larkspindle-desktop.json"), true},  // link to a file is followed
      {P("dangling/larkspindle-desktop.json"), false},
      {P("dirlink"), false},  // link to a directory
      {P("nowhere/larkspindle-desktop.json"), false},
      {"", false},
  };
  // Each row's path is printed on failure, so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(internal::FileExists(c.path), c.want) << c.path;
}

// A login entry names the first stage when the desktop program runs beside
// it, never a program that is not there.
TEST(LaunchedProgram, TheFirstStageBesideTheDesktopProgram) {
  testing::TempDir tmp;
  tmp.WriteFile("both/larkspindle-desktop", "");
  tmp.WriteFile("both/larkspindle-desktop-main", "");
  tmp.WriteFile("alone/larkspindle-desktop-main", "");
  // A directory named like the first stage is not a regular file. The desktop program therefore
  // keeps its own path in the "dir" row.
  fs::create_directories(tmp.Join("dir/larkspindle-desktop"));
  tmp.WriteFile("dir/larkspindle-desktop-main", "");
  tmp.WriteFile("other/larkspindle-desktop", "");
  struct Case {
    std::string exe, want;
  } cases[] = {
      {tmp.Join("both/larkspindle-desktop-main"), tmp.Join("both/larkspindle-desktop")},
      {tmp.Join("alone/larkspindle-desktop-main"), tmp.Join("alone/larkspindle-desktop-main")},
      {tmp.Join("dir/larkspindle-desktop-main"), tmp.Join("dir/larkspindle-desktop-main")},
      {tmp.Join("other/larkspindle-desktop"), tmp.Join("other/larkspindle-desktop")},
      {"", ""},
  };
  // The empty row checks that "" passes through: it lacks the suffix and is returned unchanged.
  for (const auto& c : cases) EXPECT_EQ(internal::LaunchedProgramFrom(c.exe), c.want) << c.exe;
}

// Trace for build_output: bin, bin/desktop-app, build and build/desktop-app fail, checkout fails,
// then checkout/desktop-app holds the marker. The decoy and upper/a rows show that a directory
// named like the marker is passed over, not taken as a hit.
TEST_F(LayoutTree, FindProjectRoot) {
  struct Case {
    const char* name;
    std::string start;
    std::string want;
  } cases[] = {
      {"build_output", P("checkout/build/bin"), P("checkout/desktop-app")},
      {"checkout_top_level", P("checkout"), P("checkout/desktop-app")},
      {"desktop_app_itself", P("checkout/desktop-app"), P("checkout/desktop-app")},
      {"below_desktop_app", P("checkout/desktop-app/frontend-vue3/src"), P("checkout/desktop-app")},
      {"unclean_start", P("checkout/build/../build//bin/"), P("checkout/desktop-app")},
      {"directory_named_like_marker_is_skipped", P("upper/a/b"), P("upper")},
      {"directory_named_like_marker_at_start", P("upper/a"), P("upper")},
      {"symlinked_marker", P("linked"), P("linked")},
      {"dangling_marker_not_found", P("dangling"), ""},
      {"decoy_only", P("decoy/sub"), ""},
      {"no_marker", P("nowhere"), ""},
      {"missing_start", P("nowhere/does/not/exist"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::FindProjectRoot(c.start), c.want) << c.name;
}

// In installed_bundle, nowhere yields no root and the walk from the MacOS directory finds none
// either, so the executable's directory itself is the answer. An empty executable path yields "."
// whatever the working directory.
TEST_F(LayoutTree, AppRootFrom) {
  const std::string macos = P("bundle/LarkSpindle.app/Contents/MacOS");
  struct Case {
    const char* name;
    std::string wd, exe, want;
  } cases[] = {
      {"working_dir_in_build_output_exe_elsewhere", P("checkout/build/bin"), macos + "/LarkSpindle",
       P("checkout/desktop-app")},
      {"working_dir_at_checkout_top", P("checkout"), "", P("checkout/desktop-app")},
      {"installed_bundle", P("nowhere"), macos + "/LarkSpindle", macos},
      {"exe_in_checkout_build_output", P("nowhere"), P("checkout/build/bin/larkspindle-desktop"),
       P("checkout/desktop-app")},
      {"working_dir_unreadable_exe_in_checkout", "", P("checkout/build/bin/larkspindle-desktop"),
       P("checkout/desktop-app")},
      {"exe_unknown", P("nowhere"), "", "."},
      {"nothing_known", "", "", "."},
      {"decoy_working_dir", P("decoy/sub"), macos + "/LarkSpindle", macos},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::AppRootFrom(c.wd, c.exe), c.want) << c.name;
}

// Each block restores the working directory when it ends, so the three cases run independently.
// AppRoot here reads the real working directory rather than an argument.
TEST_F(LayoutTree, AppRootFromWorkingDirectory) {
  // The working directory wins whatever the executable is.
  {
    ScopedChdir cd(P("checkout/build/bin"));
    EXPECT_EQ(AppRoot(), P("checkout/desktop-app"));
  }
  {
    ScopedChdir cd(P("checkout"));
    EXPECT_EQ(AppRoot(), P("checkout/desktop-app"));
  }
  {
    ScopedChdir cd(P("upper/a/b"));
    EXPECT_EQ(AppRoot(), P("upper"));
  }
}

// The expectation is computed from the test binary's own location, which depends on where the
// build put it.
TEST_F(LayoutTree, AppRootFallsBackToExecutable) {
  ScopedChdir cd(P("nowhere"));
  const std::string exe = internal::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(base::IsAbsPath(exe));
  EXPECT_TRUE(fs::exists(exe));
  const std::string exe_dir = base::DirName(exe);
  const std::string from_exe = internal::FindProjectRoot(exe_dir);
  EXPECT_EQ(AppRoot(), from_exe.empty() ? exe_dir : from_exe);
}

// A project root found from the working directory counts only when it and
// its marker belong to us (or root) and nobody else can write them. Each row
// builds a candidate under a trusted ancestor:
//   trusted/larkspindle-desktop.json       (ours, 0755 / 0644)
//   trusted/cand/...                       (the row's candidate)
//   trusted/cand/work/                     (the working directory)
//   elsewhere/marker                       (target of the link rows)
//   bundle/LarkSpindle.app/Contents/MacOS/LarkSpindle   (the executable)
// A rejected candidate leaves the walk to go on to the trusted ancestor, and
// without that one to the executable's side.
struct TrustCase {
  // Also used as the parameterized test's name and in failure messages.
  const char* name;
  bool needs_root;  // gives a file to another user
  // Builds the candidate below cand; returns the root it should yield when
  // accepted ("" when it must be passed over).
  std::string (*plant)(const std::string& cand, const std::string& elsewhere);
};

// Lets googletest print a failing row by its name instead of its raw bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

// The owner Chown gives. Only rows marked needs_root use it.
constexpr uid_t kOtherUser = 65534;

// ASSERT inside a void helper ends only the helper. That is why the test checks HasFatalFailure
// after plant.
void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
// lchown changes a symbolic link itself rather than its target.
void Chown(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path; }
std::string Marker(const std::string& dir) { return dir + "/" + kProjectMarker; }
void MakeDir(const std::string& dir) {
  fs::create_directories(dir);
  // The mode is set explicitly so the umask cannot make a directory group-writable and change the
  // outcome.
  Chmod(dir, 0755);
}
void PutMarker(const std::string& dir, mode_t mode = 0644) {
  MakeDir(dir);
  { std::ofstream(Marker(dir)) << "{}\n"; }
  Chmod(Marker(dir), mode);
}

// Only the first three rows return a root to expect. Every other row must be passed over.
const TrustCase kTrustCases[] = {
    {"own_dir_and_marker", false,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand);
       return cand;
     }},
    {"own_checkout_top_level", false,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand + "/desktop-app");
       return cand + "/desktop-app";
     }},
    {"marker_linked_to_own_file", false,
     [](const std::string& cand, const std::string& elsewhere) {
       PutMarker(elsewhere);
       MakeDir(cand);
       fs::create_symlink(Marker(elsewhere), Marker(cand));
       return cand;
     }},
    {"group_writable_dir", false,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand);
       // 0775 makes the candidate group-writable, so the walk must skip it and go on to trusted.
       Chmod(cand, 0775);
       return std::string();
     }},
    {"group_writable_desktop_app_dir", false,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand + "/desktop-app");
       // Only the desktop-app child is loosened, so the top-level probe finds no marker and the
       // child probe is refused.
       Chmod(cand + "/desktop-app", 0775);
       return std::string();
     }},
    {"world_writable_marker", false,
     [](const std::string& cand, const std::string&) {
       // 0646 lets others write the marker while the directory stays 0755.
       PutMarker(cand, 0646);
       return std::string();
     }},
    {"sticky_world_writable_dir_like_tmp", false,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand);
       // A populated bundled tree does not save a candidate that is world-writable with the sticky
       // bit, even when we own it.
       fs::create_directories(cand + "/bundled/larkspindle/" LS_PLATFORM_TAG);
       Chmod(cand, 01777);
       return std::string();
     }},
    {"other_users_checkout_in_sticky_dir", true,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand + "/desktop-app");
       // Both the checkout directory and its marker belong to the other user, inside a
       // world-writable sticky parent.
       Chown(cand + "/desktop-app");
       Chown(Marker(cand + "/desktop-app"));
       Chmod(cand, 01777);
       return std::string();
     }},
    {"dir_of_other_user", true,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand);
       // Only the directory changes owner; the marker stays ours, yet the row is still rejected.
       Chown(cand);
       return std::string();
     }},
    {"marker_of_other_user", true,
     [](const std::string& cand, const std::string&) {
       PutMarker(cand);
       // The directory stays ours; only the marker belongs to the other user.
       Chown(Marker(cand));
       return std::string();
     }},
    {"own_link_to_other_users_marker", true,
     [](const std::string& cand, const std::string& elsewhere) {
       PutMarker(elsewhere);
       // The link itself is ours, but the file it leads to belongs to the other user, so its
       // target fails the rule.
       Chown(Marker(elsewhere));
       MakeDir(cand);
       fs::create_symlink(Marker(elsewhere), Marker(cand));
       return std::string();
     }},
};

class WorkingDirTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(WorkingDirTrust, OnlyOurOwnRootCountsAndTheWalkGoesOn) {
  const TrustCase& c = GetParam();
  // chown to another user needs root, so these rows are skipped otherwise.
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testing::TempDir tmp;
  const std::string base = RealPath(tmp.path());
  const std::string trusted = base + "/trusted";
  const std::string cand = trusted + "/cand";
  const std::string work = cand + "/work";
  const std::string macos = base + "/bundle/LarkSpindle.app/Contents/MacOS";
  // trusted's marker gives a rejected candidate somewhere to fall through to, one level above
  // cand.
  PutMarker(trusted);
  MakeDir(macos);
  const std::string accepted = c.plant(cand, base + "/elsewhere");
  // A failed Chmod or Chown inside plant ends only the helper, so the test stops here instead of
  // checking a half-built tree.
  if (HasFatalFailure()) return;
  // work is created after plant, so it sits below whatever the row built at cand.
  MakeDir(work);

  // An accepted row must win over trusted, because the walk reaches cand first.
  EXPECT_EQ(internal::AppRootFrom(work, macos + "/LarkSpindle"), accepted.empty() ? trusted : accepted);
  if (accepted.empty()) {
    // Nothing trusted above: the executable's side decides.
    fs::remove(Marker(trusted));
    EXPECT_EQ(internal::AppRootFrom(work, macos + "/LarkSpindle"), macos);
    // Nothing above the working directory counts as a root then.
    EXPECT_EQ(internal::FindProjectRoot(work), "");
  }
}

// The name generator turns each row's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(Rows, WorkingDirTrust, ::testing::ValuesIn(kTrustCases),
                         [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST(ResourceRoots, BundledFrom) {
  // These paths need not exist: BundledResourceRootsFrom only joins and cleans strings.
  const std::string macos = "/Applications/LarkSpindle.app/Contents/MacOS";
  struct Case {
    const char* name;
    std::string app_root, exe;
    Roots want;
  } cases[] = {
      // Nothing outside the executable's directory and the application root.
      {"installed_tree", "/opt/larkspindle/bin", "/opt/larkspindle/bin/larkspindle-desktop",
       {"/opt/larkspindle/bin/bundled"}},
      {"installed_tree_with_marker", "/opt/larkspindle", "/opt/larkspindle/bin/larkspindle-desktop",
       {"/opt/larkspindle/bin/bundled", "/opt/larkspindle/bundled"}},
      {"checkout_build_output", "/src/ls/desktop-app", "/src/ls/build/bin/larkspindle-desktop",
       {"/src/ls/build/bin/bundled", "/src/ls/desktop-app/bundled"}},
      {"root_with_leading_blank_and_slash", "  /src/ls/desktop-app/", "/src/ls/build/bin/x",
       {"/src/ls/build/bin/bundled", "/src/ls/desktop-app/bundled"}},
      {"trailing_blank_stays_inside", "/src/app ", "/src/ls/build/bin/x",
       {"/src/ls/build/bin/bundled", "/src/app /bundled"}},
      {"root_equal_to_exe_dir_unclean", macos + "/", macos + "/LarkSpindle", {macos + "/bundled"}},
      {"exe_unknown_root_dot", ".", "", {"bundled"}},
      {"exe_unknown_root_empty", "", "", {"bundled"}},
      {"relative_root", "./desk/../desk", "", {"desk/bundled"}},
  };
  // trailing_blank_stays_inside works because trimming happens after joining, when the blank is no
  // longer at the end. root_with_leading_blank_and_slash loses its leading blanks the same way.
  for (const auto& c : cases) EXPECT_EQ(internal::BundledResourceRootsFrom(c.app_root, c.exe), c.want) << c.name;
}

TEST(ResourceRoots, AddRootRule) {
  Roots roots;
  // Trace: " /a/b/ " becomes "/a/b" and both blank entries are skipped. "/a//b", "/a/b/." and
  // "/a/b/../b" clean to "/a/b" and are dropped. "/A/b" differs in case, and "x/../y" cleans to
  // "y", so a later "y" is a duplicate.
  for (const char* c : {" /a/b/ ", "", "   ", "/a//b", "/a/b/.", "/A/b", "x/../y", "y", "/a/b/../b"}) {
    internal::AddRoot(roots, c);
  }
  EXPECT_EQ(roots, (Roots{"/a/b", "/A/b", "y"}));
}

TEST(ResourceRoots, PublicFunctionsUseTheExecutable) {
  testing::TempHome home;
  const std::string exe_dir = base::DirName(internal::ExecutablePath());
  const Roots bundled = BundledResourceRoots(exe_dir);
  EXPECT_EQ(bundled, (Roots{exe_dir + "/bundled"}));

  // The expected runtime entry assumes that, under TempHome, DataDir falls back to HOME's
  // .local/share.
  const std::string runtime = home.path() + "/.local/share/larkspindle/runtime";
  Roots want{runtime};
  want.insert(want.end(), bundled.begin(), bundled.end());
  EXPECT_EQ(RuntimeResourceRoots(exe_dir), want);

  const Roots with_root = RuntimeResourceRoots("/opt/ls/desktop-app");
  // There are three entries: runtime, the executable's bundled directory, then the given root's
  // bundled directory.
  ASSERT_EQ(with_root.size(), 3u);
  EXPECT_EQ(with_root.front(), runtime);
  EXPECT_EQ(with_root.back(), "/opt/ls/desktop-app/bundled");
}

TEST(ResourceRoots, RuntimeRootsWithoutHome) {
  auto unset = testing::ScopedEnv::Unset("HOME");
  EXPECT_TRUE(ConfigDir().err);
  const std::string exe_dir = base::DirName(internal::ExecutablePath());
  // Without HOME, DataDir fails, so only the shipped roots remain. Passing the executable's own
  // directory as the root makes the two bundled entries one.
  EXPECT_EQ(RuntimeResourceRoots(exe_dir), BundledResourceRoots(exe_dir));
  EXPECT_EQ(RuntimeResourceRoots(exe_dir).size(), 1u);
}

// Each XDG base directory: its variable when absolute, else its default under
// HOME (an empty or relative value is ignored, as the XDG rules say).
TEST(XdgDirs, ResolutionTable) {
  using Getter = base::Result<std::string> (*)();
  struct Dir {
    const char* var;
    Getter get;
    const char* home_default;
  } dirs[] = {
      {"XDG_CONFIG_HOME", &ConfigDir, "/.config/larkspindle"},
      {"XDG_STATE_HOME", &StateDir, "/.local/state/larkspindle"},
      {"XDG_DATA_HOME", &DataDir, "/.local/share/larkspindle"},
      {"XDG_CACHE_HOME", &CacheDir, "/.cache/larkspindle"},
  };
  struct Case {
    const char* name;
    std::optional<std::string> home;   // nullopt: unset
    std::optional<std::string> value;  // of the variable; nullopt: unset
    std::string want;                  // "" with the error
    const char* home_default_suffix;   // appended to home when set
  } cases[] = {
      {"unset", "/home/dev", std::nullopt, "/home/dev", "default"},
      {"set", "/home/dev", "/srv/x//y/", "/srv/x/y/larkspindle", nullptr},
      {"empty", "/home/dev", "", "/home/dev", "default"},
      {"relative", "/home/dev", "rel/dir", "/home/dev", "default"},
      {"dot relative", "/home/dev", "./cfg", "/home/dev", "default"},
      {"home unclean", "/home//dev/./x/..", std::nullopt, "/home/dev", "default"},
      {"set without home", std::nullopt, "/srv/x", "/srv/x/larkspindle", nullptr},
      {"relative without home", std::nullopt, "rel", "", nullptr},
      {"empty home", "", std::nullopt, "", nullptr},
  };
  for (const Dir& d : dirs) {
    for (const auto& c : cases) {
      auto home = c.home ? testing::ScopedEnv("HOME", *c.home) : testing::ScopedEnv::Unset("HOME");
      auto var = c.value ? testing::ScopedEnv(d.var, *c.value) : testing::ScopedEnv::Unset(d.var);
      // Only null versus non-null in home_default_suffix matters; its text is never read. Example
      // for the "set" row: "/srv/x//y/" cleans to "/srv/x/y", giving "/srv/x/y/larkspindle".
      const std::string want = c.home_default_suffix != nullptr ? c.want + d.home_default : c.want;
      // Both ScopedEnv objects are scoped to a single iteration, so each row starts from its own
      // HOME and variable.
      auto got = d.get();
      EXPECT_EQ(got.value, want) << d.var << " " << c.name;
      // An empty expected path doubles as the signal that the "$HOME is not defined" error must be
      // present.
      if (want.empty()) {
        ASSERT_TRUE(got.err) << d.var << " " << c.name;
        EXPECT_EQ(got.err.message(), "$HOME is not defined");
      } else {
        EXPECT_FALSE(got.err) << d.var << " " << c.name;
      }
    }
  }
}

TEST(XdgDirs, WhatLivesWhereAndNothingIsCreated) {
  testing::TempHome home;
  testing::ScopedEnv data("XDG_DATA_HOME", home.Join("data"));
  EXPECT_EQ(RuntimeDir().value, home.Join("data/larkspindle/runtime"));
  EXPECT_EQ(LogsDir().value, home.Join(".local/state/larkspindle/logs"));
  EXPECT_EQ(DiagnosticsDir().value, home.Join(".local/state/larkspindle/diagnostics"));
  EXPECT_EQ(LegacyConfigDir().value, home.Join("Library/Application Support/LarkSpindle"));
  // A path equal to HOME followed by '/' is shortened. The next line shows that a sibling sharing
  // the prefix, like "<home>x/y", is not.
  EXPECT_EQ(HomeLabel(home.Join(".config/larkspindle")), "~/.config/larkspindle");
  EXPECT_EQ(HomeLabel(home.path() + "x/y"), home.path() + "x/y");
  // The directory count checks that none of these getters created anything under HOME.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 0);
  {
    // The relative XDG_STATE_HOME is ignored, so the logs path keeps its HOME default.
    testing::ScopedEnv state("XDG_STATE_HOME", "relative");
    EXPECT_EQ(LogsDir().value, home.Join(".local/state/larkspindle/logs"));
  }
  auto unset = testing::ScopedEnv::Unset("HOME");
  // An absolute XDG_DATA_HOME still resolves without HOME, while DiagnosticsDir falls back to HOME
  // and fails.
  EXPECT_EQ(RuntimeDir().value, home.Join("data/larkspindle/runtime"));
  EXPECT_EQ(DiagnosticsDir().err.message(), "$HOME is not defined");
}

TEST(BackendConfigPathTest, ForwardsToConfigResolvePath) {
  testing::TempHome home;
  auto unset = testing::ScopedEnv::Unset("LARKSPINDLE_CONFIG");
  // With LARKSPINDLE_CONFIG unset, the expected default is .larkspindle/config.json under HOME.
  // This is what config::ResolvePath is expected to give.
  EXPECT_EQ(BackendConfigPath(), home.path() + "/.larkspindle/config.json");
  {
    testing::ScopedEnv env("LARKSPINDLE_CONFIG", "/etc/ls/config.json");
    EXPECT_EQ(BackendConfigPath(), "/etc/ls/config.json");
  }
  {
    auto no_home = testing::ScopedEnv::Unset("HOME");
    // The ResolvePath failure is asserted first, so the "" below checks only BackendConfigPath's
    // handling of that failure.
    ASSERT_TRUE(config::ResolvePath("").err);
    EXPECT_EQ(BackendConfigPath(), "");
  }
}

}  // namespace
TEST(LayoutTest, TrimRepoPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"/x/repo/build/bin/larkspindle", "bin/larkspindle"},  // "/bin/" is tried before "/build/"
      {"/x/repo/bin/larkspindle", "bin/larkspindle"},
      {"/app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle", "bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle"},
      {"/a/bin/x/bundled/y", "bundled/y"},
      {"/x/build/larkspindle", "build/larkspindle"},
      {" /opt/larkspindle \n", "/opt/larkspindle"},
      {"bin/larkspindle", "bin/larkspindle"},  // no leading slash: no marker
  };
  // "/a/bin/x/bundled/y" gives "bundled/y" because "/bundled/" is tried before "/bin/", whatever
  // their positions. " /opt/larkspindle \n" has no marker and comes back trimmed.
  for (const auto& c : cases) EXPECT_EQ(TrimRepoPath(c.in), c.want) << c.in;
}

}  // namespace larkspindle::settings
