// Preparation of the runtime resources: download with progress, verify,
// install, and the records the UI reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

#include "desktop-app/internal/runtime/archive.h"
#include "desktop-app/internal/runtime/fileutil.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/part_download.h"
#include "desktop-app/internal/runtime/version.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::runtime {

using base::Error;

namespace {

// Takes the errno as a value so a caller can save it before cleanup calls that may overwrite
// errno; both paths go into the message as one string.
Error RenameError(int code, const std::string& from, const std::string& to) {
  return Error::FromErrno(code, "rename", from + " " + to);
}

// Removes a directory tree on every way out unless released.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  // Removal errors are dropped: the destructor runs on error paths, where the error being returned
  // is the one that matters.
  ~TempDirGuard() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  // Called only after the directory has been renamed into place, so the destructor no longer
  // removes anything.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The unpacking directories "<name>.tmp-XXXXXX" beside an installation that
// runs which did not get to clean up (the program was killed or left during
// the unpacking) have left behind. A directory touched since this process
// started may be another run's work in progress and stays.
void RemoveStaleUnpackDirs(const std::string& parent, const std::string& name) {
  const std::string prefix = name + ".tmp-";
  // Only names of exactly the prefix plus six characters match: for name "tools" the prefix
  // "tools.tmp-" has 10 characters, so "tools.tmp-a1B2c3" (16) matches, while "tools" or
  // "tools.tmp-a1B2c3x" do not.
  constexpr std::size_t kSuffixSize = 6;  // mkdtemp's XXXXXX
  (void)base::RemoveStaleEntries(
      parent,
      [&prefix](std::string_view entry) {
        return entry.size() == prefix.size() + kSuffixSize && base::HasPrefix(entry, prefix);
      },
      /*directories=*/true);
}

}  // namespace

// Average bytes per second since start: 3,000,000 bytes over 1.5 s gives 2,000,000. No elapsed
// time gives 0 instead of a division by zero.
int64_t DownloadSpeed(int64_t bytes, std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start).count();
  if (seconds <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(bytes) / seconds);
}

// True only when the record reads, decodes and agrees on every compared field. A changed url,
// hash, version or binary path in the manifest therefore forces a fresh install. An unreadable or
// undecodable record counts as a mismatch, not an error.
bool StateMatches(const std::string& path, std::string_view kind, std::string_view platform,
                  const ResourceDescriptor& d) {
  // Temporary files of writes killed in an earlier run go first.
  (void)base::RemoveStaleTempFiles(base::DirName(path), {base::BaseName(path)});
  // Reads at most kMaxLocalRecordBytes.
  base::Result<std::string> body = base::ReadRegularFile(path, kMaxLocalRecordBytes);
  if (!body.ok()) return false;
  base::Result<ResourceState> s = DecodeResourceState(body.value);
  if (!s.ok()) return false;
  const ResourceState& st = s.value;
  return st.kind == kind && st.platform == platform && st.artifact == d.artifact && st.sha256 == d.sha256 &&
         st.url == d.url && st.version == d.version && st.version_name == d.version_name &&
         st.version_code == d.version_code && st.bin_relative_path == d.bin_relative_path;
}

// Writes the record that StateMatches compares against later, stamped with t in RFC 3339 UTC.
Error WriteResourceState(const std::string& path, std::string_view kind, std::string_view platform,
                         const ResourceDescriptor& d, base::SystemTime t) {
  const ResourceState s = MakeResourceState(kind, platform, d, base::FormatRFC3339UTC(t));
  return WriteFileAtomically(path, EncodeResourceState(s), 0644);
}

// The unpackers drop the top directory, so each listed path is checked with it removed. For
// "platform-tools/adb" this checks dir/adb. Blank entries are skipped, and a directory at the path
// does not count.
bool ResourceFilesReady(const std::string& dir, const ResourceDescriptor& d) {
  const std::string prefix = ArchiveStripPrefix(d.bin_relative_path);
  std::vector<std::string> items{d.bin_relative_path};
  items.insert(items.end(), d.extra_files.begin(), d.extra_files.end());
  for (const std::string& raw : items) {
    const std::string item = base::TrimSpace(raw);
    if (item.empty()) continue;
    const std::string rel = StripArchiveRoot(item, prefix);
    // Unpacking never writes outside dir, so a file up there is not ours.
    if (rel == ".." || base::HasPrefix(rel, "../")) return false;
    if (!base::FileExistsNotDir(base::JoinPath({dir, rel}))) return false;
  }
  return true;
}

