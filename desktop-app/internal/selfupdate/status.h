#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/timeutil.h"

namespace larkspindle::selfupdate {

// The phases this program writes; the updater writes its own later ones.
inline constexpr const char* kPhaseDownloading = "downloading";
inline constexpr const char* kPhaseRestarting = "restarting";
inline constexpr const char* kPhaseFailed = "failed";
// A status is six short texts; the file is read only up to this size.
inline constexpr std::size_t kMaxStatusBytes = 64 * 1024;

// status.json of a desktop self-update: written by this program up to the
// hand-over and by the updater after it; read back after the relaunch.
struct Status {
  std::string phase;
  std::string message;
  std::string version;      // left out when empty
  std::string artifact;     // left out when empty
  std::string backup_path;  // left out when empty; only the updater fills it
  std::string updated_at;   // UTC, RFC 3339; always written

  bool operator==(const Status&) const = default;
};

constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Empty;
  using base::Field;
  return base::Record<R>("selfupdate.Status", Field("phase", &R::phase), Field("message", &R::message),
                         Field("version", &R::version, Empty::kOmit), Field("artifact", &R::artifact, Empty::kOmit),
                         Field("backupPath", &R::backup_path, Empty::kOmit), Field("updatedAt", &R::updated_at));
}

// A status stamped with the clock's current time in UTC.
Status NewStatus(std::string phase, std::string message, std::string version, std::string artifact,
                 std::string backup_path, const base::Clock& clock = *base::DefaultClock());

// The status file at path; a read or decode error comes with the empty record.
base::Result<Status> ReadStatus(const std::string& path);

// Replaces the status file atomically: parent directory created 0755, the
// file 0644, two-space indentation, no trailing newline. On failure the
// previous file stays and no temporary file is left.
base::Error WriteStatus(const std::string& path, const Status& status);

}  // namespace larkspindle::selfupdate
