/*
 * Helpers for looking at and preparing files in tests. They record a gtest failure and return an
 * empty value instead of throwing, so the test goes on.
 */
#include "testing/file_checks.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/files.h"

namespace larkspindle::testing {

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r.ok()) << path << ": " << r.err.message();
  return r.ok() ? r.value : std::string();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type.
  return st.st_mode & 07777;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form ends the walk at the first error, keeping the names already gathered.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  EXPECT_FALSE(ec) << "list " << dir << ": " << ec.message();
  std::sort(names.begin(), names.end());
  return names;
}

void WriteStaleFile(const std::string& path, const std::string& content) {
  // ASSERT in a void helper returns from the helper only; the calling test carries on after the
  // recorded failure.
  ASSERT_FALSE(base::WriteFile(path, content, 0600)) << path;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Access and modification times are both set 3600 seconds back, whole seconds only.
  const struct timespec times[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

}  // namespace larkspindle::testing
