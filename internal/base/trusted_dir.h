#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::base {

// An open descriptor, closed with the object.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Every refusal of the rule below wraps this: Is(err, ErrUntrusted).
extern const Error ErrUntrusted;  // "not trusted"

// The rule a directory must pass before anything in it is run or read as
// ours (OpenSSH's StrictModes, git's safe.directory, systemd's CHASE_SAFE):
// every component of its real path, from "/" down, is owned by root or by
// this process's effective user and is writable by neither its group nor
// others. The one exception is a directory owned by root with the sticky bit
// (as /tmp is), and only above the directory itself: others may add entries
// there but cannot rename or remove ours.
//
// Components are examined with lstat and opened one at a time without
// following links. A symbolic link on the way is followed only when the link
// itself is owned by root or by us (its directory has passed already); what
// it points at is then walked by the same rule. Another user's link is never
// followed, whatever fs.protected_symlinks says. At most 40 links are
// followed, as the kernel does.
//
// Once open, the directory is held by its descriptor: renaming it, or
// re-pointing a link that led to it, changes nothing for its holder. Files
// and directories under it are opened relative to that descriptor, one
// component at a time, never through a link or "..", each passing the same
// rule (no sticky exception below the directory).
class TrustedDir {
 public:
  // Walks path (absolute, or relative to the working directory) from "/".
  // Errors: a missing component ("open <path>: no such file or directory",
  // Is(err, ErrNotExist)), a component that is not a directory, and every
  // refusal of the rule ("<component>: owned by uid N" / "...: writable by
  // others" / "...: link of uid N", Is(err, ErrUntrusted)).
  static Result<std::shared_ptr<const TrustedDir>> Open(const std::string& path);

  // The directory's real path when it was opened: for display and argv[0].
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the regular file at rel ('/'-separated, relative, no "..")
  // read-only and close-on-exec: every directory on the way and the file
  // itself must pass the rule, and no link is followed (openat2 with
  // RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS per component; openat with
  // O_NOFOLLOW where openat2 is missing). A FIFO or device fails without
  // blocking.
  Result<std::shared_ptr<OwnedFd>> OpenFile(std::string_view rel) const;
  // The directory at rel below this one, by the same rule.
  Result<std::shared_ptr<const TrustedDir>> OpenDir(std::string_view rel) const;
  // Reads the regular file at rel (OpenFile's rule) of at most max_bytes.
  Result<std::string> ReadFile(std::string_view rel, std::size_t max_bytes) const;
  // True when rel names a regular file that OpenFile would open.
  bool HasFile(std::string_view rel) const { return OpenFile(rel).ok(); }

 private:
  TrustedDir(OwnedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  OwnedFd fd_;
  std::string path_;
};

// The rule for one examined object: owned by root or by euid, and (unless
// it is a root-owned sticky directory and sticky_allowed) not writable by
// group or others. Empty when it passes; else the reason, e.g. "owned by uid
// 1001" or "writable by group or others".
std::string TrustProblem(const struct stat& st, bool sticky_allowed);

}  // namespace larkspindle::base
