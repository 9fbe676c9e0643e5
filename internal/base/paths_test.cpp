/*
 * Table tests for the path helpers, checked against Go's path/filepath results, plus an AbsPath
 * test that moves the process into a temporary directory. The RelPath table marks inputs that have
 * no relative answer as "err".
 */
#include "internal/base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace larkspindle::base {
namespace {

TEST(PathsTest, CleanLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The cases cover repeated separators and "." removal. They also cover ".." that pops an
  // element, ".." that cannot pop and is kept in a relative path or dropped at the root, and names
  // such as "..." that only look like dot elements.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"..", ".."},
      {"./..", ".."},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // Clean is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << c.want;
  }
}

TEST(PathsTest, JoinDirBaseExt) {
  EXPECT_EQ(JoinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(JoinPath({"a", "", "c"}), "a/c");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  EXPECT_EQ(JoinPath({"a/", "/b"}), "a/b");
  EXPECT_EQ(JoinPath({"/root", "../etc"}), "/etc");
  EXPECT_EQ(JoinPath(std::vector<std::string>{"x", "y/", "z"}), "x/y/z");
  EXPECT_EQ(JoinPath(std::vector<std::string>{}), "");

  struct Case {
    std::string in, dir, base, ext;
  };
  // Extension returns the last element from its last dot on, so "." and "dot." both give "." and
  // ".hidden" gives itself.
  const Case cases[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"/a", "/", "a", ""},
      {"a/b", "a", "b", ""},
      {"a/b/", "a/b", "b", ""},
      {"/a/b.tar.gz", "/a", "b.tar.gz", ".gz"},
      {"x.dir/file", "x.dir", "file", ""},
      {".hidden", ".", ".hidden", ".hidden"},
      {"a//b//c.txt", "a/b", "c.txt", ".txt"},
      {"dot.", ".", "dot.", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(Extension(c.in), c.ext) << c.in;
  }
}

TEST(PathsTest, AbsPath) {
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x"));
  EXPECT_FALSE(IsAbsPath(""));
  EXPECT_EQ(AbsPath("/a/../b/"), "/b");

  testing::TempDir dir;
  char old[4096];
  // The old directory is saved for the restore at the end. The temporary one is read back with
  // getcwd, since that spelling, not dir.path(), is what AbsPath joins to.
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char real[4096];
  ASSERT_NE(getcwd(real, sizeof real), nullptr);
  const std::string wd = real;
  EXPECT_EQ(AbsPath("sub/./f"), wd + "/sub/f");
  // An empty path joins to the working directory itself, and ".." must match the parent that
  // DirName computes.
  EXPECT_EQ(AbsPath(""), wd);
  EXPECT_EQ(AbsPath(".."), DirName(wd));
  ASSERT_EQ(chdir(old), 0);
}

TEST(PathsTest, RelLikeGo) {
  struct Case {
    std::string base, targ, want;  // want "err" when it cannot be made relative
  };
  // A trailing "." or "/" vanishes on cleaning, and "cd" and "cde" are different elements despite
  // the shared prefix. Leading ".." elements are passed only where both paths have them.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/../../a/b", "/a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/", "/", "."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      // Cannot be made relative.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    // got starts as "unset" so that a failure message shows whether RelPath wrote to out even when
    // it returned false.
    std::string got = "unset";
    const bool ok = RelPath(c.base, c.targ, &got);
    if (c.want == "err") {
      EXPECT_FALSE(ok) << c.base << " -> " << c.targ << " gave " << got;
    } else {
      EXPECT_TRUE(ok) << c.base << " -> " << c.targ;
      EXPECT_EQ(got, c.want) << c.base << " -> " << c.targ;
    }
  }
}

}  // namespace
}  // namespace larkspindle::base
