#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop-app/internal/installer/apk_manifest.h"
#include "desktop-app/internal/installer/records.h"
#include "internal/base/error.h"

#include "desktop-app/internal/settings/roots.h"

namespace larkspindle::installer {

// Package ids of the watch app's builds.
inline constexpr const char* kReleasePackageId = "app.larkspindle.watchapp";
inline constexpr const char* kDebugPackageId = "app.larkspindle.watchapp.debug";
// Shown when no package can be found.
inline constexpr const char* kAPKNotFoundHint =
    "未找到可安装的手表 APK。请检查网络后稍等片刻让 Desktop 自动下载，或先在本地构建 watch-app，或在 bundled/watch-apk "
    "中提供 release APK。";

// One place a watch package may lie.
struct APKCandidate {
  std::string label;
  std::string path;
  bool debug = false;
  bool dev_fallback = false;
  // The downloaded copy: its version comes from the state file the runtime
  // manager wrote when it installed it.
  bool use_installed_state = false;
  // Where it lies below a checked directory (null when that directory is
  // missing or was refused: the candidate is then never taken).
  std::shared_ptr<const base::TrustedDir> base;
  std::string rel;

  bool operator==(const APKCandidate& o) const {
    return label == o.label && path == o.path && debug == o.debug && dev_fallback == o.dev_fallback &&
           use_installed_state == o.use_installed_state;
  }
};

// The label of a package the user chose.
inline constexpr const char* kChosenAPKLabel = "selected watch APK";

// Decides which watch package is offered: the one the user chose (while its
// file is there), the downloaded copy, a shipped copy, then a checkout's
// build outputs. Apart from the user's choice, which every copy of the
// locator shares, it keeps no state. The application root and the
// executable's directory are checked and held open when the locator is made
// (settings::Roots), and so is the checkout's root (the application root's
// parent), which counts only when it passes the same rule; every call looks
// below them afresh.
class APKLocator {
 public:
  explicit APKLocator(std::string app_root);

  std::vector<APKCandidate> Candidates() const;
  // The chosen package, else the first candidate that exists and is not a
  // directory, with its digest, version and package id; Available false and
  // the hint when none. Never fails.
  APKInfo Resolve() const;
  // The checkout's root: the application root's parent.
  std::string RepoRoot() const;

  // Offers the APK at path (absolute) before every candidate, once its
  // manifest names the watch app (release or debug build); its version comes
  // from that manifest. Otherwise the error says, in the user's words, why not.
  base::Result<APKManifest> Choose(const std::string& path) const;

 private:
  struct Chosen {
    std::string path;
    APKManifest manifest;
  };
  struct ChosenSlot {
    std::mutex mu;
    std::optional<Chosen> chosen;
  };

  std::string app_root_;
  std::shared_ptr<const settings::Roots> roots_;
  std::shared_ptr<const base::TrustedDir> repo_;
  std::shared_ptr<ChosenSlot> chosen_ = std::make_shared<ChosenSlot>();
};

APKLocator NewAPKLocator(std::string app_root);

// The build's listing of its outputs is a few hundred bytes per variant;
// output-metadata.json is read only up to this size.
inline constexpr std::size_t kMaxOutputMetadataBytes = 1024 * 1024;

// Version name (trimmed) and code from output-metadata.json beside the
// package: the first element whose outputFile is empty or the package's file
// name. Nothing usable gives "" and 0.
std::pair<std::string, int64_t> VersionFromAPKOutputMetadata(const std::string& apk_path);
// Version name and code of the watch package the runtime manager installed
// (watch-apk/metadata.json under the runtime directory); "" and 0 when the
// state file is missing or unreadable.
std::pair<std::string, int64_t> InstalledRuntimeWatchVersion();

}  // namespace larkspindle::installer
