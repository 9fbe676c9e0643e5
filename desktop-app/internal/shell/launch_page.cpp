#include "desktop-app/internal/shell/launch_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/url.h"

namespace larkspindle::shell {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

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
  struct stat st {};
  if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::access(runtime, W_OK | X_OK) != 0) {
    return fallback;
  }
  return base::JoinPath({runtime, "larkspindle"});
}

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

base::Result<std::string> LaunchPages::Write(const std::string& code, std::string_view url, TimePoint expiry) {
  using R = base::Result<std::string>;
  if (dir_.empty()) return R({}, base::Error::New("no directory for the launch page"));
  // The parents are ordinary directories of the program; only the last one
  // must be private.
  if (auto err = base::MkdirAll(base::DirName(dir_), 0755)) return R({}, err);
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return R({}, base::Error::FromErrno(errno, "mkdir", dir_));
  Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return R({}, base::Error::FromErrno(errno, "open", dir_));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return R({}, base::Error::FromErrno(errno, "stat", dir_));
  if (st.st_uid != ::geteuid()) return R({}, base::Error::New("launch page directory " + dir_ + ": not ours"));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return R({}, base::Error::FromErrno(errno, "chmod", dir_));
  }

  auto random = base::RandomBytes(16);
  if (random.err) return R({}, random.err);
  const std::string name = "launch-" + base::Base64UrlEncode(random.value) + ".html";
  const std::string path = base::JoinPath({dir_, name});
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return R({}, base::Error::FromErrno(errno, "open", path));
  base::Error err;
  if (::fchmod(file.get(), 0600) != 0) err = base::Error::FromErrno(errno, "chmod", path);
  if (!err) err = base::WriteAllFd(file.get(), LaunchPageHtml(url), path);
  if (err) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    return R({}, err);
  }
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
    if (entry.second.expiry > now) return false;
    ::unlink(entry.second.path.c_str());
    return true;
  });
}

void LaunchPages::RemoveAll() {
  std::lock_guard lock(mu_);
  for (const auto& [code, page] : pages_) ::unlink(page.path.c_str());
  pages_.clear();
}

}  // namespace larkspindle::shell
