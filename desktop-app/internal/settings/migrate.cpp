/*
 * Moves the entries of an old settings directory into new per-kind directories, keeping a journal
 * of every rename, copy and directory it makes so a failure can be undone. Migration::Run walks
 * the old tree depth-first through MoveChildren and MoveEntry; each entry goes to its own
 * LegacyDestination if it has one, otherwise under its parent's target. On success Commit deletes
 * the sources of copies and removes the emptied old directories. On failure Rollback replays the
 * journal backwards and the report keeps only the error and the paths it could not put back.
 */
#include "desktop-app/internal/settings/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/paths.h"
#include "internal/base/trusted_dir.h"

namespace larkspindle::settings {

namespace {

// Returns 0 on success or the errno of the failed call, so callers can switch on the code;
// RENAME_NOREPLACE makes an existing target fail with EEXIST instead of being replaced.
int RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

class Migration {
 public:
  // destinations_ keeps a reference to the caller's vector, which must outlive this object.
  Migration(std::string old_dir, const std::vector<LegacyDestination>& destinations)
      : old_dir_(std::move(old_dir)), destinations_(destinations) {}

  // A missing old directory, or a path that is not a directory (a link to one included, since
  // lstat does not follow it), returns an empty report with no error.
  MigrationReport Run(const std::string& default_to) {
    struct stat st {};
    if (::lstat(old_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::move(report_);
    Error err = MoveChildren(old_dir_, "", [&](const std::string& name) { return base::JoinPath({default_to, name}); });
    if (!err) {
      Commit();
    } else {
      report_.err = err;
      report_.moved.clear();
      report_.kept.clear();
      Rollback();
    }
    return std::move(report_);
  }

 private:
  using Error = base::Error;
  enum class Kind { kRenamed, kCopied, kMadeDir };
  struct Step {
    Kind kind;
    std::string from;
    std::string to;
  };

  // Exact match on the relative path; the first matching entry wins.
  const std::string* DestinationOf(const std::string& rel) const {
    for (const auto& d : destinations_) {
      if (d.entry == rel) return &d.to;
    }
    return nullptr;
  }
  // True when some destination lies strictly inside rel: for "runtime" the entry
  // "runtime/browser-launch" matches, while for "run" it does not, because "run/" is the prefix
  // tested.
  bool HasDestinationBelow(const std::string& rel) const {
    return std::any_of(destinations_.begin(), destinations_.end(),
                       [&](const LegacyDestination& d) { return d.entry.rfind(rel + "/", 0) == 0; });
  }

  // Creates dir and its missing parents (0700; dir itself with mode),
  // recording each for the undo. An existing directory is taken as it is.
  Error EnsureDir(const std::string& dir, mode_t mode) {
    // stat follows links, so a link to a directory counts as an existing directory. Only
    // directories this call creates are journaled, so rollback never removes one that was already
    // there.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Error::FromErrno(ENOTDIR, "mkdir", dir);
    }
    if (errno != ENOENT) return Error::FromErrno(errno, "mkdir", dir);
    const std::string parent = base::DirName(dir);
    if (parent != dir) {
      if (Error e = EnsureDir(parent, 0700)) return e;
    }
    // Created at 0700 and widened by chmod afterwards, so the final mode is the old one even under
    // a restrictive umask; EEXIST from a concurrent creator is accepted if the result is a
    // directory.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return Error::FromErrno(errno, "mkdir", dir);
    }
    journal_.push_back({Kind::kMadeDir, "", dir});
    if (::chmod(dir.c_str(), mode & 07777) != 0) return Error::FromErrno(errno, "chmod", dir);
    return {};
  }

