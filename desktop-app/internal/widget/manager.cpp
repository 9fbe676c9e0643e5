/*
 * Supervises a helper process for one endpoint. Enable, Resume and UpdateEndpoint parse the
 * endpoint and bump a generation under the mutex, then Restart kills any replaced helper and calls
 * StartHelper. Each started helper gets a detached watcher thread; an exit nobody asked for goes
 * to RecordFailure, which counts it in a five-minute window and schedules a delayed retry that
 * calls StartHelper again. Every later step compares its captured generation with generation_ and
 * does nothing once Stop or a newer activation has moved it on. Locating, starting, killing,
 * waiting and sleeping all run outside the lock.
 */
#include "desktop-app/internal/widget/manager.h"

#include <iterator>
#include <thread>
#include <utility>

#include "desktop-app/internal/widget/locator.h"
#include "desktop-app/internal/widget/starter.h"
#include "desktop-app/internal/widgettransport/endpoint.h"

namespace larkspindle::widget {

// Failures 1 to 3 index kRetryDelays[0..2]; at the fourth, RecordFailure gives up before it would
// index past the end.
static_assert(std::size(kRetryDelays) == kFailuresBeforeGivingUp, "one delay per retried failure");

Manager::Manager(Locator locate, Starter start, TokenSource tokens, Sleep sleep, Clock now)
    : locate_(std::move(locate)),
      start_(std::move(start)),
      tokens_(std::move(tokens)),
      sleep_(std::move(sleep)),
      now_(std::move(now)) {}

base::Error Manager::Enable(const std::string& endpoint) { return Activate(endpoint, true); }

base::Error Manager::Resume(const std::string& endpoint) { return Activate(endpoint, false); }

base::Error Manager::Activate(const std::string& endpoint, bool clear_history) {
  auto normalized = widgettransport::ParseEndpoint(endpoint);
  if (!normalized.ok()) return normalized.err;
  std::shared_ptr<Process> old;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (clear_history) attempts_.clear();
    enabled_ = true;
    // An unchanged endpoint with a live helper keeps that helper; Enable has already cleared the
    // history, so it resets restart_attempts to 0 without restarting.
    if (process_ && endpoint_ == normalized.value) {
      message_.clear();
      return {};
    }
    old = std::move(process_);
    process_.reset();
    endpoint_ = normalized.value;
    message_.clear();
    // The new generation makes the old helper's watcher and any pending retry stale, so killing
    // the old helper is not recorded as a failure.
    generation = ++generation_;
  }
  return Restart(std::move(old), normalized.value, generation);
}

base::Error Manager::UpdateEndpoint(const std::string& endpoint) {
  auto normalized = widgettransport::ParseEndpoint(endpoint);
  if (!normalized.ok()) return normalized.err;
  std::shared_ptr<Process> old;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // UpdateEndpoint never enables; while disabled it stores nothing and succeeds.
    if (!enabled_) return {};
    if (process_ && endpoint_ == normalized.value) return {};
    old = std::move(process_);
    process_.reset();
    endpoint_ = normalized.value;
    message_.clear();
    generation = ++generation_;
  }
  return Restart(std::move(old), normalized.value, generation);
}

base::Error Manager::Restart(std::shared_ptr<Process> old, const std::string& endpoint, uint64_t generation) {
  // A replaced helper's kill error is of no interest.
  if (old) (void)old->Kill();
  return StartHelper(endpoint, generation);
}

base::Error Manager::StartHelper(const std::string& endpoint, uint64_t generation) {
  if (!tokens_) {
    // Each failure path records a user-facing message but returns the underlying error; for
    // example, a failing token source returns its own error while the status names the missing
    // credential.
    RecordFailure(endpoint, generation, kCredentialUnavailableMessage);
    return base::Error::New(kCredentialUnavailableMessage);
  }
  auto token = tokens_();
  if (!token.ok()) {
    RecordFailure(endpoint, generation, kCredentialUnavailableMessage);
    return token.err;
  }
  auto path = locate_ ? locate_() : base::Result<Program>(ErrHelperNotFound);
  if (!path.ok()) {
    RecordFailure(endpoint, generation, ErrHelperNotFound.message());
    return path.err;
  }
  auto started = start_ ? start_(path.value, token.value, {"--endpoint", endpoint})
                        : base::Result<std::shared_ptr<Process>>(base::Error::New(kStartFailedMessage));
  if (!started.ok()) {
    RecordFailure(endpoint, generation, kStartFailedMessage);
    return started.err;
  }
  std::shared_ptr<Process> process = std::move(started.value);
  {
    std::unique_lock lock(mu_);
    // A Stop or newer activation during start_ changed enabled_ or generation_, so this helper is
    // discarded.
    if (!enabled_ || generation_ != generation) {
      // Unlocking first keeps the mutex free while the kill runs.
      lock.unlock();
      // Started for a wish that is gone: it never counts.
      (void)process->Kill();
      return {};
    }
    process_ = process;
    endpoint_ = endpoint;
    message_.clear();
  }
  // The captured shared_ptr keeps the manager alive for the thread, which is why it must be
  // created through the factories.
  std::thread([self = shared_from_this(), process, endpoint, generation] {
    self->Watch(process, endpoint, generation);
  }).detach();
  return {};
}

