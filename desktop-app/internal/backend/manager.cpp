/*
 * Supervises the local backend service process and keeps the status the desktop shows about it.
 * StartBackend locates the program and AdoptBackend takes over an early-started child; both go
 * through Launch into a SupervisedChild. That child hands each output line to TakeEndpointLine and
 * each exit to RecordExit. lifecycle_mu_ serializes start, stop and restart, while mu_ guards the
 * shared state. Each change waiters care about replaces the changed_ signal that WaitUntil sleeps
 * on. CheckOwnHealthWithConfig trusts a probe answer only when the same run serves both before and
 * after the probe.
 */
#include "desktop-app/internal/backend/manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "desktop-app/internal/backend/early_start.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/widgettransport/endpoint.h"
#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::backend {

const base::Error ErrAlreadyRunning = base::Error::New("a local service is already running");
const base::Error ErrStoppedByUser = base::Error::New(kMsgStoppedByUser);

// Takes over the early child with group kill, kills its group and reaps it; if the adoption fails
// nothing is done.
void EndEarlyStart(const EarlyStart& early) {
  base::ProcessOptions opts;
  opts.kill_group_on_exit = true;
  if (auto child = base::Process::Adopt(early.child, std::move(opts)); child.ok()) {
    (void)child.value->KillGroup();
    (void)child.value->Wait();
  }
}

namespace {

constexpr const char* kMsgNotStarted = "LarkSpindle 本机服务尚未启动";
constexpr const char* kMsgRunning = "LarkSpindle 本机服务已启动。";
constexpr const char* kMsgAddressInUse = "监听地址已被占用，请更换端口或停止占用进程。";
constexpr const char* kMsgCodexToken = "Codex 当前未登录，缺少 access token。";
constexpr const char* kMsgPermission = "启动 sidecar 时遇到权限问题，请检查二进制可执行权限和配置目录权限。";

// Folds Unicode case, then checks the phrases in a fixed order; the first match wins, so text with
// both "address already in use" and "permission denied" gets the address hint.
const char* MatchKnownFailure(std::string_view text) {
  const std::string lower = base::ToLowerUnicode(text);
  if (base::Contains(lower, "address already in use")) return kMsgAddressInUse;
  if (base::Contains(lower, "codex access token missing")) return kMsgCodexToken;
  if (base::Contains(lower, "permission denied")) return kMsgPermission;
  return nullptr;
}

std::optional<std::string> PortOf(std::string_view listen) {
  auto split = base::SplitHostPort(base::TrimSpaceView(listen));
  if (!split.ok() || split.value.port.empty()) return std::nullopt;
  return split.value.port;
}

}  // namespace

// The hint from the error text comes first, then the newest log line; with no hint the trimmed raw
// error is returned.
std::string ClassifyProcessError(std::string_view err_text, const std::string* newest_line) {
  if (const char* hint = MatchKnownFailure(err_text)) return hint;
  if (newest_line != nullptr) {
    if (const char* hint = MatchKnownFailure(*newest_line)) return hint;
  }
  return base::TrimSpace(err_text);
}

base::Result<std::string> ParseWidgetEndpointLine(std::string_view line) {
  const std::string_view trimmed = base::TrimSpaceView(line);
  if (!base::HasPrefix(trimmed, kWidgetEndpointPrefix)) return widgettransport::ErrInvalidEndpoint;
  return widgettransport::ParseEndpoint(base::TrimSpaceView(trimmed.substr(kWidgetEndpointPrefix.size())));
}

