#include "internal/base/trusted_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::base {

const Error ErrUntrusted = Error::New("not trusted");

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

std::string TrustProblem(const struct stat& st, bool sticky_allowed) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if (sticky_allowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return "";
  return "writable by group or others";
}

namespace {

constexpr int kMaxLinks = 40;

Error Untrusted(const std::string& path, const std::string& why) { return Error::Wrap(path + ": " + why, ErrUntrusted); }

// openat2 is tried until the kernel (or a seccomp filter) says it is missing.
std::atomic<bool> g_no_openat2{false};

// Opens the single component name under dir, never through a link and never
// out of dir: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or openat
// with O_NOFOLLOW (a single component cannot climb out but by "..", which
// callers never pass). -1 with errno on failure.
int OpenComponent(int dir, const std::string& name, int flags) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Splits a relative path below a trusted directory; "" for ".", and an error
// for an absolute path, "..", or nothing at all.
Result<std::vector<std::string>> BeneathComponents(std::string_view rel) {
  std::vector<std::string> out;
  if (!rel.empty() && rel.front() == '/') return Error::New("not a relative path: " + std::string(rel));
  for (const std::string& part : Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error::New("path climbs out of its directory: " + std::string(rel));
    out.push_back(part);
  }
  if (out.empty()) return Error::New("empty path");
  return out;
}

// Walks the directories of components under dir (each opened O_PATH and
// checked); returns the last one's descriptor (a duplicate of dir when
// there is none).
Result<OwnedFd> WalkDirs(int dir, const std::string& dir_path, const std::vector<std::string>& components,
                         size_t count, std::string* path_out) {
  OwnedFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 3));
  if (!cur.ok()) return Error::FromErrno(errno, "dup", dir_path);
  std::string path = dir_path;
  for (size_t i = 0; i < count; ++i) {
    path = JoinPath({path, components[i]});
    OwnedFd next(OpenComponent(cur.get(), components[i], O_PATH | O_DIRECTORY));
    if (!next.ok()) {
      if (errno == ELOOP || errno == EXDEV) return Untrusted(path, "symbolic link");
      return Error::FromErrno(errno, "open", path);
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
    if (std::string why = TrustProblem(st, false); !why.empty()) return Untrusted(path, why);
    cur = std::move(next);
  }
  *path_out = path;
  return cur;
}

}  // namespace