  template <class Dest>
  Error MoveChildren(const std::string& from_dir, const std::string& rel_dir, const Dest& dest_of) {
    // Names are read fully and the stream closed before any move, so renames do not disturb the
    // listing; sorting makes the order, and thus what a failure leaves done, repeatable.
    DIR* d = ::opendir(from_dir.c_str());
    if (d == nullptr) return Error::FromErrno(errno, "open", from_dir);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      const std::string* own = DestinationOf(rel);
      const std::string to = own != nullptr ? *own : dest_of(name);
      // Only top-level entries and entries with their own destination go into moved; deeper
      // entries are covered by their ancestor's line.
      if (Error e = MoveEntry(base::JoinPath({from_dir, name}), rel, to, own != nullptr || rel_dir.empty())) return e;
    }
    // Pushed after all children, so the list runs deepest first, which Commit relies on.
    source_dirs_.push_back(from_dir);
    return {};
  }

  Error MoveEntry(const std::string& from, const std::string& rel, const std::string& to, bool reported) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      // Gone meanwhile (another start moved it): nothing to do.
      if (errno == ENOENT) return {};
      return Error::FromErrno(errno, "lstat", from);
    }
    struct stat existing {};
    const bool exists = ::lstat(to.c_str(), &existing) == 0;
    // A directory is renamed whole only when the target is absent and no descendant has its own
    // destination; otherwise, or if the rename fails with one of the four codes listed, it is
    // merged entry by entry.
    if (S_ISDIR(st.st_mode)) {
      if (!exists && !HasDestinationBelow(rel)) {
        if (Error e = EnsureDir(base::DirName(to), 0700)) return e;
        const int rc = RenameNoReplace(from, to);
        if (rc == 0) {
          journal_.push_back({Kind::kRenamed, from, to});
          if (reported) report_.moved.push_back(from + " -> " + to);
          return {};
        }
        if (rc != EXDEV && rc != EEXIST && rc != EINVAL && rc != ENOSYS) return Error::FromErrno(rc, "rename", from);
      }
      // An existing non-directory in the way keeps the whole old directory in place.
      if (exists && !S_ISDIR(existing.st_mode)) {
        report_.kept.push_back(from);
        return {};
      }
      if (Error e = EnsureDir(to, st.st_mode)) return e;
      if (Error e = MoveChildren(from, rel, [&](const std::string& name) { return base::JoinPath({to, name}); })) {
        return e;
      }
      if (reported) report_.moved.push_back(from + " -> " + to);
      return {};
    }
    // Sockets, FIFOs and devices are left where they are and reported as kept.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      report_.kept.push_back(from);
      return {};
    }
    if (exists) {
      report_.kept.push_back(from);
      return {};
    }
    if (Error e = EnsureDir(base::DirName(to), 0700)) return e;
    const int rc = RenameNoReplace(from, to);
    if (rc == 0) {
      journal_.push_back({Kind::kRenamed, from, to});
    } else if (rc == EEXIST) {
      report_.kept.push_back(from);
      return {};
    } else if (rc == EXDEV || rc == EINVAL || rc == ENOSYS) {
      if (Error e = Copy(from, to, st)) return e;
    } else {
      return Error::FromErrno(rc, "rename", from);
    }
    if (reported) report_.moved.push_back(from + " -> " + to);
    return {};
  }

  // Copies a file (mode and times kept) or a link to a new to.
  Error Copy(const std::string& from, const std::string& to, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
      // A target of 4096 bytes or more is refused with ENAMETOOLONG, because readlink may have
      // truncated it.
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return Error::FromErrno(n < 0 ? errno : ENAMETOOLONG, "readlink", from);
      target.resize(static_cast<size_t>(n));
      if (::symlink(target.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, "symlink", to);
      journal_.push_back({Kind::kCopied, from, to});
      return {};
    }
    // O_NONBLOCK keeps the open from waiting if the entry was swapped for a FIFO since lstat;
    // O_NOFOLLOW refuses a link.
    base::OwnedFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in.ok()) return Error::FromErrno(errno, "open", from);
    // O_EXCL never overwrites; the new file is journaled at once so a later read or write failure
    // gets it removed by Rollback.
    base::OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return Error::FromErrno(errno, "open", to);
    journal_.push_back({Kind::kCopied, from, to});
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno, "read", from);
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Error::FromErrno(errno, "write", to);
        off += w;
      }
    }
    // The mode is applied only after the data is written, so the file stays 0600 while partial.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return Error::FromErrno(errno, "chmod", to);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.get(), times);
    if (::fsync(out.get()) != 0) return Error::FromErrno(errno, "fsync", to);
    return {};
  }

  void Rollback() {
    // Reverse order undoes children before the directories made for them, so each rmdir meets an
    // empty directory.
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
      bool ok = true;
      switch (it->kind) {
        case Kind::kRenamed:
          ok = RenameNoReplace(it->to, it->from) == 0;
          break;
        case Kind::kCopied:
          ok = ::unlink(it->to.c_str()) == 0 || errno == ENOENT;
          break;
        case Kind::kMadeDir:
          ok = ::rmdir(it->to.c_str()) == 0 || errno == ENOENT;
          break;
      }
      if (!ok) report_.not_restored.push_back(it->to);
    }
    journal_.clear();
  }

  void Commit() {
    for (const Step& s : journal_) {
      // Copied sources are deleted only now, once every step has succeeded.
      if (s.kind == Kind::kCopied) (void)::unlink(s.from.c_str());
    }
    // Deepest first (children were listed before their parents); a
    // directory that still holds kept files stays.
    for (const std::string& dir : source_dirs_) (void)::rmdir(dir.c_str());
    journal_.clear();
  }

  const std::string old_dir_;
  const std::vector<LegacyDestination>& destinations_;
  std::vector<Step> journal_;
  std::vector<std::string> source_dirs_;
  MigrationReport report_;
};

}  // namespace

