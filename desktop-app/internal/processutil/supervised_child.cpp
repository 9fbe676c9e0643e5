#include "desktop-app/internal/processutil/supervised_child.h"

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/text.h"

namespace larkspindle::processutil {

const base::Error ErrChildRunning = base::Error::New("a supervised child is already running");

namespace {

// The groups of the supervised children that run now, across the program.
struct GroupRegistry {
  std::mutex mu;
  std::multiset<int> groups;
};

GroupRegistry& Groups() {
  // Never destroyed: waiters may still end children while the program exits.
  static GroupRegistry* registry = new GroupRegistry();
  return *registry;
}

void AddGroup(int pgid) {
  GroupRegistry& r = Groups();
  std::lock_guard lock(r.mu);
  r.groups.insert(pgid);
}

void RemoveGroup(int pgid) {
  GroupRegistry& r = Groups();
  std::lock_guard lock(r.mu);
  if (auto it = r.groups.find(pgid); it != r.groups.end()) r.groups.erase(it);
}

}  // namespace

bool IsSupervisedGroup(int pgid) {
  if (pgid <= 0) return false;
  GroupRegistry& r = Groups();
  std::lock_guard lock(r.mu);
  return r.groups.count(pgid) != 0;
}

SupervisedChild::SupervisedChild(SupervisedChildOptions o)
    : ring_size_(o.ring_size),
      redactor_(o.redactor ? std::move(o.redactor) : logging::NewRedactor()),
      clock_(o.clock ? std::move(o.clock) : base::DefaultClock()),
      trim_lines_(o.trim_lines),
      take_line_(std::move(o.take_line)),
      on_exit_(std::move(o.on_exit)),
      lines_(o.ring_size) {}

SupervisedChild::~SupervisedChild() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lock(mu_);
    proc = std::move(process_);
    run_ = 0;
  }
  if (proc) (void)proc->KillGroup();
  JoinWaiters(true);
}

base::Result<uint64_t> SupervisedChild::Start(base::ProcessOptions opts,
                                              const std::function<void(uint64_t run)>& on_started) {
  return Launch(std::move(opts), nullptr, on_started);
}

base::Result<uint64_t> SupervisedChild::Adopt(const base::HandedChild& child, base::ProcessOptions opts,
                                              const std::function<void(uint64_t run)>& on_started) {
  return Launch(std::move(opts), &child, on_started);
}

base::Result<uint64_t> SupervisedChild::Launch(base::ProcessOptions opts, const base::HandedChild* handed,
                                               const std::function<void(uint64_t run)>& on_started) {
  std::lock_guard lifecycle(lifecycle_mu_);
  JoinWaiters(false);
  uint64_t run = 0;
  {
    std::lock_guard lock(mu_);
    if (process_) return ErrChildRunning;
    run = next_run_++;
    run_ = run;
    run_start_seq_ = seq_;
  }
  auto on_lines = [this, run](const std::vector<std::string_view>& lines) { CaptureLines(run, lines); };
  opts.stdout_to = base::ProcessOutput::Pipe();
  opts.stderr_to = base::ProcessOutput::Pipe();
  opts.on_stdout_line = nullptr;
  opts.on_stderr_line = nullptr;
  opts.on_stdout_lines = on_lines;
  opts.on_stderr_lines = on_lines;
  // Its own group, so that a stop, the end of ctx or its own exit leaves
  // nothing of it behind; supervised, so that it does not outlive us.
  opts.new_process_group = true;
  opts.kill_group_on_exit = true;
  opts.supervised = true;
  auto started = handed ? base::Process::Adopt(*handed, std::move(opts)) : base::Process::Start(std::move(opts));
  if (!started.ok()) {
    std::lock_guard lock(mu_);
    run_ = 0;
    return started.err;
  }
  std::shared_ptr<base::Process> proc = std::move(started.value);
  AddGroup(proc->pid());
  {
    std::lock_guard lock(mu_);
    process_ = proc;
    ++started_;
    started_at_ = clock_->Now();
  }
  if (on_started) on_started(run);

  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread waiter([this, proc, run, done] {
      WaitForExit(proc, run);
      done->store(true);
    });
    std::lock_guard lock(mu_);
    waiters_.push_back(Waiter{run, std::move(waiter), done});
  } catch (const std::system_error& e) {
    // Nobody could watch it: it must not run.
    (void)proc->KillGroup();
    (void)proc->Wait();
    RemoveGroup(proc->pid());
    std::lock_guard lock(mu_);
    process_.reset();
    run_ = 0;
    ++exits_observed_;
    return base::Error::New(std::string("cannot watch the child: ") + e.what());
  }
  return run;
}

SupervisedChild::Stopped SupervisedChild::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::shared_ptr<base::Process> proc;
  uint64_t run = 0;
  {
    std::lock_guard lock(mu_);
    if (!process_) return {};
    proc = std::move(process_);
    run = run_;
    run_ = 0;
  }
  Stopped stopped{true, proc->KillGroup()};
  // A child that has already ended is stopped as asked.
  if (base::Is(stopped.err, base::ErrProcessDone)) stopped.err = {};
  JoinWaiters(false, run);
  return stopped;
}

std::shared_ptr<base::Process> SupervisedChild::ProcessOf(uint64_t run) const {
  std::lock_guard lock(mu_);
  return run != 0 && run == run_ ? process_ : nullptr;
}

base::Error SupervisedChild::WriteStdin(uint64_t run, std::string_view data) {
  const std::shared_ptr<base::Process> proc = ProcessOf(run);
  if (!proc) return base::Error::FromErrno(EPIPE, "write", "|1");
  return proc->WriteStdin(data);
}