void Manager::Watch(std::shared_ptr<Process> process, std::string endpoint, uint64_t generation) {
  (void)process->Wait();
  {
    std::lock_guard lock(mu_);
    // Stopped or replaced by this manager: nothing to record.
    if (process_ != process || generation_ != generation) return;
    process_.reset();
  }
  RecordFailure(endpoint, generation, kExitedMessage);
}

void Manager::PruneLocked(std::chrono::system_clock::time_point now) {
  const auto oldest = now - kFailureWindow;
  // This keeps only times strictly after now minus 300 s. For a failure at 0 s and now at 300 s,
  // oldest is 0 s, and 0 > 0 is false, so that failure is erased.
  std::erase_if(attempts_, [oldest](auto t) { return !(t > oldest); });
}

void Manager::RecordFailure(const std::string& endpoint, uint64_t generation, const std::string& message) {
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || generation_ != generation) return;
    const auto now = now_();
    PruneLocked(now);
    // With three failures in the window, the next one sets the gave-up message and schedules
    // nothing, so attempts_ stays at 3.
    if (attempts_.size() >= kFailuresBeforeGivingUp) {
      message_ = kGaveUpMessage;
      return;
    }
    attempts_.push_back(now);
    // After the push, a size of 1 gives 1 s, 2 gives 5 s and 3 gives 15 s.
    delay = kRetryDelays[attempts_.size() - 1];
    message_ = message + kRetrySuffix;
  }
  std::thread([self = shared_from_this(), endpoint, generation, delay] {
    self->sleep_(delay);
    {
      std::lock_guard lock(self->mu_);
      // The retry is skipped if a helper is already running, for example one started by
      // UpdateEndpoint during the sleep, or if the endpoint has changed.
      if (!self->enabled_ || self->generation_ != generation || self->process_ || self->endpoint_ != endpoint) return;
    }
    (void)self->StartHelper(endpoint, generation);
  }).detach();
}

base::Error Manager::Stop() {
  std::shared_ptr<Process> old;
  {
    std::lock_guard lock(mu_);
    enabled_ = false;
    // The bump makes in-flight starts, watchers and retries stale; attempts_ is kept.
    ++generation_;
    old = std::move(process_);
    process_.reset();
    endpoint_.clear();
    message_.clear();
  }
  if (!old) return {};
  return old->Kill();
}

Status Manager::GetStatus() {
  std::lock_guard lock(mu_);
  // Pruning here lets restart_attempts fall as time passes, even with no new failure.
  PruneLocked(now_());
  Status st{enabled_, process_ != nullptr, endpoint_, static_cast<int64_t>(attempts_.size()), message_};
  // The headless note appears only when no other message is set.
  if (process_ && process_->Headless() && st.message.empty()) st.message = kHeadlessMessage;
  return st;
}

std::shared_ptr<Manager> NewManagerWithDependencies(Locator locate, Starter start, TokenSource tokens, Sleep sleep,
                                                    Clock now) {
  return std::make_shared<Manager>(std::move(locate), std::move(start), std::move(tokens), std::move(sleep),
                                   std::move(now));
}

std::shared_ptr<Manager> NewManager(const std::string& app_root, TokenSource tokens, Sleep sleep,
                                    std::function<void()> show_window) {
  // An empty sleep falls back to really sleeping on the calling thread.
  if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  Starter start = [show_window = std::move(show_window)](const Program& program, const std::string& token,
                                                         const std::vector<std::string>& args) {
    return StartProcessWith(program, token, args, show_window);
  };
  return NewManagerWithDependencies(DefaultLocator(app_root), std::move(start), std::move(tokens), std::move(sleep),
                                    [] { return std::chrono::system_clock::now(); });
}

}  // namespace larkspindle::widget
