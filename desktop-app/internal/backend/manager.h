#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/backend/records.h"
#include "desktop-app/internal/processutil/supervised_child.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace larkspindle::logging {
class Redactor;
}

namespace larkspindle::backend {

struct EarlyStart;

// AdoptBackend while a service runs.
extern const base::Error ErrAlreadyRunning;

// Ends a service started early that no manager took over (the start-up that
// would have adopted it does not come, or gave way): kills its process group
// and reaps it. Only in the program it was handed to.
void EndEarlyStart(const EarlyStart& early);

// The number of output lines a manager keeps.
inline constexpr std::size_t kLogRingSize = 400;
// The line in which the service announces its widget endpoint starts so.
inline constexpr std::string_view kWidgetEndpointPrefix = "LARKSPINDLE_WIDGET_ENDPOINT=";
// Once it has bound its listen address the service writes the line
// "larkspindle <version> (<commit>) serving on <listen>, public base URL ...".
inline constexpr std::string_view kServingLinePrefix = "larkspindle ";
inline constexpr std::string_view kServingMarker = " serving on ";

class Manager;
// A manager with no process, an empty log and no last error. The redactor is
// shared with the other managers; the clock stamps log lines and starts.
std::shared_ptr<Manager> NewManager(BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor,
                                    std::shared_ptr<base::Clock> clock = base::DefaultClock());

// Manager supervises one process of the local service: it locates the
// executable, starts it with a start configuration, keeps the newest 400
// redacted output lines, catches the widget endpoint announcement, watches
// for the exit and reports a status record. Nothing restarts the service by
// itself.
//
// The process itself, its output lines and its exit belong to a
// processutil::SupervisedChild; this manager decides what the lines and the
// exit mean. One mutex guards the rest of the state; it is never held while
// a process is spawned, killed or waited for. Start, stop and restart are
// serialised among themselves by a second lock. A manager that goes away
// kills its process and waits for it.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  struct Token {
   private:
    Token() = default;
    friend std::shared_ptr<Manager> NewManager(BinaryLocator, std::shared_ptr<const logging::Redactor>,
                                               std::shared_ptr<base::Clock>);
  };
  // Created through NewManager only: the tasks of a run refer to the manager
  // through its shared pointer.
  Manager(Token, BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor,
          std::shared_ptr<base::Clock> clock);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the service unless one runs already (then the configuration is
  // ignored and the result is success). The process is killed when ctx ends.
  // A missing executable gives ErrBinaryNotFound; a process that cannot be
  // started gives the system's error, which also becomes the last error.
  // An automatic start while the user's stop holds starts nothing and gives
  // ErrStoppedByUser; a user's start ends the hold.
  base::Error StartBackend(const base::ContextPtr& ctx, const StartConfig& cfg, Starter starter = Starter::kUser);
  // Takes the service that the first stage started before this program
  // loaded (early_start.h) as its current process, as StartBackend would
  // have started it with early's configuration and executable: its output
  // logged, its exit watched, killed when ctx ends. Fails, leaving the child
  // to whoever has it, while a service runs (ErrAlreadyRunning) or the
  // user's stop holds (ErrStoppedByUser: it is an automatic start), or when
  // it is not a child of ours (then also the last error, as for a start).
  base::Error AdoptBackend(const base::ContextPtr& ctx, const EarlyStart& early);
  // Kills the running service (SIGKILL to its group) and waits for it;
  // success when none runs.
  base::Error StopBackend();
  // The user's stop: StopBackend, and the service stays stopped against
  // automatic starts until a start of the user's.
  base::Error StopBackendByUser();
  // Stop (its error ignored), then start with cfg; an automatic restart while
  // the user's stop holds touches nothing and gives ErrStoppedByUser.
  base::Error RestartBackend(const base::ContextPtr& ctx, const StartConfig& cfg, Starter starter = Starter::kUser);
  // Whether the user's stop holds.
  bool StoppedByUser() const;

  DesktopStatus Status();
  // The newest `limit` lines, oldest first; limit <= 0 gives all.
  std::vector<LogLine> GetBackendLogs(long limit) const;
  StartConfig LastStartConfig() const;
  std::string WidgetEndpoint() const;
  // Blocks until the running service has announced its widget endpoint and
  // returns it; on the end of ctx, an empty text and ctx's error.
  base::Result<std::string> WaitForWidgetEndpoint(const base::ContextPtr& ctx) const;

  // The local health check with the last start configuration, and with a
  // given one; the result is stored as the last health (health.cpp).
  base::Result<health::HealthStatus> CheckHealth(const base::ContextPtr& ctx);
  base::Result<health::HealthStatus> CheckHealthWithConfig(const base::ContextPtr& ctx, const StartConfig& cfg);

  // Waits, bounded by ctx, until the current process has announced with its
  // serving line that it listens on the port of listen, or has ended.
  // Success when it serves there. Otherwise the error carries the text the
  // caller shows: the process's own exit message when it ended with one,
  // else the connection message of the local check.
  base::Error WaitForServing(const base::ContextPtr& ctx, std::string_view listen) const;
  // The local check of the process this manager started: another program on
  // the port may answer /healthz too, so an answer counts only when the
  // current process serves on the probed port (WaitForServing) and still
  // runs once the answer is in. Otherwise the record is not OK, carries the
  // endpoint and WaitForServing's text, and the error is that text. The
  // result is stored as the last health, as with CheckHealthWithConfig.
  base::Result<health::HealthStatus> CheckOwnHealthWithConfig(const base::ContextPtr& ctx, const StartConfig& cfg);

  // How many processes were started, and how many of them have been seen to
  // end, stopped or replaced ones included (diagnostics; they tell a caller
  // that every waiter task has finished).
  uint64_t ProcessesStarted() const;
  uint64_t ExitsObserved() const;

  // Told of every exit of the service that nobody asked for (not of a stop
  // or a restart), with the run and why it ended (empty for exit status 0);
  // on the exit waiter's thread, after the status shows the exit.
  using ExitObserver = std::function<void(uint64_t run, const std::string& why)>;
  void SetExitObserver(ExitObserver observer);

  // The last stored health result (none before the first).
  std::shared_ptr<const health::HealthStatus> LastHealth() const;
  // Stores a health result as the last one.
  void RememberHealth(std::shared_ptr<const health::HealthStatus> status);

 private:
  // Closed (and replaced) whenever the widget endpoint is set or cleared.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };

  // What the current process has shown of itself so far.
  enum class Presence { kNone, kStarting, kServing, kEnded };
  struct Serving {
    Presence presence = Presence::kNone;
    uint64_t run = 0;
    std::string listen;  // as the serving line names it
  };

  // Starts (handed null) or adopts the process of opts, and records the run.
  base::Error Launch(base::ProcessOptions opts, const base::HandedChild* handed, const ResolvedBinary& bin,
                     const StartConfig& cfg);
  // StopBackend with lifecycle_mu_ held.
  base::Error StopLocked();
  // Takes a widget endpoint announcement of the service out of its output,
  // and notes the serving line (which stays in the log).
  bool TakeEndpointLine(uint64_t run, std::string_view line);
  void RecordExit(const processutil::ChildExit& exit);
  void SetEndpointLocked(std::string endpoint);
  // Closes the changed signal and puts a fresh one in its place.
  void FireChangedLocked();
  Serving ServingLocked() const;
  // Blocks until ready() holds (it is called with mu_ held) or ctx ends;
  // false when ctx ended first. A null ctx never ends.
  bool WaitUntil(const base::ContextPtr& ctx, const std::function<bool()>& ready) const;
  // WaitForServing, and the run that serves.
  base::Result<uint64_t> WaitForServingRun(const base::ContextPtr& ctx, std::string_view listen) const;
  // The same without waiting.
  base::Result<uint64_t> ServingRunLocked(std::string_view listen) const;

  const BinaryLocator locator_;
  const std::shared_ptr<const logging::Redactor> redactor_;
  const std::shared_ptr<base::Clock> clock_;

  // Serialises start, stop and restart; never taken while mu_ is held.
  std::mutex lifecycle_mu_;

  mutable std::mutex mu_;
  ResolvedBinary resolved_;
  std::shared_ptr<const health::HealthStatus> last_health_;
  StartConfig last_config_;
  std::string last_error_;
  std::string widget_endpoint_;
  // The user's stop holds; written under lifecycle_mu_ as well.
  bool stopped_by_user_ = false;
  // The current process's run (0 when none has been started since the last
  // stop), the run that wrote its serving line and the listen address it
  // named, and the run that ended by itself.
  uint64_t run_ = 0;
  uint64_t serving_run_ = 0;
  std::string serving_listen_;
  uint64_t ended_run_ = 0;
  // Fired whenever the widget endpoint is set or cleared, a serving line
  // arrives or the process goes.
  std::shared_ptr<Signal> changed_;
  ExitObserver exit_observer_;

  // Last: its tasks use the members above, and it waits for them when it
  // goes first.
  processutil::SupervisedChild child_;
};

// The text an abnormal exit is shown with: a fixed hint when the exit error
// or the newest output line (either, in any letter case) mentions an address
// in use, a missing Codex access token or a permission problem; else the
// exit error's text, trimmed.
std::string ClassifyProcessError(std::string_view err_text, const std::string* newest_line);

// The normalised endpoint when line announces a valid widget endpoint.
base::Result<std::string> ParseWidgetEndpointLine(std::string_view line);

// The listen address named by the service's serving line; none for any
// other line.
std::optional<std::string> ParseServingLine(std::string_view line);

}  // namespace larkspindle::backend