std::optional<std::string> ParseServingLine(std::string_view line) {
  const std::string_view trimmed = base::TrimSpaceView(line);
  if (!base::HasPrefix(trimmed, kServingLinePrefix)) return std::nullopt;
  const std::size_t at = trimmed.find(kServingMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view listen = trimmed.substr(at + kServingMarker.size());
  listen = listen.substr(0, listen.find(','));
  if (listen.empty() || listen.find(' ') != std::string_view::npos || !PortOf(listen)) return std::nullopt;
  return std::string(listen);
}

// A null redactor or clock is replaced, so the members are never null afterwards.
std::shared_ptr<Manager> NewManager(BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor,
                                    std::shared_ptr<base::Clock> clock) {
  if (!redactor) redactor = std::make_shared<logging::Redactor>("");
  return std::make_shared<Manager>(Manager::Token{}, std::move(locator), std::move(redactor),
                                   clock ? std::move(clock) : base::DefaultClock());
}

Manager::Manager(Token, BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor,
                 std::shared_ptr<base::Clock> clock)
    : locator_(std::move(locator)),
      redactor_(std::move(redactor)),
      clock_(std::move(clock)),
      changed_(std::make_shared<Signal>()),
      child_([this] {
        // The lambda reads redactor_ and clock_, which are already set because child_ is
        // initialized after them.
        processutil::SupervisedChildOptions o;
        o.ring_size = kLogRingSize;
        o.redactor = redactor_;
        o.clock = clock_;
        o.take_line = [this](uint64_t run, std::string_view line) { return TakeEndpointLine(run, line); };
        o.on_exit = [this](const processutil::ChildExit& exit) { RecordExit(exit); };
        return o;
      }()) {}

// The child goes first (it is the last member) and waits for its tasks.
Manager::~Manager() = default;

base::Error Manager::StartBackend(const base::ContextPtr& ctx, const StartConfig& requested, Starter starter) {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (starter == Starter::kAutomatic && stopped_by_user_) return ErrStoppedByUser;
    // A manual start clears the hold even when the child is already running.
    stopped_by_user_ = false;
  }
  // An already running child counts as success; it is not restarted with the new config.
  if (child_.Running()) return {};
  const StartConfig cfg = NormalizeStartConfig(requested);
  {
    std::lock_guard lock(mu_);
    run_ = 0;
    // Cleared before the binary is looked up, so a failed start leaves no stale endpoint, and
    // waiters are woken.
    SetEndpointLocked("");
  }

  auto located = locator_.Resolve();
  if (!located.ok()) {
    std::lock_guard lock(mu_);
    // The status shows the friendly text, while the caller gets the locator's own error.
    last_error_ = BinaryLocator::FriendlyError();
    child_.Log("backend sidecar missing: " + last_error_);
    return located.err;
  }
  base::ProcessOptions opts;
  opts.argv = ServiceCommandLine(located.value.path, cfg);
  // When the locator holds the opened file, the process is run from that descriptor, so a path
  // renamed or relinked after the check cannot swap in another program.
  if (located.value.file) opts.exec_fd = located.value.file->get();
  opts.ctx = ctx;
  return Launch(std::move(opts), nullptr, located.value, cfg);
}

// Unlike StartBackend, a running child is an error here. Adopting never clears a user's stop.
base::Error Manager::AdoptBackend(const base::ContextPtr& ctx, const EarlyStart& early) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (child_.Running()) return ErrAlreadyRunning;
  {
    std::lock_guard lock(mu_);
    // It is the automatic start's.
    if (stopped_by_user_) return ErrStoppedByUser;
    run_ = 0;
    SetEndpointLocked("");
  }
  base::ProcessOptions opts;
  opts.ctx = ctx;
  return Launch(std::move(opts), &early.child, early.binary, NormalizeStartConfig(early.config));
}

base::Error Manager::Launch(base::ProcessOptions opts, const base::HandedChild* handed, const ResolvedBinary& bin,
                            const StartConfig& cfg) {
  // Recorded before the exit of this run can be: an exit at once finds the
  // start in place and its own error stays.
  auto on_started = [&](uint64_t run) {
    std::lock_guard lock(mu_);
    run_ = run;
    resolved_ = bin;
    last_config_ = cfg;
    last_error_.clear();
  };
  // A handed child is adopted rather than started, with the early start's binary and config
  // recorded as its own.
  auto started = handed ? child_.Adopt(*handed, std::move(opts), on_started) : child_.Start(std::move(opts), on_started);
  if (!started.ok()) {
    // The status must say why nothing runs: the failure becomes the last
    // error (a permission problem shown with its hint) and is logged.
    std::lock_guard lock(mu_);
    // No log line is consulted: only the start error's own text is classified.
    last_error_ = ClassifyProcessError(started.err.message(), nullptr);
    child_.Log("backend sidecar start failed: " + started.err.message());
    return started.err;
  }
  return {};
}

base::Error Manager::StopBackend() {
  std::lock_guard lifecycle(lifecycle_mu_);
  return StopLocked();
}

