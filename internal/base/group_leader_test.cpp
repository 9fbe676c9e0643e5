#include "internal/base/group_leader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/base/process.h"
#include "testing/temp_dir.h"

namespace larkspindle::base {
namespace {

// The leader is taken only as an executable file of ours in a directory that
// passes the trust rule; anything else is no leader (the child then runs
// without one).
TEST(GroupLeader, IsFoundOnlyAsAnExecutableInATrustedDirectory) {
  struct Case {
    const char* name;
    int file_mode;  // 0: no file
    int dir_mode;
    bool found;
  } cases[] = {
      {"executable", 0755, 0700, true},
      {"not executable", 0644, 0700, false},
      {"missing", 0, 0700, false},
      {"in a directory others may write", 0755, 0777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    if (c.file_mode != 0) tmp.WriteFile(kGroupLeaderProgram, "#!/bin/sh\nexit 0\n", c.file_mode);
    ASSERT_EQ(::chmod(tmp.path().c_str(), c.dir_mode), 0);
    auto got = FindGroupLeader(tmp.path());
    ::chmod(tmp.path().c_str(), 0700);
    EXPECT_EQ(got.ok(), c.found) << got.err.message();
    if (c.found) {
      EXPECT_EQ(got.value.path, tmp.Join(kGroupLeaderProgram));
      ASSERT_TRUE(got.value.file && got.value.file->ok());
    } else {
      EXPECT_FALSE(got.value.file);
    }
  }
}

}  // namespace
}  // namespace larkspindle::base
