#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/adb/records.h"
#include "desktop-app/internal/settings/roots.h"
#include "desktop-app/internal/settings/platform.h"
#include "internal/base/error.h"

namespace larkspindle::adb {

// The hint shown when no adb executable can be found.
inline constexpr const char* kNotFoundHint =
    "未找到 ADB。请检查网络后稍等片刻让 Desktop 自动下载，或在 bundled 中提供 platform-tools，或安装 Android SDK。";
// The platform directory of the platform tools this program uses.
inline constexpr std::string_view kPlatformDir = settings::kPlatformTag;

// Finds the adb executable of the Android platform tools: the downloaded
// copy, the shipped copies, the SDK the environment names, the SDK's default
// place, then PATH. The application root and the executable's directory are
// checked and opened once, when the locator is made (settings::Roots); the
// runtime directory is checked at each call, so an adb unpacked later is
// found by the next call. An adb found in a root is returned open and is run
// from that descriptor. The SDK the user's environment names and PATH are
// the user's own choice, taken as they are.
class BinaryLocator {
 public:
  // use_path tells, at each lookup, whether adb on PATH may be used; always
  // when empty.
  explicit BinaryLocator(std::string app_root, std::function<bool()> use_path = {})
      : app_root_(std::move(app_root)), roots_(settings::Roots::Open(app_root_)), use_path_(std::move(use_path)) {}

  // In order: <root>/platform-tools/<platform>/adb for each runtime
  // resource root, $ANDROID_HOME/platform-tools/adb,
  // $ANDROID_SDK_ROOT/platform-tools/adb, ~/Android/Sdk/platform-tools/adb
  // (Android Studio's default on Linux). A candidate whose variable (or
  // HOME) is unset or blank has an empty path.
  std::vector<ResolvedBinary> Candidates() const;
  // The first candidate that exists and is not a directory, else adb on
  // PATH ("system PATH") when use_path allows it, else "adb not found".
  base::Result<ResolvedBinary> Resolve() const;
  std::string FriendlyError() const { return kNotFoundHint; }

  const std::string& app_root() const { return app_root_; }

 private:
  std::string app_root_;
  std::shared_ptr<const settings::Roots> roots_;
  std::function<bool()> use_path_;
};

BinaryLocator NewBinaryLocator(std::string app_root, std::function<bool()> use_path = {});

}  // namespace larkspindle::adb