// The caller holds lifecycle_mu_. When nothing was running, no state changes and no error is
// returned.
base::Error Manager::StopLocked() {
  processutil::SupervisedChild::Stopped stopped = child_.Stop();
  if (!stopped.was_running) return {};
  std::lock_guard lock(mu_);
  run_ = 0;
  SetEndpointLocked("");
  last_error_.clear();
  child_.Log("backend sidecar stopped");
  return stopped.err;
}

// The hold is set even when nothing was running, and after the stop, so an automatic start cannot
// slip in.
base::Error Manager::StopBackendByUser() {
  std::lock_guard lifecycle(lifecycle_mu_);
  base::Error err = StopLocked();
  std::lock_guard lock(mu_);
  stopped_by_user_ = true;
  return err;
}

base::Error Manager::RestartBackend(const base::ContextPtr& ctx, const StartConfig& cfg, Starter starter) {
  // A held stop is checked again by the start, under its lock: a user's stop
  // that comes between the two leaves the service stopped.
  if (starter == Starter::kAutomatic && StoppedByUser()) return ErrStoppedByUser;
  (void)StopBackend();
  return StartBackend(ctx, cfg, starter);
}

bool Manager::StoppedByUser() const {
  std::lock_guard lock(mu_);
  return stopped_by_user_;
}

// The result tells the child whether the line is consumed: true keeps it out of the log. A serving
// line is recorded only for the current run and is always logged.
bool Manager::TakeEndpointLine(uint64_t run, std::string_view line) {
  if (auto listen = ParseServingLine(line)) {
    std::lock_guard lock(mu_);
    if (child_.IsCurrent(run)) {
      serving_run_ = run;
      serving_listen_ = std::move(*listen);
      FireChangedLocked();
    }
    return false;  // the serving line stays in the log
  }
  if (!base::HasPrefix(base::TrimSpaceView(line), kWidgetEndpointPrefix)) return false;
  auto endpoint = ParseWidgetEndpointLine(line);
  if (!endpoint.ok()) return false;  // logged as it is
  // Only the current process's announcement counts; a stopped or replaced
  // one's is dropped (and never logged).
  std::lock_guard lock(mu_);
  // A parseable endpoint line is consumed even for a stale run; only the current run updates the
  // endpoint.
  if (child_.IsCurrent(run)) SetEndpointLocked(std::move(endpoint.value));
  return true;
}

// Marks the run as ended and clears its endpoint. The observer is copied under mu_ and called
// after release, so it may call back into the Manager; why stays empty for an exit without error.
void Manager::RecordExit(const processutil::ChildExit& exit) {
  ExitObserver observer;
  std::string why;
  {
    std::lock_guard lock(mu_);
    ended_run_ = exit.run;
    SetEndpointLocked("");
    observer = exit_observer_;
    if (exit.err) {
      // The newest line counts only when it is this run's: a line from before
      // it (a start that failed for want of permission) says nothing about its end.
      const std::string* newest = exit.run_messages.empty() ? nullptr : &exit.run_messages.back();
      last_error_ = ClassifyProcessError(exit.err.message(), newest);
      child_.Log("backend sidecar exited: " + last_error_);
      why = last_error_;
    }
  }
  if (observer) observer(exit.run, why);
}

void Manager::SetExitObserver(ExitObserver observer) {
  std::lock_guard lock(mu_);
  exit_observer_ = std::move(observer);
}

void Manager::SetEndpointLocked(std::string endpoint) {
  widget_endpoint_ = std::move(endpoint);
  FireChangedLocked();
}

// Swaps in a fresh signal, then closes the old one. Each waiter holds the old one and wakes, while
// later waiters take the new one; closed is set under the signal's own mutex so a waiter cannot
// miss the notify.
void Manager::FireChangedLocked() {
  std::shared_ptr<Signal> fired = std::move(changed_);
  changed_ = std::make_shared<Signal>();
  {
    std::lock_guard lock(fired->mu);
    fired->closed = true;
  }
  fired->cv.notify_all();
}