// ---- records ----------------------------------------------------------------

void Manager::SetResourceProgress(const std::string& kind, const ResourceDescriptor& d, std::string_view phase,
                                  int64_t downloaded, int64_t total, int64_t speed, bool ready,
                                  std::string message) {
  // An unknown total falls back to the manifest size; a ready record with no count shows the whole
  // size as done.
  if (total <= 0) total = d.size_bytes;
  if (ready && downloaded <= 0) downloaded = total;
  int percent = 0;
  // Percent is clamped to 100 when more arrives than expected. Below the overflow bound it is
  // downloaded*100/total (50 of 200 gives 25). Above it, total is divided first so the
  // multiplication cannot overflow.
  if (total > 0 && downloaded > 0) {
    if (downloaded >= total) {
      percent = 100;
    } else if (downloaded <= std::numeric_limits<int64_t>::max() / 100) {
      percent = static_cast<int>(downloaded * 100 / total);
    } else {
      percent = static_cast<int>(downloaded / (total / 100));  // sizes beyond any disk
    }
  }
  ResourceProgress rec;
  rec.kind = kind;
  rec.artifact = d.artifact;
  rec.version = d.version;
  rec.phase = phase;
  rec.ready = ready;
  rec.downloaded = downloaded;
  rec.total = total;
  rec.percent = percent;
  rec.bytes_per_second = speed;
  rec.message = std::move(message);
  // Timestamp comes from the injected clock, not the system time directly.
  rec.updated_at = base::FormatRFC3339UTC(clock_->Now());
  {
    std::lock_guard<std::mutex> lock(progress_mu_);
    // One record per kind, replaced whole; the lock covers only the store.
    progress_[kind] = rec;
  }
  // Called after the lock is released, so an observer that calls Status(), which takes
  // progress_mu_, does not deadlock.
  if (progress_observer_) progress_observer_(rec);
}

void Manager::SetResourceError(const std::string& kind, const ResourceDescriptor& d, const Error& err) {
  // An empty error still gets a message, the generic fallback. An empty descriptor yields a total
  // of 0.
  SetResourceProgress(kind, d, kPhaseError, 0, 0, 0, false, err ? err.message() : std::string("资源准备失败"));
}

void Manager::SetResourceReady(const std::string& kind, const ResourceDescriptor& d, std::string message) {
  SetResourceProgress(kind, d, kPhaseReady, d.size_bytes, d.size_bytes, 0, true, std::move(message));
}

runtime::Status Manager::Status() const {
  runtime::Status s;
  s.platform = platform_;
  // The map is copied under the lock, so the caller gets a consistent snapshot.
  std::lock_guard<std::mutex> lock(progress_mu_);
  s.resources = progress_;
  return s;
}

base::Result<std::string> Manager::RuntimeRoot() const { return settings::RuntimeDir(); }

bool Manager::EnsureRunning() const {
  std::lock_guard<std::mutex> lock(async_mu_);
  return ensure_running_;
}

// ---- runs -------------------------------------------------------------------

void Manager::StartEnsureAll() {
  // Ensure handles kinds in this order and stops at the first failure.
  StartEnsure({std::string(kKindPlatformTools), std::string(kKindWatchApk), std::string(kKindCloudflared)});
}

void Manager::StartEnsureInstaller() {
  StartEnsure({std::string(kKindPlatformTools), std::string(kKindWatchApk)});
}

// Runs synchronously on the caller's thread and context, serialised with any background run by
// ensure_mu_.
Error Manager::EnsureTunnel(const base::ContextPtr& ctx) { return Ensure(ctx, {std::string(kKindCloudflared)}); }

// Allows at most one background run. A call while one runs returns at once, and its kinds are not
// queued.
void Manager::StartEnsure(std::vector<std::string> kinds) {
  {
    std::lock_guard<std::mutex> lock(async_mu_);
    if (ensure_running_) return;
    ensure_running_ = true;
  }
  // Requires the Manager to be owned by a shared_ptr; the copy keeps it alive for as long as the
  // detached thread runs.
  std::shared_ptr<Manager> self = shared_from_this();
  try {
    std::thread([self, kinds = std::move(kinds)] {
      // Each background run is bounded by run_timeout_.
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), self->run_timeout_);
      (void)self->Ensure(ctx, kinds);
      cancel();
      std::lock_guard<std::mutex> lock(self->async_mu_);
      self->ensure_running_ = false;
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(async_mu_);
    ensure_running_ = false;
  }
}

