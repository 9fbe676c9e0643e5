#include "desktop-app/internal/processutil/port_cleanup.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "desktop-app/internal/processutil/sockets.h"
#include "desktop-app/internal/processutil/supervised_child.h"
#include "internal/base/files.h"
#include "internal/base/hostport.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace larkspindle::processutil {

std::string ListenPort(std::string_view address) {
  auto hp = base::SplitHostPort(base::TrimSpace(address));
  if (!hp.ok()) return "";
  auto port = base::ParsePort(hp.value.port);
  return port.ok() ? std::to_string(port.value) : "";
}

std::vector<int> ParsePidList(std::string_view output) {
  std::vector<int> pids;
  for (const std::string& line : base::Split(output, "\n")) {
    auto n = base::ParseInt(base::TrimSpace(line), 32);
    if (!n.ok() || n.value <= 0) continue;
    pids.push_back(static_cast<int>(n.value));
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

base::Result<std::vector<int>> ListeningPidsFromLsof(std::string_view port) {
  const std::string checked = ListenPort(std::string("127.0.0.1:") + std::string(port));
  if (checked.empty()) return base::Error::New(kInvalidListenAddress);
  base::ProcessOptions opts;
  opts.argv = {"lsof", "-nP", "-tiTCP:" + checked, "-sTCP:LISTEN"};
  base::RunResult run = base::Run(std::move(opts));
  if (run.err) {
    if (base::Is(run.err, base::ErrExitStatus) && run.exit_code == 1) return std::vector<int>{};
    return run.err;
  }
  return ParsePidList(run.stdout_text);
}

namespace {

// The real user id of pid, the first field of the "Uid:" line of its status;
// none when that cannot be read.
std::optional<uid_t> RealUid(int pid) {
  auto status = base::ReadRegularFile("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!status.ok()) return std::nullopt;
  for (const std::string& line : base::Split(status.value, "\n")) {
    if (!base::HasPrefix(line, "Uid:")) continue;
    const std::vector<std::string> fields = base::Fields(line.substr(4));
    if (fields.empty()) return std::nullopt;
    auto uid = base::ParseUint(fields.front(), 32);
    if (!uid.ok()) return std::nullopt;
    return static_cast<uid_t>(uid.value);
  }
  return std::nullopt;
}

// A listener that is not ours to kill: this program, a child it supervises
// or what that child started, another user's process, or one we cannot tell.
bool Spared(int pid) {
  if (IsSupervisedGroup(pid)) return true;
  const pid_t group = ::getpgid(pid);
  if (group < 0 || IsSupervisedGroup(group)) return true;
  const std::optional<uid_t> uid = RealUid(pid);
  return !uid || *uid != ::getuid();
}

// Whether pid listens on port now: lsof answered a moment ago, and the
// process it named may have ended and its number gone to another since.
bool ListensOn(int pid, int port) {
  auto listeners = TcpListeners(port);
  return listeners.ok() && HoldsListener(pid, listeners.value);
}

// Sends SIGKILL to pid unless it is spared or no longer listens on port;
// true when the signal was sent.
bool KillListener(int pid, int port) {
  if (pid == 1 || pid == static_cast<int>(::getpid())) return false;
  // Pinned first: the checks and the signal then concern one process, even
  // if it ends meanwhile and its number goes to another.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno != ENOSYS) return false;  // gone
    return !Spared(pid) && ListensOn(pid, port) && ::kill(pid, SIGKILL) == 0;
  }
  // What was read under its number is the pinned process's only while that
  // process is still there (it holds its number until it is reaped).
  const bool sent = !Spared(pid) && ListensOn(pid, port) &&
                    ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 &&
                    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

}  // namespace

KillOutcome KillListeningProcess(std::string_view address) {
  KillOutcome out;
  const std::string port = ListenPort(address);
  if (port.empty()) {
    out.err = base::Error::New(kInvalidListenAddress);
    return out;
  }
  const int port_number = std::stoi(port);
  auto pids = ListeningPidsFromLsof(port);
  if (!pids.ok()) {
    out.err = pids.err;
    return out;
  }
  std::vector<std::string> failed;
  for (int pid : pids.value) {
    // The port may be one this program or a child of its own listens on (a
    // developer address typed with the window's or the service's port):
    // such a listener is never killed, only named, as is one that could not
    // be killed.
    if (KillListener(pid, port_number)) {
      out.killed = true;
    } else {
      failed.push_back(std::to_string(pid));
    }
  }
  if (!failed.empty()) out.err = base::Error::New("停止端口占用进程失败：" + base::Join(failed, ", "));
  return out;
}

}  // namespace larkspindle::processutil