DesktopStatus Manager::Status() {
  // Resolved outside mu_, so file system work never blocks the other locked paths.
  auto located = locator_.Resolve();
  std::lock_guard lock(mu_);
  if (located.ok()) resolved_ = located.value;
  DesktopStatus s;
  // Later checks override earlier ones: missing, then a locator failure, then the last error, then
  // a user's stop message, and running wins over all.
  s.state = "missing";
  s.message = kMsgNotStarted;
  s.resolved_binary = settings::TrimRepoPath(resolved_.path);
  s.binary_source = resolved_.label;
  s.recent_log_count = static_cast<int>(child_.LineCount());
  s.health_probe_path = health::LocalHealthEndpoint(last_config_.listen);
  s.config_path_label = config::TrimHomePath(last_config_.config_path);
  s.configured_listen = last_config_.listen;
  s.configured_public_base_url = last_config_.public_base_url;
  s.configured_pairing_slot = last_config_.pairing_slot;
  s.configured_widget_listen = last_config_.widget_listen;
  s.widget_endpoint = widget_endpoint_;
  s.last_health = last_health_;
  if (!located.ok()) {
    s.friendly_error = BinaryLocator::FriendlyError();
    s.message = s.friendly_error;
  }
  if (!base::IsBlank(last_error_)) {
    s.state = "error";
    s.message = last_error_;
    s.friendly_error = last_error_;
  }
  // An exit already handed over counts, though the child may still be
  // finishing its bookkeeping.
  if (stopped_by_user_) {
    s.stopped_by_user = true;
    s.message = kMsgStoppedByUser;
  }
  // A child whose exit for the current run was already recorded is no longer shown as running.
  if (child_.Running() && !(run_ != 0 && ended_run_ == run_)) {
    s.state = "running";
    s.message = kMsgRunning;
    s.running = true;
    s.started_at = base::FormatRFC3339Local(child_.StartedAt());
  }
  return s;
}

std::vector<LogLine> Manager::GetBackendLogs(long limit) const {
  std::vector<LogLine> out;
  for (auto& line : child_.Lines(limit)) out.push_back(LogLine{std::move(line.at), std::move(line.message)});
  return out;
}

StartConfig Manager::LastStartConfig() const {
  std::lock_guard lock(mu_);
  return last_config_;
}

std::string Manager::WidgetEndpoint() const {
  std::lock_guard lock(mu_);
  return widget_endpoint_;
}

base::Result<std::string> Manager::WaitForWidgetEndpoint(const base::ContextPtr& ctx) const {
  std::string endpoint;
  // With a null context WaitUntil returns only when ready, so ctx->Err() is reached only with a
  // context.
  if (WaitUntil(ctx, [&] {
        endpoint = widget_endpoint_;
        return !endpoint.empty();
      })) {
    return endpoint;
  }
  return base::Result<std::string>(std::string(), ctx->Err());
}

bool Manager::WaitUntil(const base::ContextPtr& ctx, const std::function<bool()>& ready) const {
  while (true) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mu_);
      // ready() runs under mu_ and the signal is taken in the same section, so a change just after
      // the check closes this very signal and no wakeup is lost.
      if (ready()) return true;
      signal = changed_;
    }
    if (!ctx) {
      std::unique_lock lock(signal->mu);
      signal->cv.wait(lock, [&] { return signal->closed; });
      continue;
    }
    // The context's end wakes this waiter through the signal's own lock.
    auto ended = std::make_shared<bool>(false);
    // Registered anew for each wait and removed after it; the flag is set under the signal's mutex
    // for the same no-lost-wakeup reason.
    const uint64_t cb = ctx->OnDone([signal, ended] {
      {
        std::lock_guard lock(signal->mu);
        *ended = true;
      }
      signal->cv.notify_all();
    });
    bool ctx_ended = false;
    {
      std::unique_lock lock(signal->mu);
      signal->cv.wait(lock, [&] { return signal->closed || *ended; });
      // When the signal closed too, the loop rechecks ready() instead of reporting the context's
      // end.
      ctx_ended = *ended && !signal->closed;
    }
    ctx->RemoveCallback(cb);
    if (ctx_ended) {
      // What came in meanwhile still counts.
      std::lock_guard lock(mu_);
      return ready();
    }
  }
}

Manager::Serving Manager::ServingLocked() const {
  Serving s;
  s.run = run_;
  if (run_ == 0) return s;
  // An ended run beats a serving one: a recorded exit means the announced address is gone.
  if (ended_run_ == run_) {
    s.presence = Presence::kEnded;
  } else if (serving_run_ == run_) {
    s.presence = Presence::kServing;
    s.listen = serving_listen_;
  } else {
    s.presence = Presence::kStarting;
  }
  return s;
}