MigrationReport MigrateTree(const std::string& old_dir, const std::string& default_to,
                            const std::vector<LegacyDestination>& destinations) {
  // The Migration is a temporary, so the caller's destinations outlive it.
  return Migration(old_dir, destinations).Run(default_to);
}

MigrationReport MigrateLegacyDirs(const std::function<void(const std::string&)>& log) {
  auto old_dir = LegacyConfigDir();
  // An unresolvable or absent old directory, or any unresolvable new directory, is nothing to do:
  // an empty report with no error.
  if (!old_dir.ok()) return {};
  struct stat st {};
  if (::lstat(old_dir.value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto config = ConfigDir();
  auto state = StateDir();
  auto data = DataDir();
  auto cache = CacheDir();
  for (const auto* r : {&config, &state, &data, &cache}) {
    if (!r->ok()) return {};
  }
  // "runtime" and "webview" each have a child with its own destination, so they are merged rather
  // than renamed whole.
  const std::vector<LegacyDestination> destinations = {
      {"runtime", base::JoinPath({data.value, kRuntimeDirName})},
      // Launch pages of an earlier run: where this one keeps its own.
      {"runtime/browser-launch", base::JoinPath({state.value, "browser-launch"})},
      {kLogsDirName, base::JoinPath({state.value, kLogsDirName})},
      {kDiagnosticsDirName, base::JoinPath({state.value, kDiagnosticsDirName})},
      {"webview", base::JoinPath({config.value, "webview"})},
      {"webview/cache", base::JoinPath({cache.value, "webview"})},
  };
  MigrationReport report = MigrateTree(old_dir.value, config.value, destinations);
  if (!log) return report;
  // On failure only the failure and the paths not put back are logged; nothing is reported as
  // moved.
  if (report.err) {
    log("LarkSpindle: 无法迁移旧目录 " + old_dir.value + "（" + report.err.message() + "），已保持原样");
    for (const auto& p : report.not_restored) log("LarkSpindle: 未能移回 " + p);
    return report;
  }
  for (const auto& m : report.moved) log("LarkSpindle: 已迁移 " + m);
  for (const auto& k : report.kept) log("LarkSpindle: 新位置已有同名文件，保留 " + k);
  return report;
}

}  // namespace larkspindle::settings