Result<std::shared_ptr<const TrustedDir>> TrustedDir::Open(const std::string& path) {
  std::string abs = path;
  if (abs.empty()) return Error::New("empty path");
  if (abs.front() != '/') abs = AbsPath(abs);
  // The components still to walk, and the descriptors of what has been
  // walked (the last is the current directory); "/" first.
  std::deque<std::string> todo;
  for (const std::string& part : Split(abs, "/")) {
    if (!part.empty()) todo.push_back(part);
  }
  // The current directory (one descriptor at a time: a walk must not need
  // more than two) and the names of the real path that leads to it.
  OwnedFd cur;
  std::vector<std::string> names;
  auto open_root = [&]() -> Error {
    names.clear();
    OwnedFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return Error::FromErrno(errno, "open", "/");
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return Error::FromErrno(errno, "stat", "/");
    // "/" is never the directory asked for when anything follows it.
    if (std::string why = TrustProblem(st, !todo.empty()); !why.empty()) return Untrusted("/", why);
    cur = std::move(root);
    return {};
  };
  auto current_path = [&] {
    std::string p;
    for (const auto& n : names) p += "/" + n;
    return p.empty() ? std::string("/") : p;
  };
  if (Error e = open_root()) return e;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Everything walked so far has passed, and names is the real path:
      // its parent is the one before.
      if (!names.empty()) {
        OwnedFd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.ok()) return Error::FromErrno(errno, "open", current_path() + "/..");
        cur = std::move(parent);
        names.pop_back();
      }
      continue;
    }
    const int dir = cur.get();
    const std::string here = JoinPath({current_path(), name});
    struct stat lst {};
    if (::fstatat(dir, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno(errno, "open", here);
    if (S_ISLNK(lst.st_mode)) {
      // A link is followed only when it is ours or root's; its directory has
      // passed, so nobody else could have put it there but in a sticky one.
      if (lst.st_uid != 0 && lst.st_uid != ::geteuid()) {
        return Untrusted(here, "link of uid " + std::to_string(lst.st_uid));
      }
      if (++links > kMaxLinks) return Error::FromErrno(ELOOP, "open", abs);
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
      if (n < 0) return Error::FromErrno(errno, "readlink", here);
      if (static_cast<size_t>(n) >= target.size()) return Error::FromErrno(ENAMETOOLONG, "readlink", here);
      target.resize(static_cast<size_t>(n));
      std::vector<std::string> parts;
      for (const std::string& part : Split(target, "/")) {
        if (!part.empty()) parts.push_back(part);
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (!target.empty() && target.front() == '/') {
        if (Error e = open_root()) return e;
      }
      continue;
    }
    OwnedFd next(OpenComponent(dir, name, O_PATH | O_DIRECTORY));
    if (!next.ok()) {
      // Replaced by a link between the lstat and the open: refused.
      if (errno == ELOOP || errno == EXDEV) return Untrusted(here, "symbolic link");
      return Error::FromErrno(errno, "open", here);
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Error::FromErrno(errno, "stat", here);
    // The sticky exception holds above the directory asked for, not for it.
    if (std::string why = TrustProblem(st, !todo.empty()); !why.empty()) return Untrusted(here, why);
    cur = std::move(next);
    names.push_back(name);
  }
  // The last directory must pass without the exception, even when it is "/".
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return Error::FromErrno(errno, "stat", current_path());
  if (std::string why = TrustProblem(st, false); !why.empty()) return Untrusted(current_path(), why);
  // The walked directory is opened for reading once more through its own
  // descriptor, so that openat beneath it works on every kernel.
  const std::string real = current_path();
  OwnedFd fd(OpenComponent(cur.get(), ".", O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return Error::FromErrno(errno, "open", real);
  return std::shared_ptr<const TrustedDir>(new TrustedDir(std::move(fd), real));
}

Result<std::shared_ptr<OwnedFd>> TrustedDir::OpenFile(std::string_view rel) const {
  auto parts = BeneathComponents(rel);
  if (!parts.ok()) return parts.err;
  std::string dir_path;
  auto dir = WalkDirs(fd(), path_, parts.value, parts.value.size() - 1, &dir_path);
  if (!dir.ok()) return dir.err;
  const std::string path = JoinPath({dir_path, parts.value.back()});
  OwnedFd file(OpenComponent(dir.value.get(), parts.value.back(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.ok()) {
    if (errno == ELOOP || errno == EXDEV) return Untrusted(path, "symbolic link");
    return Error::FromErrno(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  if (std::string why = TrustProblem(st, false); !why.empty()) return Untrusted(path, why);
  // Reads block as usual from here on.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return std::make_shared<OwnedFd>(std::move(file));
}

Result<std::shared_ptr<const TrustedDir>> TrustedDir::OpenDir(std::string_view rel) const {
  auto parts = BeneathComponents(rel);
  if (!parts.ok()) return parts.err;
  std::string dir_path;
  auto dir = WalkDirs(fd(), path_, parts.value, parts.value.size(), &dir_path);
  if (!dir.ok()) return dir.err;
  OwnedFd fd(OpenComponent(dir.value.get(), ".", O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return Error::FromErrno(errno, "open", dir_path);
  return std::shared_ptr<const TrustedDir>(new TrustedDir(std::move(fd), dir_path));
}

Result<std::string> TrustedDir::ReadFile(std::string_view rel, std::size_t max_bytes) const {
  auto file = OpenFile(rel);
  if (!file.ok()) return file.err;
  const std::string path = JoinPath({path_, std::string(rel)});
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(file.value->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Error::New("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace larkspindle::base
