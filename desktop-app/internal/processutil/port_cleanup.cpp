#include "desktop-app/internal/processutil/port_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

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

KillOutcome KillListeningProcess(std::string_view address) {
  KillOutcome out;
  const std::string port = ListenPort(address);
  if (port.empty()) {
    out.err = base::Error::New(kInvalidListenAddress);
    return out;
  }
  auto pids = ListeningPidsFromLsof(port);
  if (!pids.ok()) {
    out.err = pids.err;
    return out;
  }
  std::vector<std::string> failed;
  const int self = static_cast<int>(::getpid());
  for (int pid : pids.value) {
    // The port may be one this program listens on itself (a developer address
    // typed with the window's own port): it is never killed, only named.
    if (pid != self && ::kill(pid, SIGKILL) == 0) {
      out.killed = true;
    } else {
      failed.push_back(std::to_string(pid));
    }
  }
  if (!failed.empty()) out.err = base::Error::New("停止端口占用进程失败：" + base::Join(failed, ", "));
  return out;
}

}  // namespace larkspindle::processutil
