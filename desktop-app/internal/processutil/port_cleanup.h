#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::processutil {

// The address given to KillListeningProcess is not host:port with a port of
// 1 to 65535 written in ASCII digits.
inline constexpr const char* kInvalidListenAddress = "监听地址不合法";

struct KillOutcome {
  bool killed = false;  // at least one process was killed
  base::Error err;
};

// Frees a TCP port by sending SIGKILL to every process that listens on it,
// whatever address it is bound to (the host of the address plays no part).
// `lsof` from PATH lists the listeners; its exit status 1 means nobody
// listens. A pid that cannot be killed is named in the error while the others
// are still killed. Never killed, and named the same way: PID 1, this
// program, a child it supervises and what that child started (its process
// group, IsSupervisedGroup), a process whose real user is not ours and one
// whose user or group cannot be read, nor one that no longer listens on the
// port when it is signalled (lsof answered a moment before: its number may
// have gone to another process meanwhile). So a clean-up that freed nothing
// never reads as success. Only a plain decimal port is handed to `lsof`, which
// would read a range such as "1-65535" as every listener of the machine.
KillOutcome KillListeningProcess(std::string_view address);

// Frees the port of a listen address of whatever listens there.
class PortCleaner {
 public:
  virtual ~PortCleaner() = default;
  virtual KillOutcome FreePort(std::string_view address) = 0;
};

// The clean-up KillListeningProcess does.
class ListenerKiller final : public PortCleaner {
 public:
  KillOutcome FreePort(std::string_view address) override { return KillListeningProcess(address); }
};

// The sorted, distinct pids that listen on port (1 to 65535 in ASCII digits),
// as `lsof -nP -tiTCP:<port> -sTCP:LISTEN` lists them; empty when nothing
// listens.
base::Result<std::vector<int>> ListeningPidsFromLsof(std::string_view port);

// The positive decimal pids in lsof's terse output, one per line, sorted and
// without duplicates; every other line is skipped.
std::vector<int> ParsePidList(std::string_view output);

// The port of a listen address as a decimal text of 1 to 65535, or an empty
// text when the address has no such port.
std::string ListenPort(std::string_view address);

}  // namespace larkspindle::processutil
