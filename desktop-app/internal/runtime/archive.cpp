#include "desktop-app/internal/runtime/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/shared_library.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

namespace {

using base::Error;

constexpr size_t kCopyBuffer = 32 * 1024;

// libarchive is opened the first time an archive is unpacked (see
// SharedLibrary); these are the functions used, named as in <archive.h> and
// <archive_entry.h> without their "archive_" prefix.
#define LS_ARCHIVE_FUNCTIONS(X)                                                                           \
  X(read_new) X(read_free) X(error_string) X(read_open_filename) X(read_data) X(read_next_header)         \
  X(read_support_format_zip_seekable) X(read_support_filter_gzip) X(read_support_format_tar) X(filter_code) \
  X(entry_pathname) X(entry_mode) X(entry_filetype) X(entry_symlink) X(entry_hardlink) X(entry_size)        \
  X(entry_size_is_set) X(filter_bytes)

struct ArchiveApi {
#define LS_ARCHIVE_FIELD(name) decltype(&::archive_##name) name = nullptr;
  LS_ARCHIVE_FUNCTIONS(LS_ARCHIVE_FIELD)
#undef LS_ARCHIVE_FIELD
};

const base::Result<ArchiveApi>& LoadArchive() {
  static const base::Result<ArchiveApi> loaded = []() -> base::Result<ArchiveApi> {
    auto lib = base::SharedLibrary::Open("libarchive.so.13");
    if (!lib.ok()) return lib.err;
    ArchiveApi api;
    Error err;
#define LS_ARCHIVE_RESOLVE(name) \
  if (!err) err = lib.value.Resolve("archive_" #name, api.name);
    LS_ARCHIVE_FUNCTIONS(LS_ARCHIVE_RESOLVE)
#undef LS_ARCHIVE_RESOLVE
    if (err) return err;
    return api;
  }();
  return loaded;
}

// The loaded functions; only called once LoadArchive has succeeded.
const ArchiveApi& Archive() { return LoadArchive().value; }

// A locale whose character set is UTF-8, or none when the system has none.
locale_t Utf8Ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (const locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

// While it lives, this thread reads entry names as UTF-8. The reader gives a
// name in the character set of the current locale, and in the C locale that
// the program runs in it gives none for a name flagged as UTF-8 that is not
// plain ASCII, as most zip writers store such names.
class Utf8Names {
 public:
  Utf8Names() : old_(Utf8Ctype() != static_cast<locale_t>(0) ? ::uselocale(Utf8Ctype()) : static_cast<locale_t>(0)) {}
  ~Utf8Names() {
    if (old_ != static_cast<locale_t>(0)) ::uselocale(old_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t old_;
};

bool EscapesRoot(const std::string& p) {
  return p == "." || p == "/" || p == ".." || base::HasPrefix(p, "/") || base::HasPrefix(p, "../");
}

// Creates paths below one destination directory. Every element below the
// destination is opened with O_NOFOLLOW, so a symbolic link already present
// in the tree can never redirect a write to somewhere else, and an existing
// file is unlinked before the new one is created, so a hard link to a file
// elsewhere is never written through.
class DestTree {
 public:
  explicit DestTree(std::string dest) : dest_(std::move(dest)) {}
  ~DestTree() {
    if (root_ >= 0) ::close(root_);
  }
  DestTree(const DestTree&) = delete;
  DestTree& operator=(const DestTree&) = delete;

  // mkdir -p of rel below the destination, 0755 before the umask.
  Error MakeDir(const std::string& rel) {
    int fd = -1;
    Error err = OpenDirs(base::Split(rel, "/"), &fd);
    if (fd >= 0) ::close(fd);
    return err;
  }

  // Creates rel (parents 0755) as a new, empty regular file with mode 0666
  // before the umask and returns its descriptor.
  base::Result<int> CreateFile(const std::string& rel) {
    std::vector<std::string> elems = base::Split(rel, "/");
    const std::string name = elems.back();
    elems.pop_back();
    int dir = -1;
    if (Error err = OpenDirs(elems, &dir)) {
      if (dir >= 0) ::close(dir);
      return err;
    }
    const std::string full = FullPath(rel);
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        ::close(dir);
        return Error::FromErrno(EISDIR, "open", full);
      }
      if (::unlinkat(dir, name.c_str(), 0) != 0) {
        const int e = errno;
        ::close(dir);
        return Error::FromErrno(e, "open", full);
      }
    }
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int e = errno;
    ::close(dir);
    if (fd < 0) return Error::FromErrno(e, "open", full);
    return fd;
  }

  std::string FullPath(const std::string& rel) const { return base::JoinPath({dest_, rel}); }

 private:
  Error OpenRoot() {
    if (root_ >= 0) return {};
    if (Error err = base::MkdirAll(dest_, 0755)) return err;
    root_ = ::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) return Error::FromErrno(errno, "open", dest_);
    return {};
  }

  // Walks (creating as needed) the directories elems below the destination;
  // *out receives an open descriptor of the last one.
  Error OpenDirs(const std::vector<std::string>& elems, int* out) {
    if (Error err = OpenRoot()) return err;
    int cur = ::dup(root_);
    if (cur < 0) return Error::FromErrno(errno, "open", dest_);
    std::string walked = dest_;
    for (const std::string& e : elems) {
      walked = base::JoinPath({walked, e});
      if (::mkdirat(cur, e.c_str(), 0755) != 0 && errno != EEXIST) {
        const int code = errno;
        ::close(cur);
        return Error::FromErrno(code, "mkdir", walked);
      }
      const int next = ::openat(cur, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int code = errno;
      ::close(cur);
      if (next < 0) {
        // A symbolic link or a file in the way is "not a directory" to us.
        if (code == ELOOP) code = ENOTDIR;
        return Error::FromErrno(code, "mkdir", walked);
      }
      cur = next;
    }
    *out = cur;
    return {};
  }

  std::string dest_;
  int root_ = -1;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { Archive().read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

Error ArchiveError(struct archive* a, std::string_view what) {
  const char* text = Archive().error_string(a);
  std::string msg(what);
  msg += ": ";
  msg += text != nullptr ? text : "unknown archive error";
  return Error::New(std::move(msg));
}

Error OpenArchive(struct archive* a, const std::string& path, std::string_view what) {
  // A file that cannot be opened fails with the file system's text; past
  // that, a failure is the reader's, told in its own words (its errno is
  // whatever a format probe left behind).
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return Error::FromErrno(errno, "open", path);
  ::close(probe);
  if (Archive().read_open_filename(a, path.c_str(), kCopyBuffer) != ARCHIVE_OK) return ArchiveError(a, what);
  return {};
}

// Counts what one archive unpacks against its UnpackLimits.
class UnpackBudget {
 public:
  UnpackBudget(const UnpackLimits& limits, struct archive* a, std::string_view what)
      : limits_(limits), a_(a), what_(what) {}

  // Before an entry's data: the size its header states, when it states one,
  // is refused at once rather than written up to the limit.
  Error Declare(struct archive_entry* entry) {
    entry_unpacked_ = 0;
    entry_start_ = Archive().filter_bytes(a_, -1);
    if (Archive().entry_size_is_set(entry) == 0) return {};
    const la_int64_t size = Archive().entry_size(entry);
    if (size > 0 && static_cast<uint64_t>(size) > Room()) return TooLarge();
    return {};
  }

  // After n more bytes were unpacked.
  Error Add(uint64_t n) {
    unpacked_ += n;
    entry_unpacked_ += n;
    if (limits_.max_bytes > 0 && unpacked_ > limits_.max_bytes) return TooLarge();
    if (limits_.max_ratio > 0 && entry_unpacked_ > kRatioCheckFrom) {
      // The archive's bytes read since the entry began: its compressed data
      // (give or take what the reader has read ahead).
      const la_int64_t read = Archive().filter_bytes(a_, -1) - entry_start_;
      const uint64_t compressed = read > 0 ? static_cast<uint64_t>(read) : 1;
      if (entry_unpacked_ / compressed >= limits_.max_ratio) {
        return Error::New(fmt::format("{}: 压缩比超过 {}:1 的上限", what_, limits_.max_ratio));
      }
    }
    return {};
  }

 private:
  uint64_t Room() const {
    if (limits_.max_bytes == 0) return UINT64_MAX;
    return unpacked_ >= limits_.max_bytes ? 0 : limits_.max_bytes - unpacked_;
  }
  Error TooLarge() const {
    return Error::New(fmt::format("{}: 解压后的内容超过 {} 字节的上限", what_, limits_.max_bytes));
  }

  const UnpackLimits limits_;
  struct archive* const a_;
  const std::string_view what_;
  uint64_t unpacked_ = 0;
  uint64_t entry_unpacked_ = 0;
  la_int64_t entry_start_ = 0;
};

// Copies the current entry's data into fd.
Error CopyEntryData(struct archive* a, int fd, const std::string& path, std::string_view what,
                    UnpackBudget& budget) {
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    const la_ssize_t n = Archive().read_data(a, buf.data(), buf.size());
    if (n == 0) return {};
    // A warning ends the entry too (a zip entry whose checksum fails gives
    // one): its bytes are not to be trusted, and may already be cut short.
    if (n < 0) return ArchiveError(a, what);
    if (Error err = budget.Add(static_cast<uint64_t>(n))) return err;
    if (Error err = base::WriteAllFd(fd, std::string_view(buf.data(), static_cast<size_t>(n)), path)) return err;
  }
}

Error CloseFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return Error::FromErrno(errno, "close", path);
  return {};
}

// Reads the next header; *done at the end of the archive.
Error NextHeader(struct archive* a, struct archive_entry** entry, bool* done, std::string_view what) {
  const int r = Archive().read_next_header(a, entry);
  *done = r == ARCHIVE_EOF;
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_EOF) return {};
  return ArchiveError(a, what);
}

}  // namespace

std::string ArchiveStripPrefix(std::string_view bin_relative_path) {
  const std::string cleaned = base::CleanPath(base::TrimSpace(bin_relative_path));
  const auto slash = cleaned.find('/');
  if (cleaned == "." || slash == std::string::npos) return "";
  return cleaned.substr(0, slash);
}

std::string StripArchiveRoot(std::string_view path, std::string_view prefix) {
  const std::string cleaned = base::CleanPath(base::TrimSpace(path));
  if (prefix.empty()) return cleaned;
  const std::string lead = std::string(prefix) + "/";
  if (base::HasPrefix(cleaned, lead)) return cleaned.substr(lead.size());
  return cleaned;
}

ArchiveEntryPath FilterArchiveEntry(std::string_view name, std::string_view prefix) {
  std::string rel = base::CleanPath(base::TrimSpace(name));
  if (EscapesRoot(rel)) return {};
  if (!prefix.empty()) {
    const std::string lead = std::string(prefix) + "/";
    if (rel == prefix || !base::HasPrefix(rel, lead)) return {};
    rel = rel.substr(lead.size());
  }
  if (rel.empty() || EscapesRoot(rel)) return {};
  return {rel, false};
}

UnpackLimits UnpackLimitsFor(int64_t stated_size) {
  UnpackLimits limits;
  if (stated_size > 0 && static_cast<uint64_t>(stated_size) < UINT64_MAX / kUnpackSizeMultiple) {
    limits.max_bytes = std::max(kUnpackFloorBytes, static_cast<uint64_t>(stated_size) * kUnpackSizeMultiple);
  }
  return limits;
}

Error ExtractZip(const std::string& archive_path, const std::string& dest, std::string_view prefix,
                 const UnpackLimits& limits) {
  if (const auto& lib = LoadArchive(); !lib.ok()) return Error::Wrap("zip", lib.err);
  const Utf8Names names;
  ArchivePtr a(Archive().read_new());
  if (!a) return Error::New("zip: out of memory");
  Archive().read_support_format_zip_seekable(a.get());
  if (Error err = OpenArchive(a.get(), archive_path, "zip")) return err;
  DestTree tree(dest);
  UnpackBudget budget(limits, a.get(), "zip");
  while (true) {
    struct archive_entry* entry = nullptr;
    bool done = false;
    if (Error err = NextHeader(a.get(), &entry, &done, "zip")) return err;
    if (done) return {};
    const char* raw_name = Archive().entry_pathname(entry);
    // A name the reader cannot decode is its error, not an entry to drop.
    if (raw_name == nullptr) return ArchiveError(a.get(), "zip");
    const ArchiveEntryPath p = FilterArchiveEntry(raw_name, prefix);
    if (p.skip) continue;
    const mode_t mode = Archive().entry_mode(entry);
    if (Archive().entry_filetype(entry) == AE_IFDIR) {
      if (Error err = tree.MakeDir(p.rel)) return err;
      continue;
    }
    if (Error err = budget.Declare(entry)) return err;
    const std::string target = tree.FullPath(p.rel);
    base::Result<int> fd = tree.CreateFile(p.rel);
    if (!fd.ok()) return fd.err;
    // The zip reader hands a link's stored bytes (its target text) over as
    // the entry's symlink rather than as data; they become the file's content.
    if (Archive().entry_filetype(entry) == AE_IFLNK) {
      const char* link = Archive().entry_symlink(entry);
      const std::string text = link != nullptr ? link : "";
      Error err = budget.Add(text.size());
      if (!err) err = base::WriteAllFd(fd.value, text, target);
      if (err) {
        ::close(fd.value);
        return err;
      }
    }
    if (Error err = CopyEntryData(a.get(), fd.value, target, "zip", budget)) {
      ::close(fd.value);
      return err;
    }
    if (mode & 0111) (void)::fchmod(fd.value, 0755);
    if (Error err = CloseFile(fd.value, target)) return err;
  }
}

base::Result<std::string> ReadZipEntry(const std::string& archive_path, std::string_view name, size_t max_bytes) {
  if (const auto& lib = LoadArchive(); !lib.ok()) return Error::Wrap("zip", lib.err);
  const Utf8Names names;
  ArchivePtr a(Archive().read_new());
  if (!a) return Error::New("zip: out of memory");
  Archive().read_support_format_zip_seekable(a.get());
  if (Error err = OpenArchive(a.get(), archive_path, "zip")) return err;
  while (true) {
    struct archive_entry* entry = nullptr;
    bool done = false;
    if (Error err = NextHeader(a.get(), &entry, &done, "zip")) return err;
    if (done) return Error::New("zip: no entry " + std::string(name));
    const char* entry_name = Archive().entry_pathname(entry);
    if (entry_name == nullptr || name != entry_name) continue;
    std::string out;
    std::vector<char> buf(kCopyBuffer);
    while (true) {
      const la_ssize_t n = Archive().read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return ArchiveError(a.get(), "zip");
      if (n == 0) return out;
      if (out.size() + static_cast<size_t>(n) > max_bytes) {
        return Error::New("zip: entry " + std::string(name) + " is larger than " + std::to_string(max_bytes) + " bytes");
      }
      out.append(buf.data(), static_cast<size_t>(n));
    }
  }
}

Error ExtractTGZ(const std::string& archive_path, const std::string& dest, std::string_view prefix,
                 const UnpackLimits& limits) {
  if (const auto& lib = LoadArchive(); !lib.ok()) return Error::Wrap("tar", lib.err);
  ArchivePtr a(Archive().read_new());
  if (!a) return Error::New("tar: out of memory");
  Archive().read_support_filter_gzip(a.get());
  Archive().read_support_format_tar(a.get());
  if (Error err = OpenArchive(a.get(), archive_path, "gzip")) return err;
  DestTree tree(dest);
  UnpackBudget budget(limits, a.get(), "tar");
  bool first = true;
  while (true) {
    struct archive_entry* entry = nullptr;
    bool done = false;
    if (Error err = NextHeader(a.get(), &entry, &done, first ? "gzip" : "tar")) return err;
    if (first) {
      // Only gzip-compressed input is accepted, not a bare tar.
      if (Archive().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Error::New("gzip: invalid header");
      first = false;
    }
    if (done) return {};
    const char* raw_name = Archive().entry_pathname(entry);
    const ArchiveEntryPath p = FilterArchiveEntry(raw_name != nullptr ? raw_name : "", prefix);
    if (p.skip) continue;
    const mode_t type = Archive().entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (Error err = tree.MakeDir(p.rel)) return err;
      continue;
    }
    // Hard links come back as regular entries that name their target.
    if (type != AE_IFREG || Archive().entry_hardlink(entry) != nullptr) continue;
    if (Error err = budget.Declare(entry)) return err;
    const std::string target = tree.FullPath(p.rel);
    base::Result<int> fd = tree.CreateFile(p.rel);
    if (!fd.ok()) return fd.err;
    if (Error err = CopyEntryData(a.get(), fd.value, target, "tar", budget)) {
      ::close(fd.value);
      return err;
    }
    (void)::fchmod(fd.value, (Archive().entry_mode(entry) & 0111) ? 0755 : 0644);
    if (Error err = CloseFile(fd.value, target)) return err;
  }
}

}  // namespace larkspindle::runtime
