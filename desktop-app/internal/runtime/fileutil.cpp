/*
 * Helpers for checking a file's SHA-256 digest against an expected hex string, copying a file
 * through raw descriptors and then setting its permissions, and writing a file atomically with its
 * parent directory created on demand.
 */
#include "desktop-app/internal/runtime/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

using base::Error;

base::Result<bool> FileMatchesSHA256(const std::string& path, std::string_view expected) {
  base::Result<std::string> got = base::Sha256FileHex(path);
  if (!got.ok()) return {false, got.err};
  // The expected digest is trimmed and lowercased, so " AB12\n" is compared as "ab12"; an empty
  // result always gives false.
  const std::string want = base::ToLowerAscii(base::TrimSpace(expected));
  return !want.empty() && got.value == want;
}

Error CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::FromErrno(errno, "open", src);
  // The file is created as 0666 filtered by the umask; the final chmod then sets exactly the
  // requested mode.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Error::FromErrno(e, "open", dst);
  }
  std::vector<char> buf(32 * 1024);
  Error err;
  while (!err) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "read", src);
      break;
    }
    err = base::WriteAllFd(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst);
  }
  ::close(in);
  if (err) {
    ::close(out);
    return err;
  }
  // Close is checked because write errors can surface only here.
  if (::close(out) != 0) return Error::FromErrno(errno, "close", dst);
  if (::chmod(dst.c_str(), mode) != 0) return Error::FromErrno(errno, "chmod", dst);
  return {};
}

Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  base::AtomicWriteOptions opts;
  opts.mode = mode;
  opts.create_dir = true;
  // Any missing parent directory is created with 0755.
  opts.dir_mode = 0755;
  return base::WriteFileAtomic(path, data, opts);
}

}  // namespace larkspindle::runtime
