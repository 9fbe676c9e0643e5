#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::base {

// Reads a whole file, however large and whatever it is (a FIFO blocks): for
// tests and tools. The program reads its files through ReadRegularFile. A
// missing file gives an error for which Is(err, ErrNotExist) holds; texts
// follow Go ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// Reads a whole file that must be a regular file of at most max_bytes: a
// device, a FIFO or a directory fails at once ("read <path>: not a regular
// file") and so does a larger file ("read <path>: larger than N bytes"),
// without reading on. A missing file fails as ReadFile does.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

// Creates path and any missing parents with mode (before the umask); existing
// directories keep their mode. A path whose component is a regular file fails
// with ENOTDIR ("mkdir <path>: not a directory").
Error MkdirAll(const std::string& path, mode_t mode);

struct AtomicWriteOptions {
  mode_t mode = 0600;             // final mode of the file, set with chmod (not masked)
  bool create_dir = false;        // MkdirAll(dir, dir_mode) first
  mode_t dir_mode = 0755;
};

// Replaces path atomically: a temporary file with a unique name in the same
// directory, opened O_EXCL, written, fsync'ed, chmod'ed to options.mode, then
// renamed onto path. On every failure the temporary file is removed and the
// previous file stays untouched.
Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// The wall-clock time a timespec holds (a file time, a clock reading).
std::chrono::system_clock::time_point TimePointOf(const struct timespec& ts);

// The kernel's coarse wall clock, which file times never fall behind.
std::chrono::system_clock::time_point CoarseNow();

// When this process started (by CoarseNow); taken before main runs.
std::chrono::system_clock::time_point ProcessStartTime();

// True when the file name entry is a temporary file of a replacement of the
// file named target: WriteFileAtomic's ".<target>.tmp-<suffix>", and the
// fixed forms "<target>.tmp", ".<target>.tmp" and "<target>.<14 digits>.tmp".
bool IsTempFileOf(std::string_view entry, std::string_view target);

// Removes from dir every temporary file (IsTempFileOf) of the named targets
// that was last modified before older_than; by default before this process
// started, so only writes that died with an earlier process are swept and a
// write in progress here or in a younger process is left alone. Directories
// are passed over; a missing dir is no error. Returns the first failure after
// trying every entry.
Error RemoveStaleTempFiles(const std::string& dir, std::initializer_list<std::string_view> targets,
                           std::chrono::system_clock::time_point older_than = ProcessStartTime());

// The general sweep behind RemoveStaleTempFiles: removes from dir every entry
// whose name `matches` and that was last modified before older_than. Only
// regular files and other non-directories are taken, unless `directories`,
// when only directories are, each with everything in it.
Error RemoveStaleEntries(const std::string& dir, const std::function<bool(std::string_view)>& matches,
                         bool directories, std::chrono::system_clock::time_point older_than = ProcessStartTime());

// Writes all of data to the open descriptor fd, retrying short writes and
// EINTR; a failure reads "write <path>: <reason>".
Error WriteAllFd(int fd, std::string_view data, const std::string& path);

// Writes in place (O_CREAT|O_TRUNC, mode for a new file, before the umask).
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates path exclusively with mode 0600 and data, synced; an existing path
// gives an error that Is ErrExist. A partly written file is removed.
Error WriteNewFile(const std::string& path, std::string_view data);

// Copies the regular file at path (at most max_bytes) to a new file named
// stem, or stem-2, stem-3, ... when that is taken (a backup never replaces
// another); returns the copy's path.
Result<std::string> CopyToNewFile(const std::string& path, const std::string& stem, std::size_t max_bytes);

// True when path exists (following links) and is a regular file or anything
// that is not a directory.
bool FileExistsNotDir(const std::string& path);
bool IsDir(const std::string& path);
bool PathExists(const std::string& path);

// Removes a file or an empty directory; a missing path is not an error.
Error RemoveIfExists(const std::string& path);
// Removes path and everything below it; a missing path is not an error.
Error RemoveAll(const std::string& path);

}  // namespace larkspindle::base