base::Result<uint64_t> Manager::ServingRunLocked(std::string_view listen) const {
  const Serving seen = ServingLocked();
  if (seen.presence == Presence::kServing && PortOf(seen.listen) == PortOf(listen)) return seen.run;
  // The process's own words when it ended with some; otherwise, as for any
  // service that does not answer, the connection message.
  if (seen.presence == Presence::kEnded && !base::IsBlank(last_error_)) {
    return base::Result<uint64_t>(0, base::Error::New(last_error_));
  }
  return base::Result<uint64_t>(0, base::Error::New(health::kNoConnectionMessage));
}

base::Result<uint64_t> Manager::WaitForServingRun(const base::ContextPtr& ctx, std::string_view listen) const {
  (void)WaitUntil(ctx, [&] { return ServingLocked().presence != Presence::kStarting; });
  std::lock_guard lock(mu_);
  return ServingRunLocked(listen);
}

base::Error Manager::WaitForServing(const base::ContextPtr& ctx, std::string_view listen) const {
  return WaitForServingRun(ctx, listen).err;
}

base::Result<health::HealthStatus> Manager::CheckOwnHealthWithConfig(const base::ContextPtr& ctx,
                                                                    const StartConfig& cfg) {
  const StartConfig normalized = NormalizeStartConfig(cfg);
  health::HealthStatus status;
  status.endpoint = health::LocalHealthEndpoint(normalized.listen);
  auto serving = WaitForServingRun(ctx, normalized.listen);
  if (serving.err) {
    status.message = serving.err.message();
    RememberHealth(std::make_shared<const health::HealthStatus>(status));
    return base::Result<health::HealthStatus>(std::move(status), std::move(serving.err));
  }
  // The probe runs without mu_, so the run may exit or be replaced meanwhile; hence the second
  // check.
  health::LocalHealthProbe probe = health::ProbeLocalHealth(ctx, normalized.listen, *redactor_);
  std::lock_guard lock(mu_);
  // The answer counts only when the process that served still does: once it
  // has gone, the port may already be another's.
  auto now = ServingRunLocked(normalized.listen);
  if (!now.err && now.value == serving.value) {
    if (probe.remember) last_health_ = std::make_shared<const health::HealthStatus>(probe.status);
    return base::Result<health::HealthStatus>(std::move(probe.status), std::move(probe.err));
  }
  // now.err is empty when a different run is serving now; the connection message stands in for it.
  base::Error gone = now.err ? now.err : base::Error::New(health::kNoConnectionMessage);
  status.message = gone.message();
  // Always remembered here, whatever the probe asked for, so the status shows the service as gone.
  last_health_ = std::make_shared<const health::HealthStatus>(status);
  return base::Result<health::HealthStatus>(std::move(status), std::move(gone));
}

base::Result<health::HealthStatus> Manager::CheckHealth(const base::ContextPtr& ctx) {
  return CheckHealthWithConfig(ctx, LastStartConfig());
}

base::Result<health::HealthStatus> Manager::CheckHealthWithConfig(const base::ContextPtr& ctx, const StartConfig& cfg) {
  const StartConfig normalized = NormalizeStartConfig(cfg);
  // Probes whatever answers on the port, with no check that it is this Manager's process.
  health::LocalHealthProbe probe = health::ProbeLocalHealth(ctx, normalized.listen, *redactor_);
  if (probe.remember) RememberHealth(std::make_shared<const health::HealthStatus>(probe.status));
  return base::Result<health::HealthStatus>(std::move(probe.status), std::move(probe.err));
}

uint64_t Manager::ProcessesStarted() const { return child_.Started(); }

uint64_t Manager::ExitsObserved() const { return child_.ExitsObserved(); }

std::shared_ptr<const health::HealthStatus> Manager::LastHealth() const {
  std::lock_guard lock(mu_);
  return last_health_;
}

void Manager::RememberHealth(std::shared_ptr<const health::HealthStatus> status) {
  std::lock_guard lock(mu_);
  last_health_ = std::move(status);
}

}  // namespace larkspindle::backend
