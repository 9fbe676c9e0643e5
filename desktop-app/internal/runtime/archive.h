#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::runtime {

// Paths inside archives are "/"-separated and cleaned lexically.

// The archive's top directory to drop, taken from a binRelativePath: its first
// element when the cleaned path has more than one, else empty
// ("platform-tools/adb" -> "platform-tools", "cloudflared" -> "").
std::string ArchiveStripPrefix(std::string_view bin_relative_path);

// The cleaned path without a leading "<prefix>/"; with an empty prefix, or a
// path that does not begin with it, just the cleaned path.
std::string StripArchiveRoot(std::string_view path, std::string_view prefix);

struct ArchiveEntryPath {
  std::string rel;  // relative to the destination; empty when skip
  bool skip = true;
};

// The filter every unpacked entry passes: absolute names, names that climb out
// with "..", the top directory itself and entries outside it are skipped.
ArchiveEntryPath FilterArchiveEntry(std::string_view name, std::string_view prefix);

// What an archive may unpack to, so that a small archive cannot fill the
// disk (a "zip bomb"): at most max_bytes in all, and no entry larger than
// kRatioCheckFrom unpacking to max_ratio bytes or more for each byte it
// takes in the archive (real files compress a few times over; a bomb a
// thousand times). A refused archive ends the
// unpacking with an error; the caller removes what was written.
inline constexpr uint64_t kUnpackFloorBytes = 256ull << 20;
inline constexpr uint64_t kUnpackSizeMultiple = 10;
inline constexpr uint64_t kMaxUnpackRatio = 200;
inline constexpr uint64_t kRatioCheckFrom = 8ull << 20;
struct UnpackLimits {
  uint64_t max_bytes = kUnpackFloorBytes;
  uint64_t max_ratio = kMaxUnpackRatio;
};
// The limits for an archive of stated_size bytes (as its manifest names
// it): kUnpackSizeMultiple times that size, and never less than the floor.
UnpackLimits UnpackLimitsFor(int64_t stated_size);

// Unpacks a zip archive, read through its central directory so the stored
// permission bits are seen. Directories get 0755; every other entry (a
// symbolic link included) becomes a regular file created 0666 before the
// umask, raised to 0755 when the entry has an execute bit.
base::Error ExtractZip(const std::string& archive_path, const std::string& dest, std::string_view prefix,
                       const UnpackLimits& limits = {});

// The content of the zip entry named exactly name (an APK's
// "AndroidManifest.xml"), read through the central directory. Fails when the
// file is no zip, when no entry has that name, and when the entry holds more
// than max_bytes.
base::Result<std::string> ReadZipEntry(const std::string& archive_path, std::string_view name, size_t max_bytes);

// Unpacks a gzip-compressed tar archive. Directories get 0755, regular files
// 0755 when the entry has an execute bit, else 0644; links, devices and pipes
// are passed over.
base::Error ExtractTGZ(const std::string& archive_path, const std::string& dest, std::string_view prefix,
                       const UnpackLimits& limits = {});

// Neither unpacker ever writes outside dest: besides the name filter, every
// path below dest is walked without following symbolic links, and an existing
// file is replaced rather than written through.

}  // namespace larkspindle::runtime
