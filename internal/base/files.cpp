/*
 * Wraps POSIX file calls in helpers that return Error, for reading, creating and replacing files
 * and for sweeping leftovers. Reads open through OpenRetry and hand the descriptor to ReadToEnd,
 * which closes it on every path. Writes go through WriteAll. WriteFileAtomic combines an O_EXCL
 * temporary file, named by TempNameFor, with fsync, fchmod and rename. IsTempFileOf recognises
 * those temporary names, and RemoveStaleEntries deletes matches modified before ProcessStartTime.
 * That time is fixed during static initialisation, so writes made by the running process are
 * spared.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/paths.h"

namespace larkspindle::base {

namespace {

// Writes all of data to fd, retrying short writes and EINTR; returns 0 or errno.
int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked. The loop moves p by n and asks again for the rest: for
  // example, 100 bytes taken as 60 and then 40.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is retried with the same pointer and length.
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Repeats open only while a signal interrupts it. Any other failure returns -1 with errno left for
// the caller to report.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd and keeps errno from the close, which can report delayed write errors.
int CloseFd(int fd) { return ::close(fd) == 0 ? 0 : errno; }

// Example: base "a.json" gives ".a.json.tmp-" followed by the hex text of 8 random bytes. This is
// the first form IsTempFileOf accepts.
std::string TempNameFor(const std::string& base) {
  auto rnd = RandomBytes(8);
  std::string suffix;
  if (rnd.ok()) {
    suffix = HexEncode(rnd.value);
  } else {
    // RAND_bytes failing is exceptional; O_EXCL still guarantees uniqueness,
    // a collision only costs a retry.
    static std::atomic<unsigned long> counter{0};
    // The counter is static and atomic, so concurrent writers in this process get distinct
    // suffixes even without randomness. The pid keeps processes apart.
    suffix = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  }
  return "." + base + ".tmp-" + suffix;
}

// An empty view counts as digits. IsTempFileOf only passes exactly 14 characters.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string TooLarge(const std::string& path, std::size_t limit) {
  return "read " + path + ": larger than " + std::to_string(limit) + " bytes";
}

// Reads fd to its end and closes it. With a limit, more than limit bytes is an
// error (the file may have grown since it was measured).
Result<std::string> ReadToEnd(int fd, const std::string& path, std::size_t reserve,
                              std::optional<std::size_t> limit) {
  std::string out;
  // reserve is only a hint. Reading runs until read returns 0, so a file that grew or shrank since
  // fstat is still read as it now is.
  out.reserve(reserve);
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Error::FromErrno(code, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The check after each append stops reading soon after the limit is passed. For example, with
    // limit 64, a file that grew to 65 bytes fails on the first chunk.
    if (limit && out.size() > *limit) {
      ::close(fd);
      return Error::New(TooLarge(path, *limit));
    }
  }
  ::close(fd);
  return out;
}

// Taken during static initialisation, before main and before any write of
// this process.
const std::chrono::system_clock::time_point kTouchProcessStart = ProcessStartTime();

}  // namespace

// Seconds and nanoseconds are summed first, then cast to the clock's duration, which truncates if
// that is coarser.
std::chrono::system_clock::time_point TimePointOf(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::chrono::system_clock::time_point CoarseNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return TimePointOf(ts);
}

// The function-local static is set once, on the first call. kTouchProcessStart makes that first
// call during static initialisation, so every later call returns the same instant.
std::chrono::system_clock::time_point ProcessStartTime() {
  // Read from the coarse clock: a file this process writes is never older
  // than its start. Where the file system stamps finer times, a file written
  // in the last tick before the start can look as new as the start; it is
  // left to a later start.
  static const std::chrono::system_clock::time_point start = CoarseNow();
  return start;
}

bool IsTempFileOf(std::string_view entry, std::string_view target) {
  // Without this check, the entry ".tmp" would equal name + ".tmp" for an empty name.
  if (target.empty()) return false;
  const std::string name(target);
  const std::string ours = "." + name + ".tmp-";
  // At least one character must follow the prefix, so ".config.json.tmp-" alone is rejected.
  if (entry.size() > ours.size() && entry.substr(0, ours.size()) == ours) return true;
  if (entry == name + ".tmp" || entry == "." + name + ".tmp") return true;
  // "<target>.<YYYYMMDDHHMMSS>.tmp"
  const std::string head = name + ".";
  constexpr std::string_view kTail = ".tmp";
  // Example: target "config.json" makes head 12 characters long, so only a 30-character entry (12
  // + 14 + 4) is checked further.
  if (entry.size() == head.size() + 14 + kTail.size() && entry.substr(0, head.size()) == head &&
      entry.substr(entry.size() - kTail.size()) == kTail) {
    return IsDigits(entry.substr(head.size(), 14));
  }
  return false;
}

Error RemoveStaleTempFiles(const std::string& dir, std::initializer_list<std::string_view> targets,
                           std::chrono::system_clock::time_point older_than) {
  // The list's views are copied into a vector that the lambda captures by reference.
  // RemoveStaleEntries calls the lambda only during this call, while names is alive.
  const std::vector<std::string_view> names(targets);
  return RemoveStaleEntries(
      dir,
      [&names](std::string_view entry) {
        return std::any_of(names.begin(), names.end(),
                           [entry](std::string_view target) { return IsTempFileOf(entry, target); });
      },
      /*directories=*/false, older_than);
}