Error Manager::Ensure(const base::ContextPtr& ctx, const std::vector<std::string>& kinds) {
  // Serialises every Ensure, whether background or EnsureTunnel, so two runs never install the
  // same directory at once.
  std::lock_guard<std::mutex> running(ensure_mu_);
  base::Result<Manifest> m = CurrentManifest(ctx);
  if (!m.ok()) {
    // Nothing can be prepared without the release channel: a resource that
    // is not ready says why, in the channel's own words.
    for (const std::string& kind : kinds) {
      // A resource that is already ready keeps its ready record; only the others show the manifest
      // error.
      bool ready = false;
      {
        std::lock_guard<std::mutex> lock(progress_mu_);
        auto it = progress_.find(kind);
        ready = it != progress_.end() && it->second.ready;
      }
      if (!ready) SetResourceError(kind, ResourceDescriptor{}, m.err);
    }
    return m.err;
  }
  // A desktop build below the manifest minimum stops the run before any resource is touched.
  if (Error err = EnsureDesktopVersion(m.value.desktop_min_version, desktop_version_)) return err;
  for (const std::string& kind : kinds) {
    // Stops at the first failing kind; later kinds keep their previous records.
    if (Error err = EnsureResource(ctx, m.value, kind)) return err;
  }
  return {};
}

Error Manager::EnsureResource(const base::ContextPtr& ctx, const Manifest& m, const std::string& kind) {
  base::Result<ResourceDescriptor> d = m.Resource(kind, platform_);
  if (!d.ok()) {
    SetResourceError(kind, ResourceDescriptor{}, d.err);
    return d.err;
  }
  SetResourceProgress(kind, d.value, kPhaseChecking, 0, 0, 0, false, ResourceLabel(kind) + "检查中");
  Error err;
  // Any kind other than the watch APK and platform tools is installed as the cloudflared archive
  // under "cloudflared/<platform>".
  if (kind == kKindWatchApk) {
    err = EnsureWatchAPK(ctx, d.value);
  } else if (kind == kKindPlatformTools) {
    err = EnsureArchiveResource(ctx, kind, d.value, base::JoinPath({"platform-tools", platform_}));
  } else {
    err = EnsureArchiveResource(ctx, kind, d.value, base::JoinPath({"cloudflared", platform_}));
  }
  // The error record carries the resolved descriptor, so it names the artifact and version.
  if (err) SetResourceError(kind, d.value, err);
  return err;
}

Error Manager::EnsureWatchAPK(const base::ContextPtr& ctx, const ResourceDescriptor& d) {
  const std::string kind(kKindWatchApk);
  base::Result<std::string> root = RuntimeRoot();
  if (!root.ok()) return root.err;
  const std::string dir = base::JoinPath({root.value, "watch-apk"});
  const std::string pkg = base::JoinPath({dir, kWatchApkFileName});
  const std::string state = base::JoinPath({dir, kWatchApkStateName});

  // Both the record and the package file must be present to skip the download.
  if (StateMatches(state, kind, platform_, d) && base::FileExistsNotDir(pkg)) {
    SetResourceReady(kind, d, "手表安装包已就绪");
    return {};
  }

  base::Result<std::string> download = EnsureDownload(ctx, kind, d);
  if (!download.ok()) return download.err;

  SetResourceProgress(kind, d, kPhaseVerifying, d.size_bytes, d.size_bytes, 0, false, "正在写入手表安装包");
  if (Error err = base::MkdirAll(dir, 0755)) return err;
  // The package is copied to ".tmp" and renamed over pkg, so pkg never holds a partly copied file.
  const std::string tmp = pkg + ".tmp";
  if (Error err = CopyFile(download.value, tmp, 0644)) {
    (void)base::RemoveIfExists(tmp);
    return err;
  }
  if (::rename(tmp.c_str(), pkg.c_str()) != 0) {
    // errno is saved before RemoveIfExists can change it.
    const int code = errno;
    (void)base::RemoveIfExists(tmp);
    return RenameError(code, tmp, pkg);
  }
  // The record is written only after the package is in place, so it never describes a package that
  // is not there.
  if (Error err = WriteResourceState(state, kind, platform_, d, clock_->Now())) return err;
  SetResourceReady(kind, d, "手表安装包已就绪");
  return {};
}

