// The desktop self-update up to the hand-over to the updater program: the
// channel's tar.gz of the install tree is unpacked beside the running
// program's tree, and larkspindle-updater swaps the two once the program has
// quit.

#include "desktop-app/internal/runtime/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "desktop-app/internal/runtime/archive.h"
#include "desktop-app/internal/runtime/fileutil.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/runtime/part_download.h"
#include "desktop-app/internal/selfupdate/status.h"
#include "desktop-app/internal/selfupdate/tree.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/platform.h"
#include "desktop-app/internal/settings/roots.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::runtime {

using base::Error;

// The one release chosen by CheckForUpdates. A size of 0 switches off the body cap and the size
// test, and makes every download percent 0.
struct Manager::DesktopUpdateTarget {
  std::string version;
  std::string artifact;
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

namespace {

// Holds status.json, updater.log and the helper copies under the runtime root; the
// temporary-directory name below is used only when no runtime root can be found.
constexpr const char* kSelfUpdateDirName = "self-update";
constexpr const char* kTempSelfUpdateDirName = "larkspindle-self-update";
constexpr const char* kDownloadingMessage = "正在下载 Desktop 更新包";
constexpr const char* kDownloadedMessage = "Desktop 更新包已下载";
// This phase is used only in progress records; status.json takes its phases from selfupdate and
// never this one.
constexpr std::string_view kPhaseDownloaded = "downloaded";
constexpr const char* kExtractingMessage = "正在解压 Desktop 更新包";
constexpr const char* kRestartingMessage = "正在启动更新程序，Desktop 将自动重启";
constexpr const char* kStartedMessage = "更新程序已启动，Desktop 将自动重启";
constexpr const char* kNotAnInstallTreeMessage = "当前运行环境不是 LarkSpindle 安装目录，不能自动替换";

// Rounds down and caps at 100, so an overlong body never reports more. For example, 131072 of
// 300000 bytes gives 43, and a size of 0 gives 0.
int PercentOf(int64_t done, int64_t size) {
  if (size <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(done * 100 / size, 100));
}

// Depth-first, entries in lexical order; empty when nothing matches.
base::Result<std::string> FindTreeDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // Entries are gathered before the program test, so a directory that cannot be read fails with
  // its own name in the message.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Error::New(fmt::format("open {}: {}", dir.string(), ec.message()));
  // The directory itself is tried before any of its subdirectories, so a tree packed at the
  // archive's top wins over nested ones.
  if (base::FileExistsNotDir((dir / selfupdate::kDesktopProgramPath).string())) return dir.string();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    // Symbolic links are not followed, and an entry whose type cannot be read is skipped.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    auto found = FindTreeDir(entry.path());
    // The first hit or the first error in a subdirectory ends the whole walk; an empty answer
    // means keep looking.
    if (!found.ok() || !found.value.empty()) return found;
  }
  return std::string();
}

}  // namespace

base::Result<std::string> FindStagedDesktopRoot(const std::string& staging_dir) {
  auto found = FindTreeDir(staging_dir);
  if (!found.ok()) return found.err;
  if (found.value.empty()) return Error::New(fmt::format("Desktop 更新包内未找到 {}", selfupdate::kDesktopProgramPath));
  return found.value;
}