base::Error SupervisedChild::CloseStdin(uint64_t run) {
  const std::shared_ptr<base::Process> proc = ProcessOf(run);
  // A run that has ended took its end of the pipe with it.
  if (!proc) return {};
  return proc->CloseStdin();
}

void SupervisedChild::JoinWaiters(bool all, uint64_t run) {
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (all || it->done->load() || (run != 0 && it->run == run)) {
        joining.push_back(std::move(it->thread));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : joining) t.join();
}

void SupervisedChild::WaitForExit(std::shared_ptr<base::Process> proc, uint64_t run) {
  // Wait returns after both readers have delivered their last line, and
  // after what was left of the group has been killed.
  const base::Error err = proc->Wait();
  RemoveGroup(proc->pid());
  std::optional<ChildExit> exit;
  {
    std::lock_guard lock(mu_);
    if (run != run_ || process_ != proc) {
      ++exits_observed_;  // stopped or replaced: nothing to report
      return;
    }
    exit.emplace();
    exit->run = run;
    exit->err = err;
    for (const RingLine& line : lines_.Newest()) {
      if (line.run == run || (line.run == 0 && line.seq >= run_start_seq_)) exit->run_messages.push_back(line.message);
    }
    if (!lines_.Empty()) exit->newest_message = lines_.Back().message;
  }
  // The child still counts as running while the owner records the exit, so
  // that nobody sees it gone without its outcome.
  if (on_exit_) on_exit_(*exit);
  std::lock_guard lock(mu_);
  ++exits_observed_;
  if (run == run_ && process_ == proc) {
    process_.reset();
    run_ = 0;
  }
}

namespace {

// The line without its surrounding white space, in place.
void TrimInPlace(std::string& line) {
  const std::string_view kept = base::TrimSpaceView(line);
  if (kept.size() == line.size()) return;
  const size_t start = static_cast<size_t>(kept.data() - line.data());
  line.erase(start + kept.size());
  line.erase(0, start);
}

// Trims message when trim is set; false when that leaves nothing to keep.
bool TrimAndKeep(std::string& message, bool trim) {
  if (!trim) return true;
  TrimInPlace(message);
  return !message.empty();
}

}  // namespace

void SupervisedChild::CaptureLines(uint64_t run, const std::vector<std::string_view>& lines) {
  // Each reader thread keeps its scratch between blocks, and the messages
  // trade their storage with the ring's slots: a child that logs steadily
  // costs no allocation per line.
  thread_local std::vector<std::string_view> kept;
  thread_local std::vector<std::string> messages;
  kept.clear();
  for (std::string_view line : lines) {
    if (take_line_ && take_line_(run, line)) continue;
    if (base::IsBlankLine(line)) continue;
    kept.push_back(line);
  }
  // Of one block only the newest ring-full can survive it; only those are
  // redacted (redaction keeps no state: done before taking the lock).
  const std::size_t skip = kept.size() > ring_size_ ? kept.size() - ring_size_ : 0;
  std::size_t count = 0;
  for (std::size_t i = skip; i < kept.size(); ++i) {
    if (messages.size() == count) messages.emplace_back();
    std::string& message = messages[count];
    redactor_->RedactInto(kept[i], message);
    if (TrimAndKeep(message, trim_lines_)) ++count;
  }
  if (count == 0) return;
  std::lock_guard lock(mu_);
  // The lines of one block arrived together: one time for all of them.
  const std::string& at = NowTextLocked();
  for (std::size_t i = 0; i < count; ++i) PushLocked(messages[i], at, run);
}

void SupervisedChild::Log(std::string_view text) {
  if (base::IsBlankLine(text)) return;
  std::string message = redactor_->RedactLine(text);
  if (!TrimAndKeep(message, trim_lines_)) return;
  std::lock_guard lock(mu_);
  PushLocked(message, NowTextLocked(), 0);
}

void SupervisedChild::PushLocked(std::string& message, const std::string& at, uint64_t run) {
  const uint64_t seq = seq_++;
  if (ring_size_ == 0) return;
  RingLine& line = lines_.PushSlot();
  line.at.assign(at);
  line.message.swap(message);  // message takes the dropped line's storage
  line.run = run;
  line.seq = seq;
}

const std::string& SupervisedChild::NowTextLocked() {
  const base::SystemTime now = clock_->Now();
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != stamp_second_) {
    stamp_second_ = second;
    stamp_text_ = base::FormatRFC3339Local(now);
  }
  return stamp_text_;
}

bool SupervisedChild::Running() const {
  std::lock_guard lock(mu_);
  return process_ != nullptr;
}

bool SupervisedChild::IsCurrent(uint64_t run) const {
  std::lock_guard lock(mu_);
  return run != 0 && run == run_;
}

int SupervisedChild::Pid() const {
  std::lock_guard lock(mu_);
  return process_ ? process_->pid() : -1;
}

base::SystemTime SupervisedChild::StartedAt() const {
  std::lock_guard lock(mu_);
  return started_at_;
}

uint64_t SupervisedChild::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

uint64_t SupervisedChild::ExitsObserved() const {
  std::lock_guard lock(mu_);
  return exits_observed_;
}

std::vector<RingLine> SupervisedChild::Lines(long limit) const {
  std::lock_guard lock(mu_);
  return lines_.Newest(limit);
}

std::size_t SupervisedChild::LineCount() const {
  std::lock_guard lock(mu_);
  return lines_.Size();
}

void SupervisedChild::ClearLines() {
  std::lock_guard lock(mu_);
  lines_.Clear();
}

}  // namespace larkspindle::processutil
