/*
 * Carries out the second half of a self-update on Linux. It checks the request, waits until no
 * process runs an executable from the install tree, swaps the unpacked tree in by renaming, then
 * starts the new program and waits for its launch confirmation. ParseArgs turns the command line
 * into a Request, and Run hands that to an Update, which derives the backup, failed-tree and
 * confirmation paths from one timestamp and walks the steps in order. Every outcome writes a phase
 * to the status file and a timestamped line to standard output; exit code 0 means the new tree is
 * kept, 1 any failure.
 */
#include "desktop-app/updater/updater.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "desktop-app/internal/selfupdate/launch.h"
#include "desktop-app/internal/selfupdate/status.h"
#include "desktop-app/internal/selfupdate/tree.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::updater {

namespace {

using namespace std::chrono_literals;

// The one poll interval for the exit wait, the confirmation wait and the stop wait; each loop
// sleeps this long between checks, so a deadline can be passed by up to one interval.
constexpr auto kPoll = 100ms;
// A program asked to stop (SIGTERM) has this long before its group is killed.
constexpr auto kStopGrace = 15s;

// Maps a flag name, without dashes, to the Request field it fills; nullptr marks an unknown flag.
// ParseArgs also uses it to require every string field, so a new flag belongs both here and in
// that list.
std::string* FlagTarget(Request& r, std::string_view name) {
  if (name == "source") return &r.source;
  if (name == "target") return &r.target;
  if (name == "launch") return &r.launch;
  if (name == "status") return &r.status;
  if (name == "backup-root") return &r.backup_root;
  if (name == "platform") return &r.platform;
  if (name == "version") return &r.version;
  if (name == "artifact") return &r.artifact;
  return nullptr;
}

// Each line starts with an RFC 3339 UTC time and is flushed at once, so redirected output holds
// every step up to the last, even when the process ends abruptly.
void Log(const std::string& line) {
  std::printf("%s larkspindle-updater: %s\n", base::FormatRFC3339UTC(base::DefaultClock()->Now()).c_str(),
              line.c_str());
  std::fflush(stdout);
}

// The running executable of pid, "" when it cannot be read (another user's
// process, a kernel thread, a process that has gone).
std::string ExeOf(const std::string& pid) {
  // readlink does not NUL-terminate, so only n bytes are copied, and one byte of the buffer is
  // kept back. Linux appends " (deleted)" to the link of an executable whose file was removed;
  // stripping it keeps a program whose file was replaced counted as running from the tree.
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (base::HasSuffix(exe, kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// How many processes run a program of the tree.
int RunningFrom(const std::string& tree) {
  // The trailing slash keeps a sibling such as "/opt/app-old" from matching the tree "/opt/app".
  // Only all-digit /proc entries are processes, and the updater's own pid is skipped. A directory
  // error ends the scan with the count so far.
  const std::string prefix = tree + "/";
  const std::string self = std::to_string(::getpid());
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
    if (base::HasPrefix(ExeOf(name), prefix)) ++count;
  }
  return count;
}

// Rounds up to whole seconds for messages: 300ms + 999ms = 1299ms truncates to 1, so a 300ms limit
// reads as 1 second, while 60000ms stays 60.
std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(d + 999ms).count());
}

// rename(2) only moves within one file system, which is why the backup root must share the
// target's. The error names both paths.
base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Error::FromErrno(errno, "rename", from + " " + to);
  return {};
}

class Update {
 public:
  // One timestamp names all three per-run paths. The old and failed trees become hidden entries
  // under the backup root, and the confirmation file sits beside the status file.
  explicit Update(const Request& r) : r_(r) {
    stamp_ = base::FileStampUTC(base::DefaultClock()->Now());
    const std::string name = base::BaseName(r_.target);
    old_ = base::JoinPath({r_.backup_root, "." + name + ".old-" + stamp_});
    failed_ = base::JoinPath({r_.backup_root, "." + name + ".failed-" + stamp_});
    confirm_ = base::JoinPath({base::DirName(r_.status), "launch-" + stamp_ + ".json"});
  }

