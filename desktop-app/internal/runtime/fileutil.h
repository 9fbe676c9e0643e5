#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::runtime {

// Streams the file through SHA-256 and compares the lowercase hex digest
// with the trimmed expected digest, ignoring letter case. An empty expected
// digest never matches. A file that cannot be opened or read gives false and
// the error.
base::Result<bool> FileMatchesSHA256(const std::string& path, std::string_view expected);

// Copies src to dst (created or truncated, 0666 before the umask), then sets
// dst's mode to mode. A partly written dst is left for the caller to remove.
base::Error CopyFile(const std::string& src, const std::string& dst, mode_t mode);

// Replaces path with data atomically (parents created 0755); the file ends
// with mode. Goes through the shared atomic writer: a uniquely named
// temporary file beside path, removed on every failure.
base::Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

}  // namespace larkspindle::runtime
