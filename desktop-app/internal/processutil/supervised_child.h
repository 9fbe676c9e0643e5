#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/logring.h"
#include "internal/base/process.h"
#include "internal/base/timeutil.h"

namespace larkspindle::logging {
class Redactor;
}

namespace larkspindle::processutil {

// One line of a supervised child's log.
struct RingLine {
  std::string at;       // local time, RFC 3339 with offset, whole seconds
  std::string message;  // redacted
  uint64_t run = 0;     // the run whose output this is; 0 for the owner's own lines
  uint64_t seq = 0;     // how many lines were logged before this one
};

// How a run ended by itself (it was neither stopped nor replaced).
struct ChildExit {
  uint64_t run = 0;
  // Empty for exit status 0; else "exit status N", "signal: killed", ...
  base::Error err;
  // This run's output and the owner's lines logged since the run started,
  // oldest first.
  std::vector<std::string> run_messages;
  // The newest line of the log, whoever wrote it; none when the log is empty.
  std::optional<std::string> newest_message;
};

struct SupervisedChildOptions {
  // How many lines the log keeps.
  std::size_t ring_size = 0;
  // Every line is redacted with it; a fresh one for $HOME when empty.
  std::shared_ptr<const logging::Redactor> redactor;
  // Stamps the lines and the start; the system clock when empty.
  std::shared_ptr<base::Clock> clock;
  // Lines are kept without their surrounding white space.
  bool trim_lines = false;
  // Sees each output line, oldest first, on a reader thread before the line
  // is logged; true takes the line out of the log.
  std::function<bool(uint64_t run, std::string_view line)> take_line;
  // The owner decides what an exit means: called once for a run that ended
  // by itself, on the waiter thread, before the child stops counting as
  // running.
  std::function<void(const ChildExit& exit)> on_exit;
};

// SupervisedChild owns one supervised child at a time: it starts the child
// through base::Process (supervised, in a process group of its own, stdout
// and stderr read line by line), numbers its runs, keeps the newest redacted
// output lines together with the owner's own messages, waits for the exit
// and hands it to the owner's classification. A stop kills the whole group.
//
// Lifetime: the waiter of every run is a thread that is joined, never
// detached. Stop waits for the waiter of the run it stops; the destructor
// stops and waits for every waiter. So the hooks may use their owner freely
// as long as the owner declares this member after everything the hooks use
// (it is destroyed first), and never holds a lock a hook takes while it
// calls Start, Stop or the destructor.
//
// The hooks run with no lock of ours held, so they may call every method
// here except Start and Stop.
class SupervisedChild {
 public:
  explicit SupervisedChild(SupervisedChildOptions options);
  ~SupervisedChild();
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;

  // Starts opts.argv (with its env, dir and ctx; the child is killed when
  // ctx ends) as the new current run and returns its number. The run is
  // current before the child exists, so its first lines already count as
  // its own. on_started runs after a successful start and before the exit
  // can be reported. Fails with ErrChildRunning while a child runs, and with
  // base::Process::Start's errors.
  base::Result<uint64_t> Start(base::ProcessOptions opts, const std::function<void(uint64_t run)>& on_started = {});
  // Takes a child handed over across exec (base::StartForHandOver in the
  // program we were before) as the new current run, as Start would have
  // started it with opts (its ctx; argv, env and dir are not used): its
  // output read from the handed pipes, its exit watched. Fails as
  // base::Process::Adopt does, and with ErrChildRunning.
  base::Result<uint64_t> Adopt(const base::HandedChild& child, base::ProcessOptions opts,
                               const std::function<void(uint64_t run)>& on_started = {});

  struct Stopped {
    bool was_running = false;
    base::Error err;  // a kill that failed; a child that had already ended is stopped
  };
  // Kills the running child's group and waits until its exit has been seen;
  // its exit is not handed to on_exit. Nothing when none runs.
  Stopped Stop();

  // The standard input of run, started with base::ProcessStdin::kPipe: as
  // base::Process::WriteStdin and CloseStdin. Once run is no longer the
  // current one, a write fails with "write |1: broken pipe" and a close has
  // nothing left to do.
  base::Error WriteStdin(uint64_t run, std::string_view data);
  base::Error CloseStdin(uint64_t run);

  bool Running() const;
  // True while run is the current one (also while it is being started).
  bool IsCurrent(uint64_t run) const;
  int Pid() const;  // -1 when none runs
  base::SystemTime StartedAt() const;
  // Children started, and exits seen (stopped and replaced ones included).
  uint64_t Started() const;
  uint64_t ExitsObserved() const;

  // Logs a message of the owner (redacted; a blank one is dropped).
  void Log(std::string_view text);
  // The newest `limit` lines (all for limit <= 0), oldest first.
  std::vector<RingLine> Lines(long limit = 0) const;
  std::size_t LineCount() const;
  void ClearLines();

 private:
  struct Waiter {
    uint64_t run = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Start (handed null) or Adopt.
  base::Result<uint64_t> Launch(base::ProcessOptions opts, const base::HandedChild* handed,
                                const std::function<void(uint64_t run)>& on_started);
  std::shared_ptr<base::Process> ProcessOf(uint64_t run) const;
  void CaptureLines(uint64_t run, const std::vector<std::string_view>& lines);
  void WaitForExit(std::shared_ptr<base::Process> proc, uint64_t run);
  // Keeps message (taking its storage, and leaving it the storage of the
  // line it replaces) stamped with at.
  void PushLocked(std::string& message, const std::string& at, uint64_t run);
  const std::string& NowTextLocked();
  // Joins the waiters that have finished, or every waiter (all), or the one of a run.
  void JoinWaiters(bool all, uint64_t run = 0);

  const std::size_t ring_size_;
  const std::shared_ptr<const logging::Redactor> redactor_;
  const std::shared_ptr<base::Clock> clock_;
  const bool trim_lines_;
  const std::function<bool(uint64_t, std::string_view)> take_line_;
  const std::function<void(const ChildExit&)> on_exit_;

  // Orders Start, Stop and the destructor; never taken by a hook.
  std::mutex lifecycle_mu_;

  mutable std::mutex mu_;
  std::shared_ptr<base::Process> process_;
  uint64_t run_ = 0;  // the current run, 0 for none
  uint64_t next_run_ = 1;
  uint64_t run_start_seq_ = 0;
  uint64_t started_ = 0;
  uint64_t exits_observed_ = 0;
  base::SystemTime started_at_{};
  base::LogRing<RingLine> lines_;
  uint64_t seq_ = 0;
  // The formatted time of the last line, reused within the same second.
  int64_t stamp_second_ = INT64_MIN;
  std::string stamp_text_;
  std::vector<Waiter> waiters_;
};

// Start while a child runs.
extern const base::Error ErrChildRunning;

// Whether pgid is the process group of a child that a SupervisedChild of this
// program runs right now: from the return of a successful start until its
// exit has been seen. Every such child leads a group of its own, so its pid
// is its group's id and what it started (unless it left the group) belongs
// to that group. The port clean-up never signals a member of one.
bool IsSupervisedGroup(int pgid);

}  // namespace larkspindle::processutil
