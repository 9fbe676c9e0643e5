/*
 * Tests the file helpers against real files in a scratch directory. Digest matching is checked for
 * letter case, surrounding whitespace, truncated, blank and all-zero expectations, an empty file
 * and a missing file. Copying is checked over a longer existing destination, into a new file, and
 * through a path that crosses a regular file. Atomic writes are checked for creating parent
 * directories, replacing content and mode, leaving no extra entry, and leaving a directory in the
 * target's place untouched. ReadAll and ModeOf read back what the assertions compare.
 */
#include "desktop-app/internal/runtime/fileutil.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::runtime {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not a
// failure, so the following content comparison fails instead.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits, so a regular
  // 0644 file compares equal to 0644u; a failed stat has already recorded a failure and yields 0.
  return st.st_mode & 07777;
}

TEST(FileMatchesSHA256, Table) {
  testing::TempDir tmp;
  // SHA-256 of "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string path = tmp.WriteFile("f", "abc");
  const struct {
    std::string expected;
    bool want;
  } cases[] = {
      {abc, true},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {"  " + abc + "\n", true},
      {abc.substr(0, 63), false},
      {"", false},
      {"   ", false},
      {std::string(64, '0'), false},
  };
  // Every case must return without an error; a digest that does not match is a false value, never
  // an error.
  for (const auto& c : cases) {
    base::Result<bool> got = FileMatchesSHA256(path, c.expected);
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value, c.want) << "'" << c.expected << "'";
  }
  // An empty file has a digest too, and an empty expectation still fails.
  const std::string empty = tmp.WriteFile("empty", "");
  EXPECT_TRUE(FileMatchesSHA256(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855").value);
  EXPECT_FALSE(FileMatchesSHA256(empty, "").value);

  // A missing file gives false together with an error that base::Is recognises as ErrNotExist.
  base::Result<bool> missing = FileMatchesSHA256(tmp.Join("missing"), abc);
  EXPECT_FALSE(missing.value);
  EXPECT_TRUE(base::Is(missing.err, base::ErrNotExist)) << missing.err.message();
}

TEST(CopyFile, CopiesAndSetsMode) {
  testing::TempDir tmp;
  // The size is just over 300 KiB and not a round figure, and the bytes follow i*7 wrapped to a
  // char, so a chunk that is lost, repeated or misordered changes the content.
  std::string big(300 * 1024 + 3, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string src = tmp.WriteFile("src", big, 0600);
  const std::string dst = tmp.WriteFile("dst", std::string(500 * 1024, 'o'), 0600);  // longer: truncated
  // The mode 0755 differs from dst's 0600, which shows that CopyFile resets the mode of an
  // existing file rather than keeping it.
  ASSERT_FALSE(CopyFile(src, dst, 0755));
  EXPECT_TRUE(ReadAll(dst) == big);
  EXPECT_EQ(ModeOf(dst), 0755u);
  // A destination that did not exist gets the requested mode as well.
  ASSERT_FALSE(CopyFile(src, tmp.Join("new"), 0644));
  EXPECT_EQ(ModeOf(tmp.Join("new")), 0644u);
}

TEST(CopyFile, Failures) {
  testing::TempDir tmp;
  const std::string src = tmp.WriteFile("src", "data");
  // A missing source fails with ErrNotExist before any destination is created.
  base::Error err = CopyFile(tmp.Join("missing"), tmp.Join("dst"), 0644);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
  EXPECT_FALSE(fs::exists(tmp.Join("dst")));
  tmp.WriteFile("file", "x");
  // Using a regular file as a directory component fails; only the ENOTDIR wording is required in
  // the message.
  err = CopyFile(src, tmp.Join("file/dst"), 0644);
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
}

TEST(WriteFileAtomically, CreatesDirectoriesAndReplaces) {
  testing::TempDir tmp;
  // The umask is fixed at 022 so that the 0755 expected for the created parents does not depend on
  // the environment's umask; the old value is restored at the end.
  const mode_t old = ::umask(022);
  const std::string path = tmp.Join("a/b/current.json");
  ASSERT_FALSE(WriteFileAtomically(path, "first", 0644));
  EXPECT_EQ(ReadAll(path), "first");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0755u);
  // The second write narrows the mode to 0600, and the file that replaces the old one must carry
  // it.
  ASSERT_FALSE(WriteFileAtomically(path, "second", 0600));
  EXPECT_EQ(ReadAll(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Nothing but the file itself is left in the directory.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp.Join("a/b"))) {
    EXPECT_EQ(e.path().filename(), "current.json");
    ++n;
  }
  EXPECT_EQ(n, 1u);
  ::umask(old);
}

TEST(WriteFileAtomically, FailsBelowARegularFileAndKeepsTheOldFile) {
  testing::TempDir tmp;
  tmp.WriteFile("blocker", "x");
  // Creating the parents fails because blocker is a regular file, so a non-empty error is
  // expected.
  EXPECT_TRUE(WriteFileAtomically(tmp.Join("blocker/sub/f"), "data", 0644));
  // A directory in the file's place: the rename fails and the old entry stays.
  fs::create_directories(tmp.Join("dir/target/inner"));
  EXPECT_TRUE(WriteFileAtomically(tmp.Join("dir/target"), "data", 0644));
  EXPECT_TRUE(fs::is_directory(tmp.Join("dir/target/inner")));
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.Join("dir"))) ++n;
  EXPECT_EQ(n, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace larkspindle::runtime
