/*
 * Tests the helper search. The candidate order is checked first. Resolution fails while nothing
 * exists, skips a directory that carries the helper's name, and prefers the helper beside the
 * executable once one appears. It also finds nothing outside the checked roots, rejects a symbolic
 * link, and fails for a root that does not exist. Each case sets up files in a temporary directory
 * and resolves again, so every assertion reflects the files present at that point.
 */
#include "desktop-app/internal/widget/locator.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop-app/internal/settings/platform.h"
#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::widget {
namespace {

std::vector<std::string> Paths(const std::vector<settings::Candidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.path);
  return out;
}

TEST(HelperLocator, BesideTheExecutableThenTheShippedRootsInOrder) {
  testing::TempDir dir;
  const std::string exe = dir.Join("prefix/bin/larkspindle-desktop");
  dir.WriteFile("prefix/larkspindle-desktop.json", "{}");
  std::filesystem::create_directories(dir.Join("prefix/bin"));
  const auto roots = settings::Roots::OpenFor(dir.Join("prefix"), exe);
  // There are five candidates: one beside the executable, then two for each bundled root. The root
  // under bin comes before the one under prefix.
  EXPECT_EQ(Paths(HelperCandidates(*roots, LS_PLATFORM_TAG)),
            (std::vector<std::string>{dir.Join("prefix/bin/larkspindle-widget"),
                                      dir.Join("prefix/bin/bundled/widget/" LS_PLATFORM_TAG "/larkspindle-widget"),
                                      dir.Join("prefix/bin/bundled/larkspindle-widget"),
                                      dir.Join("prefix/bundled/widget/" LS_PLATFORM_TAG "/larkspindle-widget"),
                                      dir.Join("prefix/bundled/larkspindle-widget")}));

  // Nothing has been created yet, so every candidate fails.
  EXPECT_TRUE(ResolveHelper(HelperCandidates(*roots, LS_PLATFORM_TAG)).err == ErrHelperNotFound);
  // A directory by the helper's name is no helper.
  ASSERT_FALSE(base::MkdirAll(dir.Join("prefix/bundled/widget/" LS_PLATFORM_TAG "/larkspindle-widget"), 0755));
  const std::string flat = dir.WriteFile("prefix/bundled/larkspindle-widget", "", 0755);
  auto found = ResolveHelper(HelperCandidates(*roots, LS_PLATFORM_TAG));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value.path, flat);
  // The match comes back with its file held open, not just as a path.
  EXPECT_TRUE(found.value.file);
  // The installed program's own helper wins.
  const std::string beside = dir.WriteFile("prefix/bin/larkspindle-widget", "", 0755);
  // The helper beside the executable is listed first, so it is chosen over the bundled one.
  EXPECT_EQ(ResolveHelper(HelperCandidates(*roots, LS_PLATFORM_TAG)).value.path, beside);
}

TEST(HelperLocator, NothingOutsideTheRootsAndNoLinks) {
  testing::TempDir dir;
  dir.WriteFile("checkout/desktop-app/larkspindle-desktop.json", "{}");
  // A checkout's build output next to, not in, the application root.
  dir.WriteFile("checkout/build/bin/larkspindle-widget", "", 0755);
  const std::string target = dir.WriteFile("elsewhere/larkspindle-widget", "", 0755);
  std::filesystem::create_directories(dir.Join("checkout/desktop-app/bundled"));
  // The link sits at a valid candidate path inside the root, yet it is not accepted.
  std::filesystem::create_symlink(target, dir.Join("checkout/desktop-app/bundled/larkspindle-widget"));
  // The executable's path lies outside the application root, so its directory supplies no helper
  // either.
  const auto roots = settings::Roots::OpenFor(dir.Join("checkout/desktop-app"), dir.Join("other/x"));
  auto found = ResolveHelper(HelperCandidates(*roots, LS_PLATFORM_TAG));
  EXPECT_TRUE(found.err == ErrHelperNotFound);
  EXPECT_EQ(found.err.message(), "LarkSpindle 悬浮球辅助程序未找到");
  // For a root that was never created, the locator also reports the helper as not found.
  EXPECT_TRUE(DefaultLocator(dir.Join("root"))().err == ErrHelperNotFound);
}

}  // namespace
}  // namespace larkspindle::widget