std::string Manager::DesktopUpdateRoot() const {
  // A runtime root error is dropped here and the root falls back to $TMPDIR, or to /tmp when
  // TMPDIR is unset or empty.
  if (auto runtime = RuntimeRoot(); runtime.ok()) return base::JoinPath({runtime.value, kSelfUpdateDirName});
  const char* tmp = std::getenv("TMPDIR");
  return base::JoinPath({tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", kTempSelfUpdateDirName});
}

std::string Manager::DesktopUpdateStatusPath() const { return base::JoinPath({DesktopUpdateRoot(), "status.json"}); }

std::string Manager::ExecutablePath() const {
  return executable_path_.empty() ? settings::internal::ExecutablePath() : executable_path_;
}

std::vector<std::string> Manager::LaunchArgs() const {
  // An explicit list wins. With an overridden executable and no list, nothing is passed, because
  // /proc/self/cmdline describes this process.
  if (launch_args_) return *launch_args_;
  if (!executable_path_.empty()) return {};
  // Arguments are NUL-terminated and read up to 1 MiB. The final NUL is dropped so no empty last
  // argument appears, and argv[0] is removed: "p\0-a\0b\0" becomes -a, b.
  auto cmdline = base::ReadRegularFile("/proc/self/cmdline", 1 << 20);
  if (!cmdline.ok() || cmdline.value.empty()) return {};
  if (cmdline.value.back() == '\0') cmdline.value.pop_back();
  std::vector<std::string> args = base::Split(cmdline.value, std::string_view("\0", 1));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Returns an empty string when nothing stands in the way, otherwise the text to show. A program
// outside any install tree also gets an empty string here; CurrentDesktopInstallPaths refuses it
// later.
std::string Manager::WhyNotSelfReplaceable(const std::string& new_version) const {
  const std::string exe = ExecutablePath();
  const bool owned = package_owner_ ? package_owner_(exe) : selfupdate::PackageManagerOwns(exe);
  if (owned) return fmt::format(kPackageManagedMessage, new_version);
  const std::string tree = selfupdate::InstallTreeOf(exe);
  if (tree.empty()) return "";
  // The tree is renamed away and a new one renamed in beside it.
  for (const std::string& dir : {tree, base::DirName(tree)}) {
    // access() tests the real user's write permission; the first directory that fails produces the
    // read-only message.
    if (::access(dir.c_str(), W_OK) != 0) return fmt::format(kReadOnlyTreeMessage, tree, new_version);
  }
  return "";
}

DesktopUpdateStatus Manager::GetDesktopUpdateStatus() const {
  auto read = selfupdate::ReadStatus(DesktopUpdateStatusPath());
  // Any read failure, including a missing file, gives the empty record.
  if (!read.ok()) return {};
  const selfupdate::Status& s = read.value;
  return {s.phase, s.message, s.version, s.artifact, s.backup_path, s.updated_at};
}

base::Result<DesktopUpdateInstallResult> Manager::PrepareDesktopUpdate(const base::ContextPtr& ctx,
                                                                       const DesktopUpdateProgressFunc& progress) {
  // Two preparations would share the part file, the staging directory and
  // the bundle the updater replaces.
  bool idle = false;
  // Only the first caller turns the flag from false to true; a concurrent caller fails here before
  // writing any status or sending progress.
  if (!desktop_update_running_.compare_exchange_strong(idle, true)) return Error::New(kDesktopUpdateBusyMessage);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{desktop_update_running_};

  // Nothing has been written before this point, so a failed check, an up-to-date program or an
  // uninstallable package leaves status.json as it was.
  base::Result<UpdateCheckResult> check = CheckForUpdates(ctx, "");
  if (!check.ok()) return check.err;
  const UpdateCheckResult& r = check.value;
  if (!r.desktop_update_available) return Error::New("当前 Desktop 已是最新版本");
  if (!r.desktop_installable) {
    return Error::New(base::IsBlank(r.desktop_install_message) ? "当前 Desktop 更新包不可自动安装"
                                                               : r.desktop_install_message);
  }
  const DesktopUpdateTarget t{r.latest_desktop_version, r.desktop_artifact, r.desktop_download_url, r.desktop_sha256,
                              r.desktop_size_bytes};

  const std::string status_path = DesktopUpdateStatusPath();
  // A status that cannot be written never fails the update.
  auto write_status = [&](const char* phase, const std::string& message) {
    (void)selfupdate::WriteStatus(status_path,
                                  selfupdate::NewStatus(phase, message, t.version, t.artifact, "", *clock_));
  };
  // Records go only to a non-empty callback and always carry the channel's stated size as their
  // total.
  auto send = [&](std::string_view phase, const char* message, int percent, int64_t done) {
    if (progress) progress(DesktopUpdateProgress{std::string(phase), message, percent, done, t.size});
  };
  // Every failure after the check passes through here, so status.json ends in the failed phase
  // with the error's exact text.
  auto fail = [&](const Error& err) -> base::Result<DesktopUpdateInstallResult> {
    write_status(selfupdate::kPhaseFailed, err.message());
    return err;
  };

  write_status(selfupdate::kPhaseDownloading, kDownloadingMessage);
  send(kPhaseDownloading, kDownloadingMessage, 0, 0);
  base::Result<std::string> archive = DownloadDesktopArchive(ctx, t, progress);
  if (!archive.ok()) return fail(archive.err);

  send(kPhaseExtracting, kExtractingMessage, 100, t.size);
  // The attempt's stamp, in UTC.
  const std::string stamp = base::FileStampUTC(clock_->Now());
  // The new tree is unpacked beside the current one, so that the updater
  // swaps them by renaming.
  base::Result<std::string> tree = CurrentDesktopInstallPaths();
  // The tree is checked only after the download, so a program outside a tree keeps the fetched
  // archive, and nothing is unpacked or copied.
  if (!tree.ok()) return fail(tree.err);
  // The same stamp names both the unpacked tree and the helper copy; a second attempt within the
  // same second reuses both names.
  base::Result<std::string> source = StageDesktopUpdate(archive.value, tree.value, stamp, t.size);
  if (!source.ok()) return fail(source.err);
  base::Result<std::string> helper = PrepareUpdaterHelper(stamp);
  // Removes the unpacked tree, so a failed attempt leaves nothing beside the install tree.
  if (!helper.ok()) {
    (void)base::RemoveAll(source.value);
    return fail(helper.err);
  }

  send(selfupdate::kPhaseRestarting, kRestartingMessage, 100, t.size);
  // Written before the launch because the updater is handed this same status.json path.
  write_status(selfupdate::kPhaseRestarting, kRestartingMessage);
  if (Error err = StartUpdaterHelper(helper.value, source.value, tree.value, t)) {
    (void)base::RemoveAll(source.value);
    return fail(err);
  }
  // Success means only that the updater started; the swap and the restart happen in that detached
  // process.
  return DesktopUpdateInstallResult{selfupdate::kPhaseRestarting, kStartedMessage, t.version, t.artifact};
}

// Returns a verified archive under <runtime>/downloads. A kept file is reused when it matches;
// otherwise the archive is fetched into a .part file, which is renamed into place only after the
// size and digest checks pass.
base::Result<std::string> Manager::DownloadDesktopArchive(const base::ContextPtr& ctx, const DesktopUpdateTarget& t,
                                                          const DesktopUpdateProgressFunc& progress) const {
  auto send = [&](std::string_view phase, const char* message, int percent, int64_t done) {
    if (progress) progress(DesktopUpdateProgress{std::string(phase), message, percent, done, t.size});
  };
  base::Result<std::string> root = RuntimeRoot();
  if (!root.ok()) return root.err;
  // The channel's name is checked when the manifest is read; it is about to
  // be deleted and written, so it is held to one plain name here as well.
  if (!IsPlainFileName(t.artifact)) return Error::New(fmt::format("Desktop 更新包文件名不合法：{}", t.artifact));
  const std::string downloads = base::JoinPath({root.value, "downloads"});
  if (Error err = base::MkdirAll(downloads, 0755)) return err;
  const std::string path = base::JoinPath({downloads, t.artifact});

  struct stat st{};
  // A kept file must be a regular file of exactly the stated size with a matching SHA-256; an
  // error while reading the digest counts as a mismatch.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == t.size) {
    if (base::Result<bool> same = FileMatchesSHA256(path, t.sha256); same.ok() && same.value) {
      send(kPhaseDownloaded, kDownloadedMessage, 100, t.size);
      return path;
    }
  }
  (void)base::RemoveIfExists(path);

  // The final path only ever holds a complete, checked archive.
  const std::string part = path + ".part";
  PartDownloadOptions opts;
  opts.url = t.url;
  opts.part_path = part;
  // A server sending more than the channel promises is cut one byte later;
  // the size test then rejects the file.
  if (t.size > 0) opts.max_body = static_cast<std::size_t>(t.size) + 1;
  // One write and one progress record per full piece.
  opts.piece_bytes = kDesktopUpdatePieceBytes;
  opts.on_piece = [&](int64_t done) -> Error {
    send(kPhaseDownloading, kDownloadingMessage, PercentOf(done, t.size), done);
    return {};
  };
  const PartDownload got = DownloadToPart(http_, ctx, opts);
  const base::HttpResponse& resp = got.response;
  // A request that could not be built, or that got no response, fails here before the status code
  // is looked at.
  switch (resp.outcome) {
    case base::HttpOutcome::kNotBuilt:
      return Error::Wrap("构造 Desktop 更新下载请求失败", resp.err);
    case base::HttpOutcome::kNoResponse:
      return Error::Wrap("下载 Desktop 更新失败：" + resp.err.message(), resp.err);
    case base::HttpOutcome::kBodyFailed:
    case base::HttpOutcome::kResponse:
      break;
  }
  // The checks run in this order: the status code, then the part file's open and write errors,
  // then a cut-short body, then the close error.
  if (resp.status != 200) return Error::New(fmt::format("下载 Desktop 更新失败：HTTP {}", resp.status));
  if (got.open_err) return got.open_err;
  if (got.write_err) return Error::New("写入 Desktop 更新包失败");
  // Covers a body cut off by cancelling ctx or by the exchange's time limit.
  if (resp.outcome == base::HttpOutcome::kBodyFailed) return Error::New("读取 Desktop 更新响应失败");
  if (got.close_err) return got.close_err;

  auto discard = [&] { (void)base::RemoveIfExists(part); };
  // With the cap at size + 1, an overlong body leaves a part file one byte too large, which fails
  // here; a failing stat fails here too.
  if (t.size > 0 && (::stat(part.c_str(), &st) != 0 || st.st_size != t.size)) {
    discard();
    return Error::New(fmt::format("Desktop 更新包大小不匹配：{}", t.artifact));
  }
  // The channel digest is trimmed and lowercased first, so an uppercase or padded value in the
  // manifest still matches.
  if (got.sha256 != base::ToLowerAscii(base::TrimSpace(t.sha256))) {
    discard();
    return Error::New(fmt::format("Desktop 更新包校验失败：{}", t.artifact));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    // errno is saved before discard() runs, so the removal cannot overwrite it.
    const int code = errno;
    discard();
    return Error::FromErrno(code, "rename", part + " " + path);
  }
  send(kPhaseDownloaded, kDownloadedMessage, 100, t.size);
  return path;
}

// For tree /opt/x and stamp S, the archive is unpacked into /opt/.x.unpack-S, and the tree found
// inside is renamed to /opt/.x.new-S. Both stay on the tree's own file system.
base::Result<std::string> Manager::StageDesktopUpdate(const std::string& archive_path, const std::string& tree,
                                                      const std::string& stamp, int64_t stated_size) const {
  // Hidden names beside the tree, on its file system.
  const std::string parent = base::DirName(tree);
  const std::string name = base::BaseName(tree);
  const std::string staging = base::JoinPath({parent, "." + name + ".unpack-" + stamp});
  const std::string staged = base::JoinPath({parent, "." + name + ".new-" + stamp});
  for (const std::string& dir : {staging, staged}) {
    // Leftovers from an attempt with the same stamp are removed first; a failed removal ends the
    // staging.
    if (Error err = base::RemoveAll(dir)) return err;
  }
  if (Error err = base::MkdirAll(staging, 0755)) return err;
  if (Error err = ExtractTGZ(archive_path, staging, "", UnpackLimitsFor(stated_size))) {
    (void)base::RemoveAll(staging);
    return Error::Wrap("解压 Desktop 更新包失败：" + err.message(), err);
  }
  base::Result<std::string> root = FindStagedDesktopRoot(staging);
  if (!root.ok()) {
    (void)base::RemoveAll(staging);
    return root;
  }
  // Only the found tree moves; a top directory of the archive and anything beside the tree go away
  // with staging.
  if (::rename(root.value.c_str(), staged.c_str()) != 0) {
    const int code = errno;
    (void)base::RemoveAll(staging);
    return Error::FromErrno(code, "rename", root.value + " " + staged);
  }
  (void)base::RemoveAll(staging);
  return staged;
}

base::Result<settings::FoundFile> Manager::ResolveUpdaterHelper() const {
  // Beside the running program, then in the shipped roots: only below
  // directories that pass the ownership rule (settings::Roots).
  auto found = settings::Roots::OpenFor(app_root_, ExecutablePath())
                   ->FindProgram(kUpdaterProgramName,
                                 {base::JoinPath({kUpdaterDirName, platform_, kUpdaterProgramName})});
  // Any lookup failure becomes one message that names the program.
  if (found.ok()) return found;
  return Error::New(fmt::format("未找到 Desktop 更新程序：{}", kUpdaterProgramName));
}

base::Result<std::string> Manager::PrepareUpdaterHelper(const std::string& stamp) const {
  base::Result<settings::FoundFile> updater = ResolveUpdaterHelper();
  if (!updater.ok()) return updater.err;
  const std::string dir = base::JoinPath({DesktopUpdateRoot(), "helper"});
  if (Error err = base::MkdirAll(dir, 0755)) return err;
  // The copy lies outside the tree the updater is about to replace.
  const std::string copy = base::JoinPath({dir, std::string(kUpdaterProgramName) + "-" + stamp});
  // Copied from the file that was checked, not from its path again.
  if (Error err = CopyFile("/proc/self/fd/" + std::to_string(updater.value.file->get()), copy, 0755)) {
    (void)base::RemoveIfExists(copy);
    // The partly written copy was removed just above, so a failed preparation leaves no helper
    // behind.
    return err;
  }
  return copy;
}

base::Result<std::string> Manager::CurrentDesktopInstallPaths() const {
  const std::string exe = ExecutablePath();
  if (exe.empty()) return Error::New("os.Executable: cannot determine the path of the running program");
  const std::string tree = selfupdate::InstallTreeOf(exe);
  if (tree.empty()) return Error::New(kNotAnInstallTreeMessage);
  if (Error err = selfupdate::CheckInstallTree(tree)) return err;
  return tree;
}

Error Manager::StartUpdaterHelper(const std::string& helper, const std::string& source, const std::string& tree,
                                  const DesktopUpdateTarget& t) const {
  const std::string root = DesktopUpdateRoot();
  const std::string log_path = base::JoinPath({root, "updater.log"});
  (void)base::MkdirAll(base::DirName(log_path), 0755);
  // If the log cannot be opened, the updater's output goes to the null device and the launch still
  // proceeds.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

  base::ProcessOptions opts;
  opts.argv = {helper,
               "--source", source,
               "--target", tree,
               "--launch", base::JoinPath({tree, selfupdate::kDesktopProgramPath}),
               "--status", base::JoinPath({root, "status.json"}),
               // The old tree is kept beside the new one: renamed, not copied.
               "--backup-root", base::DirName(tree),
               "--platform", std::string(settings::kPlatformOS),
               "--version", t.version,
               "--artifact", t.artifact};
  // The program starts again as it was started.
  if (std::vector<std::string> args = LaunchArgs(); !args.empty()) {
    // The separator keeps the program's own arguments apart from the updater's flags.
    opts.argv.push_back("--");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  }
  opts.stdin_mode = base::ProcessStdin::kEmpty;
  opts.stdout_to = log >= 0 ? base::ProcessOutput::Fd(log) : base::ProcessOutput::Null();
  opts.stderr_to = log >= 0 ? base::ProcessOutput::Fd(log) : base::ProcessOutput::Null();
  base::Result<int> pid = base::StartDetached(std::move(opts));
  // This process's descriptor is closed whether or not the start succeeded.
  if (log >= 0) ::close(log);
  return pid.err;
}

}  // namespace larkspindle::runtime