  int Run() {
    // These checks run before any waiting or moving, so a failure only drops the unpacked tree and
    // starts nothing.
    if (r_.platform != "linux") return Refuse(fmt::format("不支持的平台：{}", r_.platform));
    if (!base::IsAbsPath(r_.source) || !base::IsAbsPath(r_.target) || !base::IsAbsPath(r_.backup_root)) {
      return Refuse("更新程序需要绝对路径");
    }
    // RelPath of "<target>/bin/x" gives "bin/x". "." (the target itself) or a path starting with
    // "../" is rejected, because after the swap the program must be found at the same relative
    // place in the new tree.
    if (!base::RelPath(r_.target, r_.launch, &launch_rel_) || launch_rel_ == "." ||
        base::HasPrefix(launch_rel_, "../")) {
      return Refuse(fmt::format("要启动的程序不在安装目录中：{}", r_.launch));
    }

    Status("waiting", "正在等待 Desktop 退出");
    Log("waiting for the programs of " + r_.target + " to exit");
    // Polls /proc until no other process runs from the target. On timeout the update is refused
    // and the still-running program is left alone.
    const auto deadline = std::chrono::steady_clock::now() + r_.exit_wait;
    while (RunningFrom(r_.target) > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Refuse(fmt::format("Desktop 没有在 {} 秒内退出，未安装更新", Seconds(r_.exit_wait)));
      }
      std::this_thread::sleep_for(kPoll);
    }

    // From here on the old program has gone: every way out starts one.
    if (base::Error err = selfupdate::CheckInstallTree(r_.target)) return GiveUp(err.message());
    // The new tree must hold the launch program at the same relative path. This is checked after
    // the target's tree check and before the source's own. Any failure here restarts the old
    // program, which was never moved.
    if (!base::FileExistsNotDir(base::JoinPath({r_.source, launch_rel_}))) {
      return GiveUp(fmt::format("Desktop 更新包内未找到 {}", launch_rel_));
    }
    if (base::Error err = selfupdate::CheckInstallTree(r_.source)) return GiveUp(err.message());

    // The status names old_ as backup before the first rename, so if the process dies between the
    // two renames, the file already tells where the old tree went.
    Status("installing", "正在替换 Desktop", old_);
    Log("moving " + r_.target + " to " + old_);
    if (base::Error err = Rename(r_.target, old_)) return GiveUp("替换 Desktop 失败：" + err.message());
    Log("moving " + r_.source + " to " + r_.target);
    // If moving the source in fails, the first rename is undone. Only when that also fails is the
    // old tree left at old_, reported by Stranded with nothing started.
    if (base::Error err = Rename(r_.source, r_.target)) {
      if (base::Error back = Rename(old_, r_.target)) return Stranded("替换 Desktop 失败：" + err.message(), back);
      return GiveUp("替换 Desktop 失败：" + err.message());
    }

