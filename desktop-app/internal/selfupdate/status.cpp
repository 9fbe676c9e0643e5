/*
 * Builds, reads and writes the self-update status record: NewStatus stamps the time, WriteStatus
 * encodes it as indented JSON and replaces the file atomically, and ReadStatus decodes it back,
 * returning an empty record beside any error.
 */
#include "desktop-app/internal/selfupdate/status.h"

#include <utility>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace larkspindle::selfupdate {

Status NewStatus(std::string phase, std::string message, std::string version, std::string artifact,
                 std::string backup_path, const base::Clock& clock) {
  Status s;
  s.phase = std::move(phase);
  s.message = std::move(message);
  s.version = std::move(version);
  s.artifact = std::move(artifact);
  s.backup_path = std::move(backup_path);
  // The clock is passed in so tests get a fixed instant; an offset on that instant is written as
  // UTC.
  s.updated_at = base::FormatRFC3339UTC(clock.Now());
  return s;
}

base::Result<Status> ReadStatus(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxStatusBytes);
  // The read is capped at kMaxStatusBytes, and every failure below returns a fresh Status{}, never
  // a partly decoded record.
  if (!data.ok()) return {Status{}, data.err};
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return {Status{}, parsed.err};
  Status s;
  if (base::Error err = base::FromJson(parsed.value, s)) return {Status{}, err};
  return s;
}

base::Error WriteStatus(const std::string& path, const Status& status) {
  base::JsonEncodeOptions encode;
  encode.indent = 2;
  encode.trailing_newline = false;
  base::AtomicWriteOptions write;
  write.mode = 0644;
  write.create_dir = true;
  write.dir_mode = 0755;
  return base::WriteFileAtomic(path, base::EncodeJson(base::ToJson(status), encode), write);
}

}  // namespace larkspindle::selfupdate