// Unpacks into a mkdtemp directory beside install_dir, on the same file system so rename works. It
// checks the files there, writes the record inside, then swaps the directory in. The old
// installation stays untouched until unpacking and checks succeed.
Error Manager::EnsureArchiveResource(const base::ContextPtr& ctx, const std::string& kind, const ResourceDescriptor& d,
                                     const std::string& rel_dir) {
  const std::string label = ResourceLabel(kind);
  base::Result<std::string> root = RuntimeRoot();
  if (!root.ok()) return root.err;
  const std::string install_dir = base::JoinPath({root.value, rel_dir});
  const std::string state = base::JoinPath({install_dir, kArchiveStateName});
  // Clears unpacking directories left by interrupted earlier runs before a new one is made.
  RemoveStaleUnpackDirs(base::DirName(install_dir), base::BaseName(install_dir));

  if (StateMatches(state, kind, platform_, d) && ResourceFilesReady(install_dir, d)) {
    SetResourceReady(kind, d, label + "已就绪");
    return {};
  }

  base::Result<std::string> download = EnsureDownload(ctx, kind, d);
  if (!download.ok()) return download.err;

  const std::string parent = base::DirName(install_dir);
  if (Error err = base::MkdirAll(parent, 0755)) return err;
  std::string pattern = base::JoinPath({parent, base::BaseName(install_dir) + ".tmp-XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return Error::FromErrno(errno, "mkdtemp", pattern);
  const std::string tmp = pattern;
  // From here on, every early return removes the unpacking directory.
  TempDirGuard guard(tmp);

  // Trimmed and lowercased, so " ZIP" is accepted as zip.
  const std::string archive_kind = base::ToLowerAscii(base::TrimSpace(d.archive_kind));
  const std::string prefix = ArchiveStripPrefix(d.bin_relative_path);
  Error err;
  if (archive_kind == "zip") {
    SetResourceProgress(kind, d, kPhaseExtracting, d.size_bytes, d.size_bytes, 0, false, label + "解压中");
    // Limits follow the manifest size: 30 MiB allows 300 MiB, while 10 MiB still gets the 256 MiB
    // floor.
    err = ExtractZip(download.value, tmp, prefix, UnpackLimitsFor(d.size_bytes));
  } else if (archive_kind == "tgz") {
    SetResourceProgress(kind, d, kPhaseExtracting, d.size_bytes, d.size_bytes, 0, false, label + "解压中");
    err = ExtractTGZ(download.value, tmp, prefix, UnpackLimitsFor(d.size_bytes));
  } else {
    return Error::New(fmt::format("不支持的归档格式：{}", d.archive_kind));
  }
  if (err) return err;
  if (!ResourceFilesReady(tmp, d)) return Error::New(fmt::format("{} 解压后缺少预期文件", kind));
  // The record goes inside tmp so it moves into place with the files in the same rename.
  if (Error werr = WriteResourceState(base::JoinPath({tmp, kArchiveStateName}), kind, platform_, d, clock_->Now())) {
    return werr;
  }
  // The unpacking directory is private while it fills; installed, it is
  // laid out like every other runtime directory.
  if (::chmod(tmp.c_str(), 0755) != 0) return Error::FromErrno(errno, "chmod", tmp);
  (void)base::RemoveAll(install_dir);
  // The old directory is removed first because rename cannot replace a non-empty directory.
  if (::rename(tmp.c_str(), install_dir.c_str()) != 0) return RenameError(errno, tmp, install_dir);
  guard.Release();
  SetResourceReady(kind, d, label + "已就绪");
  return {};
}

base::Result<std::string> Manager::EnsureDownload(const base::ContextPtr& ctx, const std::string& kind,
                                                  const ResourceDescriptor& d) {
  const std::string label = ResourceLabel(kind);
  // The manifest has been validated; the name is tested again because it is
  // about to be deleted and written.
  if (!IsPlainFileName(d.artifact)) return ValidateResource(kind, d);
  base::Result<std::string> root = RuntimeRoot();
  if (!root.ok()) return root.err;
  const std::string downloads = base::JoinPath({root.value, "downloads"});
  if (Error err = base::MkdirAll(downloads, 0755)) return err;
  const std::string path = base::JoinPath({downloads, d.artifact});

  // A cached file whose SHA-256 matches is reused. A hashing failure counts as a miss, and the
  // mismatched file is removed below.
  if (base::Result<bool> same = FileMatchesSHA256(path, d.sha256); same.ok() && same.value) {
    SetResourceProgress(kind, d, kPhaseVerifying, d.size_bytes, d.size_bytes, 0, false, label + "下载包已缓存");
    return path;
  }
  (void)base::RemoveIfExists(path);

  const std::string part = path + ".part";
  int64_t total = 0;
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point last{};
  const std::string downloading_message = "正在下载" + label;

  PartDownloadOptions opts;
  opts.url = d.url;
  opts.part_path = part;
  // A server that sends more than the manifest promises is cut off one byte
  // later; the size test below then rejects the file.
  if (d.size_bytes > 0) opts.max_body = static_cast<std::size_t>(d.size_bytes) + 1;
  opts.on_start = [&](const base::HttpResponse& head) {
    // Reset on each start, so a total from an earlier response never carries over.
    total = 0;
    // A body the client decodes on the way in (Content-Encoding) has no
    // known length: its Content-Length counts the encoded bytes.
    const std::string encoding = base::TrimSpace(head.Header("Content-Encoding"));
    // With "gzip", for instance, Content-Length is ignored and the manifest size is used.
    if (encoding.empty() || base::EqualFold(encoding, "identity")) {
      if (base::Result<int64_t> cl = base::ParseInt(base::TrimSpace(head.Header("Content-Length"))); cl.ok()) {
        total = cl.value;
      }
    }
    if (total <= 0) total = d.size_bytes;
    SetResourceProgress(kind, d, kPhaseDownloading, 0, total, 0, false, downloading_message);
    start = last = clock_->Steady();
  };
  // count is the running byte total. Returning the context's error on cancellation aborts the
  // transfer.
  opts.on_piece = [&](int64_t count) -> Error {
    if (ctx && ctx->Done()) return ctx->Err();
    const auto now = clock_->Steady();
    // Updates are throttled to kProgressInterval, except the piece that reaches the total, so the
    // bar reaches 100.
    if (now - last >= kProgressInterval || count == total) {
      SetResourceProgress(kind, d, kPhaseDownloading, count, total, DownloadSpeed(count, start, now), false,
                          downloading_message);
      last = now;
    }
    return {};
  };
  const PartDownload got = DownloadToPart(http_, ctx, opts);
  const base::HttpResponse& resp = got.response;
  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      return Error::Wrap("构造资源下载请求失败", resp.err);
    case base::HttpOutcome::kNoResponse:
      return Error::Wrap("下载资源失败：" + resp.err.message(), resp.err);
    case base::HttpOutcome::kBodyFailed:
    case base::HttpOutcome::kResponse:
      break;
  }
  // The HTTP status is checked before file errors, so a non-200 reply reports the status.
  if (resp.status != 200) return Error::New(fmt::format("下载资源失败：HTTP {}", resp.status));
  if (got.open_err) return got.open_err;
  if (resp.outcome == base::HttpOutcome::kBodyFailed || got.write_err) {
    return Error::Wrap("写入资源文件失败", got.write_err ? got.write_err : resp.err);
  }
  if (got.close_err) return got.close_err;
  SetResourceProgress(kind, d, kPhaseDownloading, got.bytes, total, DownloadSpeed(got.bytes, start, clock_->Steady()),
                      false, downloading_message);

  auto discard = [&] { (void)base::RemoveIfExists(part); };
  struct stat st{};
  // The size is checked only when the manifest states one; a short or long file is removed.
  if (d.size_bytes > 0 && (::stat(part.c_str(), &st) != 0 || st.st_size != d.size_bytes)) {
    discard();
    return Error::New(fmt::format("下载资源大小不匹配：{}", d.artifact));
  }
  const std::string want = base::ToLowerAscii(base::TrimSpace(d.sha256));
  // An empty expected hash always fails. The streamed hash is compared with the lowercased
  // manifest value.
  if (want.empty() || got.sha256 != want) {
    discard();
    return Error::New(fmt::format("下载资源校验失败：{}", d.artifact));
  }
  SetResourceProgress(kind, d, kPhaseVerifying, total, total, 0, false, label + "校验中");
  // Only a file that passed both checks reaches the cache name that the hash test above reuses.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int code = errno;
    discard();
    return RenameError(code, part, path);
  }
  return path;
}

}  // namespace larkspindle::runtime
