#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/settings/roots.h"
#include "desktop-app/internal/devenv/records.h"
#include "desktop-app/internal/devenv/workspace.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/processutil/port_cleanup.h"
#include "desktop-app/internal/processutil/supervised_child.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/logring.h"
#include "internal/base/timeutil.h"

namespace larkspindle::devenv {

// Lines the log keeps.
inline constexpr std::size_t kMaxLogLines = 300;
// A managed copy still unhealthy this long after its start is started anew.
inline constexpr std::chrono::seconds kRestartGrace{30};

struct ManagerOptions {
  // The shared redactor; a fresh one for $HOME when empty.
  std::shared_ptr<const logging::Redactor> redactor;
  // The log file (trimmed); empty: lines stay in memory only.
  std::string log_path;
  // Stamps, and the restart grace after a start; the system clock when empty.
  std::shared_ptr<base::Clock> clock;
  // Finds go before each start; a DefaultGoLocator when empty.
  std::shared_ptr<GoLocator> go;
  // Frees the developer port; a processutil::ListenerKiller when empty.
  std::shared_ptr<processutil::PortCleaner> port_cleaner;
  // The configuration file the start script's copy reads (LARKSPINDLE_CONFIG).
  std::string service_config_path;
  // Each probe under Ensure gets at most this long (a copy that accepts
  // and stays silent must not hold the call); zero: no limit of its own.
  std::chrono::milliseconds probe_limit{1500};
  // The script runs under this group leader, so that what it starts in the
  // background ends with the program even when the program is killed;
  // empty: base::FindGroupLeader's, beside the executable, when it is there
  // (else the script is started itself).
  std::string group_leader;
  // Whether the program's own regular service listens where the copy is
  // probed (the loopback listen address given): its answer is never taken
  // for the copy's, so it is neither adopted nor freed as the copy.
  std::function<bool(std::string_view listen)> regular_service_listens;
  // Stops the program's own developer service when it listens at the
  // loopback listen address given (then it is the copy); true when it did.
  // The port clean-up spares every child of the program, so a stop without
  // a script of its own ends that copy through its owner instead.
  std::function<bool(std::string_view listen)> stop_developer_service;
};

// Manager supervises the developer copy of the local service that a source
// checkout's scripts/start-local.sh builds and runs on a loopback port. It
// acts only when called: Ensure starts, restarts or adopts the copy, Observe
// only probes, Stop ends it. The script runs as a processutil::SupervisedChild
// in a process group of its own, so that stopping it also ends the copy it
// started; the manager keeps its own log of 300 lines, mirrored to a file.
//
// One mutex guards the state; it is never held while the script is started
// or stopped, while a probe runs or while the port is freed.
//
// A copy that answers is taken for the developer's own only when every
// listener on the developer port is this user's (the kernel's socket tables
// tell whose): another user's server there is never adopted, no script is
// started against it, and the status says the port is taken.
class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Brings the copy into the state cfg asks for; ctx bounds the probes and
  // is the script's context (its end kills the script's group).
  Status Ensure(const base::ContextPtr& ctx, const Config& cfg);
  // Probes and reports; never starts or stops anything.
  Status Observe(const base::ContextPtr& ctx, const Config& cfg);
  // Ends the copy: the script's group when the manager runs one, else, when
  // the last configuration is enabled, every listener of its port.
  base::Error Stop();
  Status GetStatus();
  // The newest limit lines (all for limit <= 0), oldest first.
  std::vector<LogLine> GetLogs(long limit);
  void ClearLogs();
  const std::string& LogPath() const { return log_path_; }

 private:
  // *others tells whether another user's program holds the port (the
  // result is then not OK and says so).
  Health Probe(const base::ContextPtr& ctx, const std::string& base_url, bool* others);
  // Probe under the probe limit.
  Health ProbeLimited(const base::ContextPtr& ctx, const std::string& base_url, bool* others);
  base::Error StartWorkspace(const base::ContextPtr& ctx, const Config& cfg);
  Status InvalidStatus(const Config& received, const base::Error& err);
  Status StatusLocked() const;
  bool ManagedLocked() const { return managed_run_ != 0; }
  bool RestartDueLocked() const;
  void AppendLocked(std::string_view text);
  void RecordLog(std::string_view text);
  void WriteLine(const LogLine& line) const;
  void RecordExit(const processutil::ChildExit& exit);
  std::string NowText() const;

  const std::shared_ptr<const logging::Redactor> redactor_;
  const std::string log_path_;
  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<GoLocator> go_;
  const std::shared_ptr<processutil::PortCleaner> port_cleaner_;
  const std::string service_config_path_;
  const std::chrono::milliseconds probe_limit_;
  const base::GroupLeaderFile group_leader_;
  const std::function<bool(std::string_view)> regular_service_listens_;
  const std::function<bool(std::string_view)> stop_developer_service_;
  const base::HttpClient http_;

  mutable std::mutex mu_;
  uint64_t managed_run_ = 0;  // the script's run while the manager holds it
  std::optional<base::SystemTime> started_at_;
  // The monotonic reading of the same start, for its age: the wall clock may be set back.
  std::chrono::steady_clock::time_point started_steady_{};
  base::LogRing<LogLine> lines_{kMaxLogLines};
  // Lines ever logged, and how many of them came before the script's current
  // run: an exit is judged by its own run's lines only.
  uint64_t logged_ = 0;
  uint64_t logged_before_run_ = 0;
  std::optional<Health> last_health_;
  std::string last_error_;
  Config last_config_;

  // Last: its tasks use the members above, and it waits for them when it goes first.
  processutil::SupervisedChild child_;
};

// A manager whose log is developer-environment.log in the desktop
// configuration directory's logs (memory only when that is unknown), with
// the rest of options as given.
std::shared_ptr<Manager> NewManager(std::shared_ptr<const logging::Redactor> redactor, ManagerOptions options = {});
std::shared_ptr<Manager> NewManagerWithLogPath(std::shared_ptr<const logging::Redactor> redactor,
                                               std::string log_path);

}  // namespace larkspindle::devenv
