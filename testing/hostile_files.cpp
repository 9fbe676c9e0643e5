/*
 * Plants files of the kinds a reader of the program's own files must refuse, and reports a reader
 * that hangs. PlantHostileFile first clears the path and then builds the chosen kind. FailStuck
 * ends the process, because a thread blocked in a read cannot be taken back.
 */
#include "testing/hostile_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace larkspindle::testing {

namespace fs = std::filesystem;

void PlantHostileFile(const std::string& path, Hostile kind, std::size_t cap, std::string_view content) {
  std::error_code ec;
  // Clearing first keeps a leftover of another kind, such as a directory or a link, from making
  // the creation below fail; errors are ignored here.
  fs::remove_all(path, ec);
  fs::create_directories(fs::path(path).parent_path(), ec);
  switch (kind) {
    case Hostile::kFifo:
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Hostile::kLinkToDevZero:
      EXPECT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
      break;
    case Hostile::kDirectory:
      EXPECT_TRUE(fs::create_directory(path, ec)) << path << ": " << ec.message();
      break;
    case Hostile::kOversize: {
      ASSERT_LE(content.size(), cap) << path;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      // For example, 10 bytes of content with cap 64 get 55 blanks, for 65 bytes in all.
      out << content << std::string(cap + 1 - content.size(), ' ');
      out.close();
      EXPECT_TRUE(out) << path;
      EXPECT_EQ(fs::file_size(path, ec), cap + 1) << path;
      break;
    }
  }
}

mode_t FileTypeOf(const std::string& path) {
  struct stat st {};
  // lstat reports the link planted for kLinkToDevZero as S_IFLNK rather than the device it points
  // to.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

void FailStuck(std::string_view what, std::chrono::seconds limit) {
  std::fprintf(stderr, "FAILED: %.*s did not return within %lld s (blocked on the file, or reading without end)\n",
               static_cast<int>(what.size()), what.data(), static_cast<long long>(limit.count()));
  std::fflush(stderr);
  // _Exit ends the process at once, without exit handlers or static destructors, so nothing waits
  // on the detached thread that is still stuck.
  std::_Exit(1);
}

}  // namespace larkspindle::testing