    Status("launching", "正在启动新版本 Desktop", old_);
    std::string why;
    // On success, a failure to remove the backup is only logged. The confirmation file is removed
    // on both paths, so only the status file stays in its folder.
    if (LaunchAndConfirm(&why)) {
      if (base::Error err = base::RemoveAll(old_)) Log("cannot remove " + old_ + ": " + err.message());
      (void)base::RemoveIfExists(confirm_);
      Log("updated to " + r_.version);
      Status("done", fmt::format("Desktop 已更新到 {}", r_.version));
      return 0;
    }
    (void)base::RemoveIfExists(confirm_);
    return RollBack(why);
  }

 private:
  // A status write failure is logged but never stops the update. An empty backup leaves the status
  // without a backup path.
  void Status(const char* phase, const std::string& message, const std::string& backup = "") {
    if (base::Error err =
            selfupdate::WriteStatus(r_.status, selfupdate::NewStatus(phase, message, r_.version, r_.artifact, backup))) {
      Log("cannot write " + r_.status + ": " + err.message());
    }
  }

  // Before anything was moved, with the old program still to be waited for
  // or already gone: the unpacked tree is dropped.
  int Refuse(const std::string& message) {
    // The unpacked source is removed only when it is non-empty and absolute, so RemoveAll never
    // runs on a relative path taken from the command line.
    Log("failed: " + message);
    if (!r_.source.empty() && base::IsAbsPath(r_.source)) (void)base::RemoveAll(r_.source);
    Status(selfupdate::kPhaseFailed, message);
    return 1;
  }

  // Nothing moved, the old program gone: it is started again.
  int GiveUp(const std::string& message) {
    // Refuse logs the message, drops the source and writes the failed status first. The start
    // result is ignored here because Start logs its own failure.
    Refuse(message);
    (void)Start(false);
    return 1;
  }

  // The old tree could not be put back: the status says where it is.
  int Stranded(const std::string& message, const base::Error& back) {
    // old_ stays in the status as the backup path. Nothing is started, because the target may
    // still hold the new tree or may be missing.
    const std::string text = fmt::format("{}；恢复原版本失败：{}；原版本保存在 {}", message, back.message(), old_);
    Log("failed: " + text);
    Status(selfupdate::kPhaseFailed, text, old_);
    return 1;
  }

  // The new tree is moved aside to failed_ first, because rename onto an existing non-empty
  // directory fails. Then old_ goes back and the failed tree is deleted. If either rename fails,
  // Stranded reports where the old tree is.
  int RollBack(const std::string& why) {
    Log("rolling back: " + why);
    if (base::Error err = Rename(r_.target, failed_)) return Stranded(why, err);
    if (base::Error err = Rename(old_, r_.target)) return Stranded(why, err);
    (void)base::RemoveAll(failed_);
    const std::string message = fmt::format("新版本 Desktop 未能启动（{}），已恢复原来的版本", why);
    Status(selfupdate::kPhaseFailed, message);
    (void)Start(false);
    return 1;
  }

  // The program of the tree now at target, with the arguments it had; with
  // confirm, it is asked to confirm its start.
  base::Result<std::shared_ptr<base::Process>> Start(bool confirm) {
    // argv[0] is the launch path, followed by the program's own arguments from after "--". The
    // confirmation path goes in the kLaunchConfirmEnv variable only when confirm is set. A new
    // process group lets KillGroup stop the child together with its children.
    base::ProcessOptions opts;
    opts.argv = {r_.launch};
    opts.argv.insert(opts.argv.end(), r_.program_args.begin(), r_.program_args.end());
    if (confirm) opts.env.emplace_back(selfupdate::kLaunchConfirmEnv, confirm_);
    // Our folder may be the one just replaced.
    const char* home = std::getenv("HOME");
    // HOME is used only when it is set, non-empty and a directory; otherwise the working directory
    // is "/".
    opts.dir = home != nullptr && *home != '\0' && base::IsDir(home) ? home : "/";
    opts.new_process_group = true;
    // Its launch line carries a one-time code: it goes nowhere.
    opts.stdout_to = base::ProcessOutput::Null();
    // stderr is inherited, so the child's errors appear in the updater's own output.
    opts.stderr_to = base::ProcessOutput::Inherit();
    Log("starting " + r_.launch);
    auto started = base::Process::Start(std::move(opts));
    if (!started.ok()) Log("cannot start " + r_.launch + ": " + started.err.message());
    return started;
  }

  // Any earlier confirmation file is deleted first, so only one written after this start counts.
  // Each pass checks, in order: a confirmation whose pid equals the child's, the child having
  // finished, then the deadline. A confirmation carrying another pid is ignored until the
  // deadline. An exit with code 0 gets the shorter reason, without the wait status.
  bool LaunchAndConfirm(std::string* why) {
    (void)base::RemoveIfExists(confirm_);
    auto child = Start(true);
    if (!child.ok()) {
      *why = child.err.message();
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + r_.confirm_wait;
    while (true) {
      if (auto launched = selfupdate::ReadLaunched(confirm_);
          launched.ok() && launched.value.pid == child.value->pid()) {
        Log("the new program runs (service " + launched.value.service + ")");
        return true;
      }
      if (child.value->Finished()) {
        *why = "启动后退出：" + child.value->Wait().message();
        if (child.value->exit_code() == 0) *why = "启动后退出";
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPoll);
    }
    *why = fmt::format("{} 秒内本机服务未就绪", Seconds(r_.confirm_wait));
    // Asked first, so that it stops its own service.
    (void)child.value->Signal(SIGTERM);
    // After SIGTERM the child has up to kStopGrace to finish. Then its whole group is killed and
    // reaped regardless, so no process from the new tree is left before RollBack moves it aside.
    const auto stop_deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!child.value->Finished() && std::chrono::steady_clock::now() < stop_deadline) std::this_thread::sleep_for(kPoll);
    (void)child.value->KillGroup();
    (void)child.value->Wait();
    return false;
  }

  // r_ is a reference, so the Request must outlive the Update; Run keeps that by using a
  // temporary.
  const Request& r_;
  std::string stamp_;
  std::string old_;
  std::string failed_;
  std::string confirm_;
  std::string launch_rel_;
};

}  // namespace