Error RemoveStaleEntries(const std::string& dir, const std::function<bool(std::string_view)>& matches,
                         bool directories, std::chrono::system_clock::time_point older_than) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A dir that is missing, or is no directory, leaves nothing to sweep, so it counts as success.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::FromErrno(errno, "open", dir);
  }
  std::vector<std::string> stale;
  // Paths are only collected while the directory stream is read. They are removed after closedir,
  // so nothing is deleted while readdir is in progress.
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == ".." || !matches(entry)) continue;
    std::string path = JoinPath({dir, std::string(entry)});
    struct stat st;
    // lstat does not follow links, so a symlink counts as a non-directory and the link itself is
    // removed, never its target. An entry that vanished since readdir is skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != directories) continue;
    // An entry modified at or after older_than is kept. With the default cut-off, anything written
    // since this process started stays.
    if (TimePointOf(st.st_mtim) >= older_than) continue;
    stale.push_back(std::move(path));
  }
  ::closedir(d);
  // Every stale path is tried and only the first failure is returned. An unlink of an entry
  // already gone (ENOENT) is not counted as a failure.
  Error first;
  for (const std::string& path : stale) {
    if (directories) {
      Error err = RemoveAll(path);
      if (err && !first) first = err;
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first) {
      first = Error::FromErrno(errno, "remove", path);
    }
  }
  return first;
}

