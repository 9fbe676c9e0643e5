#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop-app/internal/adb/records.h"
#include "internal/base/error.h"

namespace larkspindle::adb {

// The hint shown when no adb executable can be found.
inline constexpr const char* kNotFoundHint =
    "未找到 ADB。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled 中提供 platform-tools，或安装 Android SDK。";
// The platform directory of the platform tools this program uses.
inline constexpr const char* kPlatformDir = "darwin-arm64";

// Finds the adb executable of the Android platform tools: the downloaded
// copy, the shipped copies, the SDK the environment names, the SDK's default
// place, then PATH. Nothing is cached: every call looks afresh, so an adb
// unpacked later is found by the next call.
class BinaryLocator {
 public:
  // use_path tells, at each lookup, whether adb on PATH may be used; always
  // when empty.
  explicit BinaryLocator(std::string app_root, std::function<bool()> use_path = {})
      : app_root_(std::move(app_root)), use_path_(std::move(use_path)) {}

  // In order: <root>/platform-tools/darwin-arm64/adb for each runtime
  // resource root, $ANDROID_HOME/platform-tools/adb,
  // $ANDROID_SDK_ROOT/platform-tools/adb, ~/Library/Android/sdk/platform-tools/adb.
  // A candidate whose variable (or HOME) is unset or blank has an empty path.
  std::vector<ResolvedBinary> Candidates() const;
  // The first candidate that exists and is not a directory, else adb on
  // PATH ("system PATH") when use_path allows it, else "adb not found".
  base::Result<ResolvedBinary> Resolve() const;
  std::string FriendlyError() const { return kNotFoundHint; }

  const std::string& app_root() const { return app_root_; }

 private:
  std::string app_root_;
  std::function<bool()> use_path_;
};

BinaryLocator NewBinaryLocator(std::string app_root, std::function<bool()> use_path = {});

}  // namespace larkspindle::adb
