#pragma once

// The records of the desktop self-update: what status.json says as the UI
// reads it, the progress records sent while an update is prepared, and the
// result of a preparation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace larkspindle::runtime {

struct DesktopUpdateStatus {
  std::string phase;
  std::string message;
  std::string version;      // left out when empty
  std::string artifact;     // left out when empty
  std::string backup_path;  // left out when empty
  std::string updated_at;   // left out when empty

  bool operator==(const DesktopUpdateStatus&) const = default;
};

struct DesktopUpdateProgress {
  std::string phase;
  std::string message;
  int percent = 0;               // always written
  int64_t downloaded_bytes = 0;  // left out when 0
  int64_t total_bytes = 0;       // left out when 0

  bool operator==(const DesktopUpdateProgress&) const = default;
};

struct DesktopUpdateInstallResult {
  std::string phase;
  std::string message;
  std::string version;   // left out when empty
  std::string artifact;  // left out when empty

  bool operator==(const DesktopUpdateInstallResult&) const = default;
};

constexpr auto JsonFields(const DesktopUpdateStatus*) {
  using R = DesktopUpdateStatus;
  using base::Empty;
  using base::Field;
  return base::Record<R>("runtime.DesktopUpdateStatus", Field("phase", &R::phase), Field("message", &R::message),
                         Field("version", &R::version, Empty::kOmit),
                         Field("artifact", &R::artifact, Empty::kOmit),
                         Field("backupPath", &R::backup_path, Empty::kOmit),
                         Field("updatedAt", &R::updated_at, Empty::kOmit));
}
constexpr auto JsonFields(const DesktopUpdateProgress*) {
  using R = DesktopUpdateProgress;
  using base::Empty;
  using base::Field;
  return base::Record<R>("runtime.DesktopUpdateProgress", Field("phase", &R::phase), Field("message", &R::message),
                         Field("percent", &R::percent), Field("downloadedBytes", &R::downloaded_bytes, Empty::kOmit),
                         Field("totalBytes", &R::total_bytes, Empty::kOmit));
}
constexpr auto JsonFields(const DesktopUpdateInstallResult*) {
  using R = DesktopUpdateInstallResult;
  using base::Empty;
  using base::Field;
  return base::Record<R>("runtime.DesktopUpdateInstallResult", Field("phase", &R::phase),
                         Field("message", &R::message), Field("version", &R::version, Empty::kOmit),
                         Field("artifact", &R::artifact, Empty::kOmit));
}

// Receives every progress record, on the task that prepares the update.
using DesktopUpdateProgressFunc = std::function<void(const DesktopUpdateProgress&)>;

// The update zip is read and reported in pieces of at most this size.
inline constexpr std::size_t kDesktopUpdatePieceBytes = 128 * 1024;
// The updater program: beside the desktop program in an install tree, else
// in these directories (then the platform's) under each shipped resource root.
inline constexpr const char* kUpdaterProgramName = "larkspindle-updater";
inline constexpr const char* kUpdaterDirName = "updater";
// A second preparation while one runs is refused with this.
inline constexpr const char* kDesktopUpdateBusyMessage = "Desktop 更新正在进行中";

// The new install tree inside an unpacked update: the first directory holding
// bin/larkspindle-desktop of a depth-first walk (the unpacked directory
// itself first) with each directory's entries in lexical order. Symbolic
// links are not followed.
base::Result<std::string> FindStagedDesktopRoot(const std::string& staging_dir);

}  // namespace larkspindle::runtime
