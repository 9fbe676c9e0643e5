/*
 * Writes short-lived HTML pages that redirect the browser to a launch URL, each placed in a
 * directory checked to be ours with mode 0700. Pages are removed by code, by expiry, all at once,
 * or by age on disk. The directory and each page are reached through descriptors (open with
 * O_NOFOLLOW, then fstat, fchmod and openat on that descriptor), so the checks and the write apply
 * to the same directory. Write tries dir_ and then fallback_; mu_ guards the code-to-page map and
 * is held only while the map changes, not while files are created.
 */
#include "desktop-app/internal/shell/launch_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/url.h"

namespace larkspindle::shell {

namespace {

// Owns one descriptor and closes it on destruction; Release hands it over, so the destructor
// leaves it open.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Text inside a double-quoted HTML attribute or a JavaScript string in a
// script element: nothing that could end either.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ScriptString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'') {
      out += "\\u00";
      // High nibble, then low nibble: for '"' (0x22) this appends '2' and then '2'.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string LaunchPageDir(const std::string& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || !base::IsAbsPath(runtime)) return fallback;
  // lstat judges the path itself, so a link to a good directory is refused. The mode must be
  // exactly 0700, so 0755 or 0777 give the fallback.
  struct stat st {};
  if (::lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return fallback;
  }
  return base::JoinPath({runtime, "larkspindle"});
}

// The same url appears twice: escaped for an attribute in the meta refresh, and as a script string
// for location.replace.
std::string LaunchPageHtml(std::string_view url) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         Escaped(url) + "\"><title>LarkSpindle</title></head>\n<body><script>location.replace(" + ScriptString(url) +
         ")</script></body></html>\n";
}

std::string FileUrl(std::string_view path) {
  base::Url u;
  u.scheme = "file";
  u.path = std::string(path);
  return u.String();
}

base::Result<int> LaunchPages::OpenPrivateDir(const std::string& path) const {
  using R = base::Result<int>;
  // An empty path cannot be made private; Write then moves on to fallback_.
  if (path.empty()) return R(-1, base::Error::New("no directory for the launch page"));
  // The parents are ordinary directories of the program; only the last one
  // must be private.
  if (auto err = base::MkdirAll(base::DirName(path), 0755)) return R(-1, err);
  // EEXIST is accepted because an existing entry is judged by the checks below rather than taken
  // as is.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return R(-1, base::Error::FromErrno(errno, "mkdir", path));
  // O_NOFOLLOW fails on a link as the last component and O_DIRECTORY fails on a file; fstat and
  // fchmod then act on this descriptor, not on the name.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return R(-1, base::Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return R(-1, base::Error::FromErrno(errno, "stat", path));
  // Another user's directory is refused even when its mode is 0700.
  if (st.st_uid != ::geteuid()) return R(-1, base::Error::New("launch page directory " + path + ": not ours"));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return R(-1, base::Error::FromErrno(errno, "chmod", path));
  }
  // The caller takes ownership of the open descriptor; Write wraps it in an Fd.
  return dir.Release();
}

base::Result<std::string> LaunchPages::Write(const std::string& code, std::string_view url, TimePoint expiry) {
  using R = base::Result<std::string>;
  // A directory that is refused (another user's, a link, a file in the way)
  // leaves the private one under the configuration directory.
  std::string dir_path = dir_;
  auto opened = OpenPrivateDir(dir_path);
  // fallback_ is tried only when it is set and differs from dir_, so the same path is not retried.
  if (opened.err && !fallback_.empty() && fallback_ != dir_) {
    dir_path = fallback_;
    opened = OpenPrivateDir(dir_path);
  }
  if (opened.err) return R({}, opened.err);
  Fd dir(opened.value);

  auto random = base::RandomBytes(16);
  if (random.err) return R({}, random.err);
  // The 16 random bytes make the page's name unguessable.
  const std::string name = "launch-" + base::Base64UrlEncode(random.value) + ".html";
  const std::string path = base::JoinPath({dir_path, name});
  // The file is created relative to the verified descriptor. O_EXCL fails on any existing name, a
  // planted link included, so the file is always new.
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return R({}, base::Error::FromErrno(errno, "open", path));
  base::Error err;
  // fchmod sets exactly 0600, whatever the umask did to the create mode.
  if (::fchmod(file.get(), 0600) != 0) err = base::Error::FromErrno(errno, "chmod", path);
  if (!err) err = base::WriteAllFd(file.get(), LaunchPageHtml(url), path);
  // A failed chmod or write unlinks the partial page, so no half-written file stays behind.
  if (err) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    return R({}, err);
  }
  // The lock covers only the map. A second page for the same code replaces the first, and the
  // first page's file is unlinked so it is not orphaned.
  std::lock_guard lock(mu_);
  if (auto old = pages_.find(code); old != pages_.end()) ::unlink(old->second.path.c_str());
  pages_[code] = Page{path, expiry};
  return path;
}

void LaunchPages::Remove(std::string_view code) {
  std::lock_guard lock(mu_);
  // Any text a client sends comes here: it is compared with every code in
  // full, as the codes themselves are, so that no timing tells how close it
  // came to one.
  std::erase_if(pages_, [code](const auto& entry) {
    if (!base::ConstantTimeEquals(entry.first, code)) return false;
    ::unlink(entry.second.path.c_str());
    return true;
  });
}

void LaunchPages::RemoveExpired(TimePoint now) {
  std::lock_guard lock(mu_);
  std::erase_if(pages_, [now](const auto& entry) {
    // An expiry equal to now counts as due, so a page expiring at t is removed by
    // RemoveExpired(t).
    if (entry.second.expiry > now) return false;
    ::unlink(entry.second.path.c_str());
    return true;
  });
}

void LaunchPages::SweepStale(std::chrono::system_clock::time_point cutoff) const {
  // Both sides are compared as nanoseconds since the epoch: the cutoff here and each page's mtime
  // below.
  const auto cutoff_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  // Touches only the disk, never pages_, so it takes no lock; an empty fallback_ is skipped.
  for (const std::string& path : {dir_, fallback_}) {
    if (path.empty()) continue;
    // Only a directory that is ours, reached without a link at its end; it
    // is not made here.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed while dir stays open for fstatat and unlinkat.
    const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
    if (entries == nullptr) {
      if (listing >= 0) ::close(listing);
      continue;
    }
    // Names are gathered first and unlinked after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(entries)) {
      const std::string_view name = e->d_name;
      // Needs at least one character between "launch-" (7 chars) and ".html" (5 chars):
      // "launch-.html" is 12 long and is skipped.
      if (name.substr(0, 7) != "launch-" || name.size() <= 12 || name.substr(name.size() - 5) != ".html") continue;
      struct stat page {};
      // AT_SYMLINK_NOFOLLOW stats a link itself, so the S_ISREG check below refuses it.
      if (::fstatat(dir.get(), e->d_name, &page, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // For example, tv_sec 5 and tv_nsec 20 give 5000000020.
      const auto written = int64_t{page.st_mtim.tv_sec} * 1000000000 + page.st_mtim.tv_nsec;
      if (S_ISREG(page.st_mode) && page.st_uid == ::geteuid() && written < cutoff_ns) stale.emplace_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : stale) ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

void LaunchPages::RemoveAll() {
  std::lock_guard lock(mu_);
  // Unlinks every page file, then forgets all the codes.
  for (const auto& [code, page] : pages_) ::unlink(page.path.c_str());
  pages_.clear();
}

}  // namespace larkspindle::shell
