#include "desktop-app/internal/backend/locator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop-app/internal/settings/layout.h"
#include "testing/fake_exec.h"
#include "testing/planted_root.h"
#include "testing/temp_dir.h"

namespace larkspindle::backend {
namespace {

using testing::TempDir;

// A checkout: <tmp>/repo with the application root at <tmp>/repo/desktop-app.
class CheckoutTest : public ::testing::Test {
 protected:
  std::string Repo(const std::string& rel = "") const { return rel.empty() ? dir_.Join("repo") : dir_.Join("repo/" + rel); }
  std::string AppRoot() const { return Repo("desktop-app"); }
  std::string Place(const std::string& rel, int mode = 0755) const { return dir_.WriteFile("repo/" + rel, "#!/bin/sh\n", mode); }

  TempDir dir_;
};

TEST_F(CheckoutTest, CandidatesEndWithTheCheckoutsBinAndBuildBin) {
  const auto candidates = NewBinaryLocator(AppRoot()).Candidates();
  ASSERT_GE(candidates.size(), 3u);
  const auto& bin = candidates[candidates.size() - 2];
  const auto& build = candidates.back();
  EXPECT_EQ(bin.label, "bin/larkspindle");
  EXPECT_EQ(bin.path, Repo("bin/larkspindle"));
  EXPECT_EQ(build.label, "build/bin/larkspindle");
  EXPECT_EQ(build.path, Repo("build/bin/larkspindle"));
  // The application root's own bundled directory is among the bundled ones,
  // which all come first.
  bool found = false;
  for (size_t i = 0; i + 2 < candidates.size(); ++i) {
    if (candidates[i].path == AppRoot() + "/bundled/larkspindle/darwin-arm64/larkspindle") {
      found = true;
      EXPECT_EQ(candidates[i].label, "bundled/larkspindle/darwin-arm64");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(CheckoutTest, ResolvePicksTheFirstExistingFile) {
  const BinaryLocator locator = NewBinaryLocator(AppRoot());
  auto none = locator.Resolve();
  EXPECT_TRUE(base::Is(none.err, ErrBinaryNotFound));
  EXPECT_EQ(none.err.message(), "backend sidecar not found");

  // A directory in a candidate's place does not count.
  std::filesystem::create_directories(Repo("bin/larkspindle"));
  Place("build/bin/larkspindle");
  auto build = locator.Resolve();
  ASSERT_TRUE(build.ok()) << build.err.message();
  EXPECT_EQ(build.value, (ResolvedBinary{"build/bin/larkspindle", Repo("build/bin/larkspindle")}));

  // bin/ comes before build/bin/; permissions are not looked at.
  std::filesystem::remove_all(Repo("bin/larkspindle"));
  Place("bin/larkspindle", 0644);
  EXPECT_EQ(locator.Resolve().value.label, "bin/larkspindle");

  // A bundled copy comes before both.
  Place("desktop-app/bundled/larkspindle/darwin-arm64/larkspindle");
  auto bundled = locator.Resolve();
  EXPECT_EQ(bundled.value.label, "bundled/larkspindle/darwin-arm64");
  EXPECT_EQ(bundled.value.path, AppRoot() + "/bundled/larkspindle/darwin-arm64/larkspindle");
}

TEST_F(CheckoutTest, SymlinkedBuildOutputIsFound) {
  const std::string target = dir_.WriteFile("elsewhere/bin/larkspindle", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(Repo("build/bin"));
  std::filesystem::create_symlink(target, Repo("build/bin/larkspindle"));
  auto got = NewBinaryLocator(AppRoot()).Resolve();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.path, Repo("build/bin/larkspindle"));
}

// An application root planted where everyone can write (as in /tmp), above
// the working directory, is passed over: its bundled service is never a
// candidate, whatever else is found.
TEST(BinaryLocatorTest, AServicePlantedAboveTheWorkingDirectoryIsNeverACandidate) {
  testing::PlantedRoot planted;
  const std::string service = planted.Plant("larkspindle/darwin-arm64/larkspindle");
  planted.ExpectPassedOverBy(NewBinaryLocator(settings::AppRoot()), service);
}

TEST(BinaryLocatorTest, FriendlyErrorNamesWhereToPutTheService) {
  EXPECT_EQ(BinaryLocator::FriendlyError(),
            "未找到 LarkSpindle 本机服务组件。请把二进制放到 bundled/larkspindle/<platform>/，或在仓库根目录生成 bin/larkspindle。");
}

}  // namespace
}  // namespace larkspindle::backend