Result<std::string> ReadFile(const std::string& path) {
  // There is no O_NONBLOCK here, so opening a FIFO waits for a writer.
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  std::size_t reserve = 0;
  struct stat st;
  // Only a regular file's positive size is used for the reservation. For any other kind, reserve
  // stays 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    reserve = static_cast<std::size_t>(st.st_size);
  }
  return ReadToEnd(fd, path, reserve, std::nullopt);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Error::FromErrno(code, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("read " + path + ": not a regular file");
  }
  // Refusing on the fstat size avoids reading at all. ReadToEnd still gets max_bytes in case the
  // file grows after fstat.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Error::New(TooLarge(path, max_bytes));
  }
  return ReadToEnd(fd, path, static_cast<std::size_t>(st.st_size), max_bytes);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing directory is success and its mode is left alone. A stat failing for any reason
    // falls through to creating the path.
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }

  // Create the parent first; strip trailing separators, then the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Example: "/a/b/" trims to end 4, and j stops after the '/' at index 2, so j is 3 and the
  // parent is "/a". When j is 1 the parent is the root, and when j is 0 there is no parent;
  // neither is created.
  std::size_t j = end;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (Error err = MkdirAll(parent, mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have created it meanwhile; a directory is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(code, "mkdir", path);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  if (options.create_dir) {
    if (Error err = MkdirAll(dir, options.dir_mode)) return err;
  }

  std::string tmp;
  int fd = -1;
  // At most 16 names are tried. Only EEXIST (a name collision) moves on to a new name; any other
  // open failure stops at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = JoinPath({dir, TempNameFor(base)});
    fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // errno still holds the last attempt's open failure.
  if (fd < 0) return Error::FromErrno(errno, "open", tmp);

  // fail always removes the temporary file. close_fd is false only after CloseFd, when the
  // descriptor is already closed and must not be closed twice.
  auto fail = [&](int code, std::string_view op, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return Error::FromErrno(code, op, tmp);
  };

  if (int code = WriteAll(fd, data)) return fail(code, "write", true);
  // Syncing before rename puts the data on disk before the name can point to it.
  if (::fsync(fd) != 0) return fail(errno, "sync", true);
  // fchmod is not subject to the umask, so the final mode is exactly options.mode.
  if (::fchmod(fd, options.mode) != 0) return fail(errno, "chmod", true);
  if (int code = CloseFd(fd)) return fail(code, "close", false);

  // rename replaces path in one step, so readers see either the previous file or the complete new
  // one. Renaming onto a non-empty directory fails, and the temporary file is then removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(code, "rename", tmp + " " + path);
  }

  // Make the rename itself durable. The new file is already in place, so a
  // directory that cannot be synced (some file systems refuse) is not a failure.
  int dfd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error WriteNewFile(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing path fail with EEXIST, which CopyToNewFile reads as a name already
  // taken.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err = WriteAllFd(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno(errno, "sync", path);
  // fchmod ignores the umask, so the final mode is 0600 as with WriteFileAtomic's default.
  if (!err && ::fchmod(fd, 0600) != 0) err = Error::FromErrno(errno, "chmod", path);
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", path);
  // Any failure after creation removes the file, so no partial copy stays under that name.
  if (err) ::unlink(path.c_str());
  return err;
}

Result<std::string> CopyToNewFile(const std::string& path, const std::string& stem, std::size_t max_bytes) {
  auto data = ReadRegularFile(path, max_bytes);
  if (!data.ok()) return data.err;
  // Example: stem "b" tries "b", then "b-2", "b-3", up to "b-1000". Any error other than an
  // existing name ends the loop.
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    std::string candidate = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
    Error err = WriteNewFile(candidate, data.value);
    if (!err) return candidate;
    if (!Is(err, ErrExist)) return err;
  }
  return Error::New("backup " + stem + ": too many backups with this name");
}

Error WriteAllFd(int fd, std::string_view data, const std::string& path) {
  const int code = WriteAll(fd, data);
  return code == 0 ? Error{} : Error::FromErrno(code, "write", path);
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // Without a temporary file, a reader can see a partly written file. mode only takes effect when
  // the file is created.
  int fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  if (int code = WriteAll(fd, data)) {
    ::close(fd);
    return Error::FromErrno(code, "write", path);
  }
  // close can report delayed write errors, so its failure is returned too.
  if (int code = CloseFd(fd)) return Error::FromErrno(code, "close", path);
  return {};
}

bool FileExistsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int code = errno;
  if (code == ENOENT) return {};
  if (code == EISDIR || code == EPERM) {
    // Linux reports a directory as EISDIR (POSIX allows EPERM): try rmdir.
    if (::rmdir(path.c_str()) == 0) return {};
    int dir_code = errno;
    if (dir_code == ENOENT) return {};
    // ENOTDIR from rmdir means the path was no directory, so the unlink's error is kept. Any other
    // rmdir error, such as ENOTEMPTY, replaces it.
    if (dir_code != ENOTDIR) code = dir_code;
  }
  return Error::FromErrno(code, "remove", path);
}

Error RemoveAll(const std::string& path) {
  // An empty path is treated as nothing to remove.
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // ec's value is reported as the errno. A path that is already missing is success.
  if (ec && ec.value() != ENOENT) return Error::FromErrno(ec.value(), "unlinkat", path);
  return {};
}

}  // namespace larkspindle::base
