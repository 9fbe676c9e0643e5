/*
 * Stores the Launched confirmation as indented JSON and reads it back, using the same size cap as
 * status files.
 */
#include "desktop-app/internal/selfupdate/launch.h"

#include "desktop-app/internal/selfupdate/status.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace larkspindle::selfupdate {

base::Error WriteLaunched(const std::string& path, const Launched& launched) {
  base::JsonEncodeOptions encode;
  encode.indent = 2;
  base::AtomicWriteOptions write;
  // Owner-only permissions on the confirmation file.
  write.mode = 0600;
  return base::WriteFileAtomic(path, base::EncodeJson(base::ToJson(launched), encode), write);
}

base::Result<Launched> ReadLaunched(const std::string& path) {
  // Input is capped at kMaxStatusBytes, and a read failure is returned as is.
  auto data = base::ReadRegularFile(path, kMaxStatusBytes);
  if (!data.ok()) return data.err;
  auto parsed = base::ParseJson(data.value);
  if (!parsed.ok()) return parsed.err;
  Launched l;
  // A decode error returns that error, and the partly filled record is dropped.
  if (base::Error err = base::FromJson(parsed.value, l)) return err;
  return l;
}

}  // namespace larkspindle::selfupdate
