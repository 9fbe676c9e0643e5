// scripts/install --user and its --uninstall, against a HOME of their own and
// the build the tests run from.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_dir.h"

namespace larkspindle::desktop {
namespace {

using namespace std::chrono_literals;

// Every file and link below dir, relative to it; folders end with "/".
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

class InstallScript : public ::testing::Test {
 public:
  InstallScript() : tools_({"cmake", "tac"}) {
    // What the user had before: a program and a menu entry of their own.
    home_.WriteFile(".local/bin/other-tool", "#!/bin/sh\n", 0755);
    home_.WriteFile(".local/share/applications/other.desktop", "[Desktop Entry]\n");
  }

  base::RunResult Script(std::vector<std::string> args) const {
    base::ProcessOptions opts;
    opts.argv = {tools_.path() + "/bash", std::string(LS_SOURCE_DIR) + "/scripts/install"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = {{"HOME", home_.path()}, {"PATH", tools_.path()}, {"LS_BUILD_DIR", testing::BuildDir()}};
    return base::Run(std::move(opts), 120s);
  }

  testing::TempDir home_;
  testing::ToolDir tools_;
};

TEST_F(InstallScript, InstallsForOneUserAndRemovesExactlyWhatItWrote) {
  const std::set<std::string> before = Listing(home_.path());
  const base::RunResult install = Script({"--user", "--no-build"});
  ASSERT_EQ(install.exit_code, 0) << install.combined;

  // The tree, as its own list names it, plus the list of what was written,
  // the links to the programs and the desktop files.
  const std::string tree = home_.Join(".local/opt/larkspindle");
  std::set<std::string> want = before;
  for (const char* dir : {".local/opt/", ".local/opt/larkspindle/", ".local/share/icons/", ".local/share/icons/hicolor/",
                          ".local/share/metainfo/"}) {
    want.insert(dir);
  }
  want.insert(".local/opt/larkspindle-install.txt");
  std::vector<std::string> share;
  for (const std::string& rel : base::Split(base::TrimSpace(testing::ReadAll(tree + "/lib/larkspindle/tree-files.txt")), "\n")) {
    for (std::string d = base::DirName(rel); d != "."; d = base::DirName(d)) want.insert(".local/opt/larkspindle/" + d + "/");
    want.insert(".local/opt/larkspindle/" + rel);
    if (base::HasPrefix(rel, "share/")) {
      share.push_back(rel.substr(6));
      for (std::string d = base::DirName(rel); d != "share"; d = base::DirName(d)) want.insert(".local/" + d + "/");
      want.insert(".local/" + rel);
    }
  }
  want.insert(".local/bin/larkspindle-desktop");
  want.insert(".local/bin/larkspindle");
  EXPECT_EQ(Listing(home_.path()), want);
  EXPECT_EQ(share.size(), 12u) << "desktop entry, 10 icons, metainfo";

  // The menu entry starts the tree's program by its full path; the other
  // desktop files and the programs are links into the tree.
  const std::string entry = testing::ReadAll(home_.Join(".local/share/applications/larkspindle-desktop.desktop"));
  EXPECT_NE(entry.find("\nExec=" + tree + "/bin/larkspindle-desktop\n"), std::string::npos) << entry;
  EXPECT_EQ(std::filesystem::read_symlink(home_.Join(".local/share/metainfo/app.larkspindle.desktop.metainfo.xml")),
            tree + "/share/metainfo/app.larkspindle.desktop.metainfo.xml");
  base::ProcessOptions version;
  version.argv = {home_.Join(".local/bin/larkspindle-desktop"), "--version"};
  const base::RunResult ran = base::Run(std::move(version), 30s);
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_TRUE(base::HasPrefix(ran.stdout_text, "larkspindle-desktop ")) << ran.stdout_text;

  // Installing again replaces the install and writes the same files.
  const base::RunResult again = Script({"--user", "--no-build"});
  ASSERT_EQ(again.exit_code, 0) << again.combined;
  EXPECT_EQ(Listing(home_.path()), want);

  // The uninstall leaves what was there before, and nothing else.
  const base::RunResult uninstall = Script({"--user", "--uninstall"});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.combined;
  EXPECT_EQ(Listing(home_.path()), before);
  // Once more: nothing to do.
  EXPECT_EQ(Script({"--user", "--uninstall"}).exit_code, 0);
}

TEST_F(InstallScript, AnotherProgramsFileIsNeverOverwritten) {
  home_.WriteFile(".local/bin/larkspindle", "#!/bin/sh\necho mine\n", 0755);
  const std::set<std::string> before = Listing(home_.path());
  const base::RunResult install = Script({"--user", "--no-build"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_NE(install.stderr_text.find("not ours, left alone: " + home_.Join(".local/bin/larkspindle")), std::string::npos)
      << install.combined;
  EXPECT_EQ(Listing(home_.path()), before);
  EXPECT_EQ(testing::ReadAll(home_.Join(".local/bin/larkspindle")), "#!/bin/sh\necho mine\n");

  EXPECT_EQ(Script({"--system"}).exit_code, 2);
}

}  // namespace
}  // namespace larkspindle::desktop
