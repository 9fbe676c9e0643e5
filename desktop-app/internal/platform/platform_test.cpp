/*
 * Tests the platform helpers by putting fake scripts from FakeBinDir in place of the real programs
 * and reading back the arguments they recorded. It covers SystemOpener's detached start and
 * missing-program error. It covers the zenity choosers' argument lists and how exit statuses map
 * to answers. It covers how XdgFolderOpener waits, reports failures and hands over paths.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop-app/internal/platform/directory_chooser.h"
#include "desktop-app/internal/platform/folder_opener.h"
#include "desktop-app/internal/platform/opener.h"
#include "testing/fake_exec.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::platform {
namespace {

// A file that does not exist yet reads as an empty string, which the WaitUntil polls below rely
// on.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SystemOpener, StartsTheDesktopOpenerWithTheTarget) {
  testing::FakeBinDir bin;
  testing::TempDir out;
  const std::string record = out.Join("args");
  // The script writes to a temporary file and renames it, so the reader never sees a half-written
  // record.
  bin.Add(SystemOpener::ProgramName(), "printf '%s\\n' \"$@\" > " + record + ".tmp && mv " + record + ".tmp " + record);
  SystemOpener opener;
  // Open returns once the program has started, so the record is awaited rather than read at once.
  ASSERT_FALSE(opener.Open("http://127.0.0.1:17870/?launch=abc"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !ReadAll(record).empty(); }));
  EXPECT_EQ(ReadAll(record), "http://127.0.0.1:17870/?launch=abc\n");
}

TEST(SystemOpener, MissingProgramIsAnError) {
  testing::TempDir empty;
  // With PATH set to an empty directory, the lookup fails and its message names the program.
  testing::ScopedEnv path("PATH", empty.path());
  SystemOpener opener;
  const base::Error err = opener.Open("/tmp");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(SystemOpener::ProgramName()), std::string::npos) << err.message();
}

struct ZenityCase {
  const char* name;
  const char* script;
  std::string want_path;
  std::string want_error;  // substring; empty: no error
};

TEST(ZenityDirectoryChooser, AnswersOfTheDialog) {
  // These cases pin down the mapping. A trailing CR LF is stripped from the path. Exit 1 is a
  // cancel with an empty path and no error. Any other status is an error that carries stderr when
  // there is some.
  const ZenityCase cases[] = {
      {"chosen", "echo /home/me/repo", "/home/me/repo", ""},
      {"chosen path with spaces", "printf '/a b/c\\r\\n'", "/a b/c", ""},
      {"cancelled", "exit 1", "", ""},
      {"failed with a reason", "echo 'cannot open display' >&2; exit 5", "", "zenity: exit status 5: cannot open display"},
      {"failed silently", "exit 3", "", "zenity: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBinDir bin;
    bin.Add("zenity", c.script);
    ZenityDirectoryChooser chooser;
    auto got = chooser.ChooseDirectory({"选择开发仓库目录", "/start", true});
    if (c.want_error.empty()) {
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value, c.want_path);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.message().find(c.want_error), std::string::npos) << got.err.message();
    }
  }
}

TEST(ZenityDirectoryChooser, PassesTitleAndStartingDirectory) {
  testing::FakeBinDir bin;
  testing::TempDir out;
  const std::string record = out.Join("args");
  bin.Add("zenity", "printf '%s\\n' \"$@\" > " + record + "; echo /x");
  ZenityDirectoryChooser chooser;
  ASSERT_FALSE(chooser.ChooseDirectory({"选择开发仓库目录", "/start/dir", true}).err);
  // The starting directory gets a trailing slash in --filename, and the title comes before it.
  EXPECT_EQ(ReadAll(record), "--file-selection\n--directory\n--title=选择开发仓库目录\n--filename=/start/dir/\n");

  // An empty title and start directory drop both options, leaving only the two fixed flags.
  ASSERT_FALSE(chooser.ChooseDirectory({"", "", false}).err);
  EXPECT_EQ(ReadAll(record), "--file-selection\n--directory\n");
}

TEST(ZenityFileChooser, PassesFiltersAndAnswersAsTheDirectoryChooser) {
  testing::FakeBinDir bin;
  testing::TempDir out;
  const std::string record = out.Join("args");
  bin.Add("zenity", "printf '%s\\n' \"$@\" > " + record + "; echo '/home/me/下载/watch.apk'");
  ZenityFileChooser chooser;
  // Each filter becomes one --file-filter argument of the form "name | patterns", placed before
  // the title.
  auto got = chooser.ChooseFile({"选择手表 APK 文件", "/home/me", {{"APK 文件", {"*.apk"}}, {"所有文件", {"*"}}}});
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value, "/home/me/下载/watch.apk");
  EXPECT_EQ(ReadAll(record),
            "--file-selection\n--file-filter=APK 文件 | *.apk\n--file-filter=所有文件 | *\n--title=选择手表 APK 文件\n"
            "--filename=/home/me/\n");
  // Adding zenity again replaces the script. Exit 1 still means a cancel: an empty path and no
  // error.
  bin.Add("zenity", "exit 1");
  got = chooser.ChooseFile({"t", "", {}});
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, "");

  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path());
  // Without zenity, the file chooser gives its own message, which differs from the directory
  // chooser's.
  EXPECT_EQ(chooser.ChooseFile({"t", "", {}}).err.message(), "无法打开文件选择窗口：未找到 zenity");
}

TEST(ZenityDirectoryChooser, MissingZenityGivesTheMessage) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path());
  ZenityDirectoryChooser chooser;
  auto got = chooser.ChooseDirectory({"t", "", false});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "无法打开目录选择窗口：未找到 zenity，请手动填写目录路径");
  EXPECT_EQ(got.value, "");
}


struct FolderOpenerCase {
  const char* name;
  std::string script;  // body of the fake xdg-open; empty: none on PATH
  bool want_error;
};

TEST(XdgFolderOpener, WaitsForTheOpenerAndReportsItsFailure) {
  testing::TempDir out;
  const std::string record = out.Join("args");
  const std::string save = "printf '%s\\n' \"$@\" > " + record + "; ";
  // The killed case is an error like a non-zero exit. The sleeping case outlasts the 300 ms given
  // below and must still count as success.
  const FolderOpenerCase cases[] = {
      {"opened", save + "exit 0", false},
      {"failed", save + "exit 1", true},
      {"killed", save + "kill -9 $$", true},
      {"still running: a handler in the foreground", save + "exec sleep 3", false},
      {"absent", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record.c_str());
    testing::FakeBinDir bin;  // never the system's xdg-open
    if (!c.script.empty()) bin.Add("xdg-open", c.script);
    XdgFolderOpener opener(std::chrono::milliseconds(300));
    const base::Error err = opener.Open("/srv/My Folder");
    EXPECT_EQ(static_cast<bool>(err), c.want_error) << err.message();
    // The absent case has no script, so it writes no record.
    if (!c.script.empty()) {
      EXPECT_EQ(ReadAll(record), "/srv/My Folder\n");
    }
  }
}

TEST(XdgFolderOpener, HandsOverOnlyAbsolutePaths) {
  testing::FakeBinDir bin;
  testing::TempDir out;
  const std::string record = out.Join("args");
  // Appends with >>, so all four calls land in one record.
  bin.Add("xdg-open", "printf '%s\\n' \"$@\" >> " + record);
  testing::TempDir cwd;
  std::string dir;
  {
    testing::ScopedChdir in(cwd.path());
    ASSERT_TRUE(in.ok());
    char buf[4096];
    // getcwd gives the directory as the opener resolves it, which can differ from the temp path
    // when that path contains symlinks.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    dir = buf;
    XdgFolderOpener opener;
    // Each of these could otherwise be read as an option, an end-of-options marker, a URL or an
    // unnormalized path.
    for (const char* path : {"-x", "--", "https:/host/x", "a/../b"}) EXPECT_FALSE(opener.Open(path)) << path;
  }
  // Each input is prefixed with the working directory. For example, -x becomes <cwd>/-x, and
  // a/../b collapses to <cwd>/b.
  EXPECT_EQ(ReadAll(record), dir + "/-x\n" + dir + "/--\n" + dir + "/https:/host/x\n" + dir + "/b\n");
}

}  // namespace
}  // namespace larkspindle::platform
