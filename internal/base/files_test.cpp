/*
 * Exercises the file helpers in a real temporary directory from TempDir. It covers whole and
 * bounded reads, MkdirAll and WriteFile under set umasks, and WriteFileAtomic's modes, cleanup and
 * behaviour under concurrent writers watched by a reader. It also covers the stale temporary
 * sweep, the path predicates and the removal helpers. Error texts are compared literally, so the
 * tests also pin down FromErrno's formatting.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_checks.h"
#include "testing/temp_dir.h"

namespace larkspindle::base {
namespace {

using larkspindle::testing::DirEntries;
using larkspindle::testing::ModeOf;
using larkspindle::testing::TempDir;

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores. The mask is process-wide, so
  // it applies to every thread while the object lives.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReadFileTest, ReadsWholeFileIncludingNulBytes) {
  TempDir dir;
  std::string data(200000, 'x');
  // A NUL in the middle and a size of 200000, larger than ReadToEnd's 64 KiB buffer, check that
  // reading is byte-exact across several reads.
  data[5] = '\0';
  data.back() = '\n';
  const std::string path = dir.WriteFile("big.bin", data);
  auto r = ReadFile(path);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, data);

  auto empty = ReadFile(dir.WriteFile("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");
}

TEST(ReadFileTest, ReadRegularFileRefusesWhatIsNoFileOrTooLargeWithoutReadingOn) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string exact = dir.WriteFile("exact", std::string(64, 'x'));
  // 64 bytes is exactly the limit and passes. 65 bytes is one over and fails from the fstat size
  // alone.
  const std::string over = dir.WriteFile("over", std::string(65, 'x'));
  struct Case {
    std::string path;
    std::string want_error;  // "" when the read succeeds
  } cases[] = {
      {exact, ""},
      {over, "read " + over + ": larger than 64 bytes"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {dir.path(), "read " + dir.path() + ": not a regular file"},
      {dir.Join("missing"), "open " + dir.Join("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(c.path, 64);
    EXPECT_EQ(r.err.message(), c.want_error) << c.path;
    if (c.want_error.empty()) {
      EXPECT_EQ(r.value, std::string(64, 'x'));
    }
  }
  // A missing file still matches ErrNotExist through its ENOENT.
  EXPECT_TRUE(Is(ReadRegularFile(dir.Join("missing"), 64).err, ErrNotExist));
}

TEST(ReadFileTest, ErrorsFollowGoTexts) {
  TempDir dir;
  const std::string missing = dir.Join("missing.txt");
  auto r = ReadFile(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(r.err, ErrNotExist));
  EXPECT_EQ(r.err.sys_errno(), ENOENT);

  const std::string file = dir.WriteFile("f", "x");
  // ENOTDIR does not match ErrNotExist, even though nothing exists at that path.
  auto under_file = ReadFile(file + "/child");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.err.message(), "open " + file + "/child: not a directory");
  EXPECT_FALSE(Is(under_file.err, ErrNotExist));

  // A directory opens read-only without error. EISDIR comes from read, so the op in the text is
  // "read", not "open".
  auto a_dir = ReadFile(dir.path());
  ASSERT_FALSE(a_dir.ok());
  EXPECT_EQ(a_dir.err.message(), "read " + dir.path() + ": is a directory");
}

TEST(MkdirAllTest, CreatesParentsWithModeAndKeepsExistingModes) {
  // With umask 022, a requested 0755 stays 0755 and a requested 0777 becomes 0755.
  ScopedUmask mask(022);
  TempDir dir;
  const std::string existing = dir.Join("keep");
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);

  const std::string deep = existing + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0755));
  EXPECT_TRUE(IsDir(deep));
  EXPECT_EQ(ModeOf(existing), 0700u);
  EXPECT_EQ(ModeOf(existing + "/a"), 0755u);
  EXPECT_EQ(ModeOf(deep), 0755u);

  // The mode is subject to the umask, like mkdir(2) and Go's MkdirAll.
  ASSERT_FALSE(MkdirAll(dir.Join("masked"), 0777));
  EXPECT_EQ(ModeOf(dir.Join("masked")), 0755u);

  // Existing path (with a trailing slash too) is success and changes nothing.
  ASSERT_FALSE(MkdirAll(existing + "/", 0777));
  EXPECT_EQ(ModeOf(existing), 0700u);
}

TEST(MkdirAllTest, RegularFileComponentFailsWithNotDir) {
  TempDir dir;
  const std::string file = dir.WriteFile("plain", "data");

  Error err = MkdirAll(file, 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(err.sys_errno(), ENOTDIR);

  // The recursion goes up to the first component that exists. stat of file succeeds but it is no
  // directory, so the error names file and not the deep path.
  err = MkdirAll(file + "/x/y", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), ENOTDIR);
  EXPECT_EQ(err.message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(ReadFile(file).value, "data");
}

TEST(WriteFileAtomicTest, ReplacesContentWithExactModeRegardlessOfUmask) {
  // umask 077 would strip group and other bits, but fchmod ignores the umask, so even 0755 comes
  // out exact.
  ScopedUmask mask(077);
  TempDir dir;
  const std::string path = dir.Join("settings.json");

  struct Case {
    std::string data;
    mode_t mode;
  };
  const Case cases[] = {{"first", 0644}, {"second, longer content\n", 0600}, {"", 0640}, {"x", 0755}};
  for (const auto& c : cases) {
    AtomicWriteOptions opts;
    opts.mode = c.mode;
    Error err = WriteFileAtomic(path, c.data, opts);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ReadFile(path).value, c.data);
    EXPECT_EQ(ModeOf(path), c.mode) << std::oct << c.mode;
    // Only the target remains each round, so every temporary file was renamed away.
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

TEST(WriteFileAtomicTest, DefaultModeIs0600AndCreateDirMakesParents) {
  // Umask 0 lets ModeOf show dir_mode unchanged on the created parents.
  ScopedUmask mask(0);
  TempDir dir;
  const std::string path = dir.Join("a/b/token");

  // Without create_dir a missing parent is an error and nothing is created.
  Error err = WriteFileAtomic(path, "x");
  ASSERT_TRUE(err);
  // The O_EXCL open inside the missing a/b fails with ENOENT. That is not EEXIST, so no other name
  // is tried.
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_FALSE(PathExists(dir.Join("a")));

  AtomicWriteOptions opts;
  opts.create_dir = true;
  opts.dir_mode = 0700;
  ASSERT_FALSE(WriteFileAtomic(path, "secret", opts));
  EXPECT_EQ(ReadFile(path).value, "secret");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0700u);
}

TEST(WriteFileAtomicTest, RelativePathWritesIntoWorkingDirectory) {
  TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  // The working directory is process-wide. It is restored before any assertion, so a failing check
  // cannot leave it changed.
  std::filesystem::current_path(dir.path());
  Error err = WriteFileAtomic("rel.txt", "relative");
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(dir.Join("rel.txt")).value, "relative");
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"rel.txt"});
}

TEST(WriteFileAtomicTest, FailuresLeaveNoTemporaryAndKeepPreviousFile) {
  TempDir dir;
  // Parent is a regular file: the temporary file cannot even be created.
  const std::string blocker = dir.WriteFile("blocker", "keep");
  // The temporary file's open under a regular file fails with ENOTDIR.
  Error err = WriteFileAtomic(blocker + "/out.json", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), ENOTDIR);
  AtomicWriteOptions mk;
  mk.create_dir = true;
  // With create_dir, MkdirAll fails first, and the error comes from blocker itself.
  err = WriteFileAtomic(blocker + "/sub/out.json", "data", mk);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), ENOTDIR);
  EXPECT_EQ(ReadFile(blocker).value, "keep");

  // Target is a non-empty directory: the temporary file is written, then
  // rename fails and the temporary file must be cleaned up.
  const std::string target = dir.Join("target");
  dir.WriteFile("target/inner", "inside");
  // The temporary file is written and synced, then rename onto the non-empty directory fails, and
  // the message starts with "rename ".
  err = WriteFileAtomic(target, "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  EXPECT_TRUE(IsDir(target));
  EXPECT_EQ(ReadFile(target + "/inner").value, "inside");

  // Exactly these two entries remain, so no temporary file was left by either failure.
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"blocker", "target"}));
}

TEST(WriteFileAtomicTest, ConcurrentWritersNeverLeavePartialFile) {
  TempDir dir;
  const std::string path = dir.Join("shared.json");
  constexpr int kThreads = 32;
  constexpr int kRounds = 8;
  // Every writer's content is distinct, large enough that a reader could see
  // it half-written, and made of one repeated header so a mix is detectable.
  auto content = [](int t, int r) {
    std::string head = "writer " + std::to_string(t) + " round " + std::to_string(r) + "\n";
    std::string body;
    while (body.size() < 64 * 1024) body += head;
    return body;
  };
  ASSERT_FALSE(WriteFileAtomic(path, content(0, 0)));

  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  std::atomic<bool> done{false};
  // Path exists from the first write on, and rename only swaps it, so a failed read also counts as
  // bad.
  std::thread reader([&] {
    while (!done.load()) {
      auto r = ReadFile(path);
      if (!r.ok()) {
        ++bad_reads;
        continue;
      }
      const std::size_t nl = r.value.find('\n');
      // Every complete content is at least 64 KiB, so anything shorter is partial.
      if (nl == std::string::npos || r.value.size() < 64 * 1024) {
        ++bad_reads;
        continue;
      }
      const std::string head = r.value.substr(0, nl + 1);
      for (std::size_t off = 0; off + head.size() <= r.value.size(); off += head.size()) {
        if (r.value.compare(off, head.size(), head) != 0) {
          ++bad_reads;
          break;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each writer keeps its own number. There are 32 × 8 = 256
    // replacements in all, each with mode 0640.
    writers.emplace_back([&, t] {
      AtomicWriteOptions opts;
      opts.mode = 0640;
      for (int r = 0; r < kRounds; ++r) {
        if (WriteFileAtomic(path, content(t, r), opts)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto final = ReadFile(path);
  ASSERT_TRUE(final.ok());
  bool matches_some_last_round = false;
  // The final content must equal one whole content(t, r), whichever writer renamed last.
  for (int t = 0; t < kThreads && !matches_some_last_round; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      if (final.value == content(t, r)) {
        matches_some_last_round = true;
        break;
      }
    }
  }
  EXPECT_TRUE(matches_some_last_round);
  EXPECT_EQ(ModeOf(path), 0640u);
  // After 256 writes no temporary file remains beside the target.
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(StaleTempFilesTest, EveryTemporaryFormOfATargetIsRecognisedAndNothingElse) {
  struct Case {
    const char* entry;
    bool temp;
  };
  const Case cases[] = {
      {".config.json.tmp-0123abcd", true},     // this writer's form
      {"config.json.tmp", true},                // fixed forms of earlier writers
      {".config.json.tmp", true},
      {"config.json.20260102030405.tmp", true},
      {"config.json", false},                   // the file itself
      {".config.json.tmp-", false},             // no suffix
      {"config.json.2026010203040.tmp", false},  // 13 digits
      {"config.json.2026010203040x.tmp", false},
      {"xconfig.json.tmp", false},              // another file's
      {".other.json.tmp-01", false},
      {"config.json.bak", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTempFileOf(c.entry, "config.json"), c.temp) << c.entry;
  // An empty target matches nothing, not even ".tmp".
  EXPECT_FALSE(IsTempFileOf(".tmp", ""));
}

TEST(StaleTempFilesTest, OnlyTemporaryFilesOfEarlierProcessesAreRemoved) {
  TempDir dir;
  using larkspindle::testing::WriteStaleFile;
  // Left by killed writes of an earlier process.
  WriteStaleFile(dir.Join(".a.json.tmp-1f2e"), "old secret");
  WriteStaleFile(dir.Join("a.json.tmp"), "x");
  WriteStaleFile(dir.Join("b.txt.20260102030405.tmp"), "x");
  // Kept: the targets, another file's temporary, a write in progress now and
  // a directory that happens to carry the name.
  WriteStaleFile(dir.Join("a.json"), "{}");
  WriteStaleFile(dir.Join(".c.json.tmp-1"), "x");
  // This file is written now, after the process started, so the default cut-off keeps it.
  ASSERT_FALSE(WriteFile(dir.Join(".b.txt.tmp-fresh"), "in progress", 0600));
  // A directory with a matching name is passed over because the sweep asks for non-directories.
  ASSERT_FALSE(MkdirAll(dir.Join(".a.json.tmp-dir"), 0700));

  // Only a.json and b.txt are targets, so .c.json.tmp-1 belongs to neither and stays.
  ASSERT_FALSE(RemoveStaleTempFiles(dir.path(), {"a.json", "b.txt"}));
  EXPECT_EQ(DirEntries(dir.path()),
            (std::vector<std::string>{".a.json.tmp-dir", ".b.txt.tmp-fresh", ".c.json.tmp-1", "a.json"}));

  // A later cut-off sweeps the fresh one too; a missing directory is no error.
  ASSERT_FALSE(RemoveStaleTempFiles(dir.path(), {"b.txt"}, std::chrono::system_clock::now() + std::chrono::seconds(5)));
  EXPECT_FALSE(PathExists(dir.Join(".b.txt.tmp-fresh")));
  EXPECT_FALSE(RemoveStaleTempFiles(dir.Join("missing"), {"a.json"}));
  // ProcessStartTime is read once from the coarse clock and never lies after now.
  EXPECT_LE(ProcessStartTime(), std::chrono::system_clock::now());
}

TEST(WriteFileTest, WritesInPlaceTruncatingAndKeepsExistingMode) {
  ScopedUmask mask(022);
  TempDir dir;
  const std::string path = dir.Join("plain.txt");
  // 0666 under umask 022 gives 0644 when the file is created.
  ASSERT_FALSE(WriteFile(path, "a long first content", 0666));
  EXPECT_EQ(ModeOf(path), 0644u);  // new file: mode before the umask
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // O_TRUNC shortens the old content, and the mode argument has no effect on an existing file.
  ASSERT_FALSE(WriteFile(path, "short", 0666));
  EXPECT_EQ(ReadFile(path).value, "short");
  EXPECT_EQ(ModeOf(path), 0600u);  // existing file keeps its mode

  // open fails with ENOTDIR, and the text names the full path as given.
  Error err = WriteFile(dir.WriteFile("f", "") + "/x", "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir.Join("f") + "/x: not a directory");
}

TEST(WriteAllFdTest, WritesEverythingAndNamesThePathOnFailure) {
  TempDir dir;
  // More than a pipe holds at once, drained by a reader: short writes are
  // carried on until all of it is through.
  int fds[2];
  // 1 MiB is more than a pipe holds, so the writes block and come out short until the reader
  // drains the pipe.
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  // The byte pattern repeats every 251 bytes, which does not divide 4096, so a lost or repeated
  // 4096-byte block changes the result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  // The reader sees end of file only after fds[1] is closed, which happens once WriteAllFd has
  // returned.
  EXPECT_FALSE(WriteAllFd(fds[1], data, "pipe"));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);

  // A descriptor open for reading only cannot be written.
  const std::string path = dir.WriteFile("ro.txt", "x");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // write on a read-only descriptor fails with EBADF, and nothing is added to the file.
  Error err = WriteAllFd(fd, "more", path);
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write " + path + ": bad file descriptor");
  EXPECT_EQ(ReadFile(path).value, "x");
}

TEST(PathPredicatesTest, TellFilesDirectoriesAndLinksApart) {
  TempDir dir;
  const std::string file = dir.WriteFile("file", "x");
  const std::string sub = dir.Join("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string link_to_dir = dir.Join("link-dir");
  const std::string link_to_file = dir.Join("link-file");
  const std::string dangling = dir.Join("dangling");
  ASSERT_EQ(::symlink(sub.c_str(), link_to_dir.c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), link_to_file.c_str()), 0);
  // stat follows links, so a dangling link counts as missing for all three predicates.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dangling.c_str()), 0);

  struct Case {
    std::string path;
    bool exists, is_dir, file_not_dir;
  };
  // /dev/null is a character device, which FileExistsNotDir accepts. A path below a regular file
  // fails stat with ENOTDIR.
  const Case cases[] = {
      {file, true, false, true},          {sub, true, true, false},
      {link_to_dir, true, true, false},   {link_to_file, true, false, true},
      {dangling, false, false, false},    {dir.Join("missing"), false, false, false},
      {"/dev/null", true, false, true},   {file + "/below", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathExists(c.path), c.exists) << c.path;
    EXPECT_EQ(IsDir(c.path), c.is_dir) << c.path;
    EXPECT_EQ(FileExistsNotDir(c.path), c.file_not_dir) << c.path;
  }
}

TEST(RemoveTest, RemoveIfExistsHandlesFilesEmptyDirsAndMissing) {
  TempDir dir;
  const std::string file = dir.WriteFile("f", "x");
  ASSERT_FALSE(RemoveIfExists(file));
  EXPECT_FALSE(PathExists(file));
  // The second unlink gets ENOENT, which counts as success.
  EXPECT_FALSE(RemoveIfExists(file));  // already gone: fine

  const std::string empty_dir = dir.Join("empty");
  ASSERT_EQ(::mkdir(empty_dir.c_str(), 0755), 0);
  // unlink refuses the directory and rmdir then removes it.
  ASSERT_FALSE(RemoveIfExists(empty_dir));
  EXPECT_FALSE(PathExists(empty_dir));

  dir.WriteFile("full/inner", "x");
  // rmdir's ENOTEMPTY replaces the unlink error in the message, and the contents stay.
  Error err = RemoveIfExists(dir.Join("full"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "remove " + dir.Join("full") + ": directory not empty");
  EXPECT_TRUE(PathExists(dir.Join("full/inner")));
}

TEST(RemoveTest, RemoveAllRemovesTreesButNotLinkTargets) {
  TempDir dir;
  TempDir outside;
  const std::string kept = outside.WriteFile("keep/me", "precious");
  dir.WriteFile("tree/a/b/c.txt", "x");
  dir.WriteFile("tree/d.txt", "y");
  // The link inside the tree points outside it; remove_all deletes the link, not what it points
  // to.
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), dir.Join("tree/a/link").c_str()), 0);

  ASSERT_FALSE(RemoveAll(dir.Join("tree")));
  EXPECT_FALSE(PathExists(dir.Join("tree")));
  EXPECT_EQ(ReadFile(kept).value, "precious");

  EXPECT_FALSE(RemoveAll(dir.Join("tree")));  // missing: fine
  // An empty path returns success without touching anything.
  EXPECT_FALSE(RemoveAll(""));
  const std::string single = dir.WriteFile("single", "x");
  ASSERT_FALSE(RemoveAll(single));
  EXPECT_FALSE(PathExists(single));
}

}  // namespace
}  // namespace larkspindle::base