// Accepts "-name" or "--name", with the value after "=" or as the next argument; a repeated flag
// overwrites the earlier one. "--" ends parsing, and everything after it becomes program_args.
// Help returns as soon as it is seen, without the required-flag check. "--version" asks for the
// updater's own version only as the sole argument; otherwise it is the ordinary version flag and
// needs a value.
base::Result<Parsed> ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  Request& r = p.request;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      r.program_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg == "--help" || arg == "-h" || arg == "-help") {
      p.command = Command::kHelp;
      return p;
    }
    // Alone it asks for ours; otherwise it names the version being installed.
    if ((arg == "--version" || arg == "-version") && args.size() == 1) {
      p.command = Command::kVersion;
      return p;
    }
    if (!base::HasPrefix(arg, "-")) return base::Error::New("unexpected argument " + base::Quote(arg));
    // For example, "--exit-timeout-ms=300" gives name "exit-timeout-ms" and value "300", while
    // "-source /x" consumes "/x" as the value. "--source=" keeps an empty value, which the blank
    // check below rejects.
    std::string name = arg.substr(base::HasPrefix(arg, "--") ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Error::New("flag needs an argument: -" + name);
      value = args[++i];
    }
    // Timeouts are whole milliseconds parsed as 64-bit integers. Negative or unparsable values are
    // rejected. Zero is accepted and makes the matching deadline pass at its first check.
    if (name == "exit-timeout-ms" || name == "confirm-timeout-ms") {
      auto ms = base::ParseInt(value, 64);
      if (ms.err || ms.value < 0) return base::Error::New("invalid value " + base::Quote(value) + " for flag -" + name);
      (name == "exit-timeout-ms" ? r.exit_wait : r.confirm_wait) = std::chrono::milliseconds(ms.value);
      continue;
    }
    std::string* target = FlagTarget(r, name);
    if (target == nullptr) return base::Error::New("flag provided but not defined: -" + name);
    *target = value;
  }
  // Runs after all arguments are read, so the first blank flag in this fixed order is reported:
  // giving only --source yields "missing flag: --target".
  for (const char* name : {"source", "target", "launch", "status", "backup-root", "platform", "version", "artifact"}) {
    if (base::IsBlank(*FlagTarget(r, name))) return base::Error::New(std::string("missing flag: --") + name);
  }
  return p;
}

std::string Usage() {
  return "usage: larkspindle-updater --source DIR --target DIR --launch PROGRAM --status FILE\n"
         "                          --backup-root DIR --platform linux --version V --artifact NAME\n"
         "                          [--exit-timeout-ms N] [--confirm-timeout-ms N] [-- PROGRAM-ARGS...]\n"
         "\n"
         "Replaces the LarkSpindle install tree TARGET with the tree SOURCE once every program\n"
         "of TARGET has exited, then starts PROGRAM (inside TARGET) with PROGRAM-ARGS. The old\n"
         "tree is kept under BACKUP-ROOT (on the same file system) until the new program reports\n"
         "a healthy service; otherwise it is put back and started. Progress goes to FILE.\n";
}

// The Update lives only for this call, which keeps its reference to request valid.
int Run(const Request& request) { return Update(request).Run(); }

}  // namespace larkspindle::updater
