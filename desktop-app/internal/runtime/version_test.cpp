/*
 * Table tests for version parsing, comparison in both directions and the minimum-version gate,
 * including prefixes, suffixes and non-numeric input.
 */
#include "desktop-app/internal/runtime/version.h"

#include <gtest/gtest.h>

namespace larkspindle::runtime {
namespace {

// "V1.2" keeps its uppercase V, so its first piece reads 0.
TEST(VersionParts, Table) {
  const struct {
    const char* v;
    std::vector<uint64_t> want;
  } cases[] = {
      {"", {0}},
      {"  ", {0}},
      {"1.2.3", {1, 2, 3}},
      {" v1.2 ", {1, 2}},
      {"vv1", {0}},
      {"V1.2", {0, 2}},
      {"1.2.3-beta", {1, 2, 3}},
      {"1..2", {1, 0, 2}},
      {"dev", {0}},
      {"10.x7", {10, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionParts(c.v), c.want) << "'" << c.v << "'";
}

TEST(CompareVersion, Table) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.2.3-beta", "1.2.3", 0},
      {"V1.2", "0.2", 0},
      {"dev", "0.0.1", -1},
      {"dev", "0", 0},
      {"", "0.0.0", 0},
      {"0.2.0", "0.2.1", -1},
      {"2", "1.99.99", 1},
      {"1.2.3.1", "1.2.3", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Each pair is also checked reversed, which tests that swapping the arguments negates the
    // result.
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// The error message shows the trimmed minimum, not the text as passed.
TEST(EnsureDesktopVersion, Table) {
  const struct {
    const char* min;
    const char* current;
    const char* err;  // "" when none
  } cases[] = {
      {"", "0.1.0", ""},
      {"   ", "0.1.0", ""},
      {"0.3.0", "", ""},
      {"0.3.0", "0.3.0", ""},
      {"0.3.0", "0.4", ""},
      {" 0.3.0 ", "0.2.9", "当前 Desktop 版本过旧，需要至少 0.3.0 才能使用当前运行时资源"},
      {"0.0.1", "dev", "当前 Desktop 版本过旧，需要至少 0.0.1 才能使用当前运行时资源"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnsureDesktopVersion(c.min, c.current).message(), c.err) << c.min << " / " << c.current;
  }
}

}  // namespace
}  // namespace larkspindle::runtime
