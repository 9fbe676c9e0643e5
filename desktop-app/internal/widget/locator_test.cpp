#include "desktop-app/internal/widget/locator.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::widget {
namespace {

TEST(HelperLocator, BundleHelperWinsOverShippedCopies) {
  testing::TempDir dir;
  const std::string exe = dir.Join("LarkSpindle.app/Contents/MacOS/larkspindle-desktop");
  const std::string app_root = dir.Join("LarkSpindle.app/Contents/MacOS");
  const std::string bundle = dir.WriteFile(
      "LarkSpindle.app/Contents/Library/Helpers/LarkSpindle Widget.app/Contents/MacOS/larkspindle-widget", "", 0755);
  dir.WriteFile("LarkSpindle.app/Contents/Resources/bundled/larkspindle-widget", "", 0755);
  auto found = ResolveHelper(HelperCandidates(app_root, exe, "darwin-arm64"));
  ASSERT_TRUE(found.ok()) << found.err.message();
  EXPECT_EQ(found.value, bundle);
}

TEST(HelperLocator, ShippedResourcesInTheirOrderAndDirectoriesSkipped) {
  testing::TempDir dir;
  const std::string exe = dir.Join("app/larkspindle-desktop");
  // A directory by the helper's name is no helper.
  ASSERT_FALSE(base::MkdirAll(dir.Join("app/bundled/widget/darwin-arm64/larkspindle-widget"), 0755));
  const std::string flat = dir.WriteFile("app/bundled/larkspindle-widget", "", 0755);
  auto found = ResolveHelper(HelperCandidates(dir.Join("app"), exe, "darwin-arm64"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value, flat);
}

TEST(HelperLocator, CheckoutBuildBinIsTheLastResort) {
  testing::TempDir dir;
  dir.WriteFile("checkout/desktop-app/larkspindle-desktop.json", "{}");
  const std::string built = dir.WriteFile("checkout/build/bin/larkspindle-widget", "", 0755);
  const std::string app_root = dir.Join("checkout/desktop-app");
  const auto candidates = HelperCandidates(app_root, dir.Join("elsewhere/larkspindle-desktop"), "darwin-arm64");
  // Only the program's own folder (an install tree) comes after it.
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[candidates.size() - 2], built);
  EXPECT_EQ(candidates.back(), dir.Join("elsewhere/larkspindle-widget"));
  EXPECT_EQ(ResolveHelper(candidates).value, built);

  // The project's own widget build comes before it.
  const std::string project = dir.WriteFile("checkout/desktop-app/widget/build/bin/larkspindle-widget", "", 0755);
  EXPECT_EQ(ResolveHelper(candidates).value, project);
}

TEST(HelperLocator, AnInstallTreeHasTheHelperBesideTheProgram) {
  testing::TempDir dir;
  const std::string beside = dir.WriteFile("opt/larkspindle/bin/larkspindle-widget", "", 0755);
  auto found = ResolveHelper(HelperCandidates(dir.Join("opt/larkspindle/bin"),
                                              dir.Join("opt/larkspindle/bin/larkspindle-desktop"), "darwin-arm64"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value, beside);
}

TEST(HelperLocator, NothingFound) {
  testing::TempDir dir;
  auto found = ResolveHelper(HelperCandidates(dir.Join("root"), dir.Join("bin/x"), "darwin-arm64"));
  EXPECT_TRUE(found.err == ErrHelperNotFound);
  EXPECT_EQ(found.err.message(), "LarkSpindle 悬浮球辅助程序未找到");
  EXPECT_TRUE(DefaultLocator(dir.Join("root"))().err == ErrHelperNotFound);
}

}  // namespace
}  // namespace larkspindle::widget
