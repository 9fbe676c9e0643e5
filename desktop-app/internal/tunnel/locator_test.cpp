/*
 * Tests BinaryLocator against a temporary home and application root, with PATH pointed at an empty
 * directory so that only files the tests place can be found. The tests check the candidate order,
 * that the downloaded copy wins over the bundled one, that a directory at a candidate path is
 * skipped, the search-path fallback and the not-found error and message.
 */
#include "desktop-app/internal/tunnel/locator.h"

#include <gtest/gtest.h>

#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/tunnel/store.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "testing/fake_exec.h"
#include "testing/temp_dir.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::tunnel {
namespace {

class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_bin_ = home_.Join(".local/share/larkspindle/runtime/cloudflared/" LS_PLATFORM_TAG "/cloudflared");
    bundled_bin_ = app_.Join("bundled/cloudflared/" LS_PLATFORM_TAG "/cloudflared");
  }
  void Place(const std::string& path) {
    ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
    testing::WriteScript(base::DirName(path), "cloudflared", "exit 0\n");
  }

  testing::TempHome home_;
  testing::TempDir app_;
  testing::TempDir empty_path_;
  // An empty PATH keeps a cloudflared installed on the machine from changing the not-found result.
  testing::ScopedEnv path_{"PATH", empty_path_.path()};
  std::string runtime_bin_;
  std::string bundled_bin_;
  // Declared after the temporary home and app root, so both exist when the locator opens its
  // roots.
  BinaryLocator locator_ = NewBinaryLocator(app_.path());
};

TEST_F(LocatorTest, CandidatesFollowTheResourceRoots) {
  auto candidates = locator_.Candidates();
  auto roots = settings::RuntimeResourceRoots(app_.path());
  ASSERT_EQ(candidates.size(), roots.size());
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), (ResolvedBinary{"runtime/cloudflared/" LS_PLATFORM_TAG, runtime_bin_}));
  EXPECT_EQ(candidates.back(), (ResolvedBinary{"bundled/cloudflared/" LS_PLATFORM_TAG, bundled_bin_}));
}

TEST_F(LocatorTest, ResolvePrefersTheDownloadedCopy) {
  Place(runtime_bin_);
  Place(bundled_bin_);
  auto r = locator_.Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (ResolvedBinary{"runtime/cloudflared/" LS_PLATFORM_TAG, runtime_bin_}));

  // A directory at a candidate path is passed over.
  ASSERT_FALSE(base::RemoveIfExists(runtime_bin_));
  // A directory in place of the runtime binary makes Resolve fall through to the bundled copy.
  ASSERT_FALSE(base::MkdirAll(runtime_bin_, 0755));
  r = locator_.Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (ResolvedBinary{"bundled/cloudflared/" LS_PLATFORM_TAG, bundled_bin_}));
}

TEST_F(LocatorTest, ResolveFallsBackToSearchPathThenFails) {
  auto none = locator_.Resolve();
  EXPECT_TRUE(base::Is(none.err, ErrBinaryNotFound));
  EXPECT_EQ(none.err.message(), "cloudflared binary not found");
  EXPECT_EQ(locator_.FriendlyError(),
            "未找到 cloudflared。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled/cloudflared/<platform>/ "
            "提供可执行文件，或在开发环境安装 cloudflared。");

  // Resolve reaches the search path only because no root holds a binary. The expected label is
  // kSystemPathLabel's text.
  testing::FakeBinDir bin;
  const std::string on_path = bin.Add("cloudflared", "exit 0\n");
  auto r = locator_.Resolve();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (ResolvedBinary{"system PATH", on_path}));
}

}  // namespace
}  // namespace larkspindle::tunnel
