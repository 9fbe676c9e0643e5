#include "desktop-app/internal/backend/manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/widgettransport/endpoint.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::backend {

namespace {

constexpr const char* kMsgNotStarted = "LarkSpindle 本机服务尚未启动";
constexpr const char* kMsgRunning = "LarkSpindle 本机服务已启动。";
constexpr const char* kMsgAddressInUse = "监听地址已被占用，请更换端口或停止占用进程。";
constexpr const char* kMsgCodexToken = "Codex 当前未登录，缺少 access token。";
constexpr const char* kMsgPermission = "启动 sidecar 时遇到权限问题，请检查二进制可执行权限和配置目录权限。";

const char* MatchKnownFailure(std::string_view text) {
  const std::string lower = base::ToLowerUnicode(text);
  if (base::Contains(lower, "address already in use")) return kMsgAddressInUse;
  if (base::Contains(lower, "codex access token missing")) return kMsgCodexToken;
  if (base::Contains(lower, "permission denied")) return kMsgPermission;
  return nullptr;
}

std::vector<std::string> BuildArgs(const std::string& program, const StartConfig& cfg) {
  std::vector<std::string> argv{program, "serve"};
  if (!cfg.config_path.empty()) argv.insert(argv.end(), {"--config", cfg.config_path});
  if (!cfg.listen.empty()) argv.insert(argv.end(), {"--listen", cfg.listen});
  if (!cfg.public_base_url.empty()) argv.insert(argv.end(), {"--public-base-url", cfg.public_base_url});
  if (!base::IsBlank(cfg.pairing_slot)) argv.insert(argv.end(), {"--pairing-slot", cfg.pairing_slot});
  if (!base::IsBlank(cfg.widget_listen)) argv.insert(argv.end(), {"--widget-listen", cfg.widget_listen});
  return argv;
}

}  // namespace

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
      widget_changed_(std::make_shared<Signal>()) {}

Manager::~Manager() {
  // The tasks hold the manager weakly, so the last owner may let it go while
  // a service runs: the service does not outlive its supervisor.
  if (process_) process_->Kill();
}

base::Error Manager::StartBackend(const base::ContextPtr& ctx, const StartConfig& requested) {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (process_) return {};
  }
  const StartConfig cfg = NormalizeStartConfig(requested);
  {
    std::lock_guard lock(mu_);
    SetEndpointLocked("");
  }

  auto located = locator_.Resolve();
  if (!located.ok()) {
    std::lock_guard lock(mu_);
    last_error_ = BinaryLocator::FriendlyError();
    AppendLocked("backend sidecar missing: " + last_error_);
    return located.err;
  }
  const ResolvedBinary bin = located.value;

  uint64_t run = 0;
  {
    // The run is current before the process exists, so that an endpoint it
    // announces at once is not taken for the output of an earlier process.
    std::lock_guard lock(mu_);
    run = next_run_++;
    run_ = run;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  base::ProcessOptions opts;
  opts.argv = BuildArgs(bin.path, cfg);
  opts.stdout_to = base::ProcessOutput::Pipe();
  opts.stderr_to = base::ProcessOutput::Pipe();
  auto on_lines = [weak, run](const std::vector<std::string_view>& lines) {
    if (auto self = weak.lock()) self->CaptureLines(run, lines);
  };
  opts.on_stdout_lines = on_lines;
  opts.on_stderr_lines = on_lines;
  opts.ctx = ctx;
  auto started = base::Process::Start(std::move(opts));
  if (!started.ok()) {
    // The status must say why nothing runs: the failure becomes the last
    // error (a permission problem shown with its hint) and is logged.
    std::lock_guard lock(mu_);
    run_ = 0;
    last_error_ = ClassifyProcessError(started.err.message(), nullptr);
    AppendLocked("backend sidecar start failed: " + started.err.message());
    return started.err;
  }
  std::shared_ptr<base::Process> proc = std::move(started.value);
  {
    std::lock_guard lock(mu_);
    process_ = proc;
    ++processes_started_;
    started_at_ = clock_->Now();
    resolved_ = bin;
    last_config_ = cfg;
    last_error_.clear();
  }
  std::thread([weak, run, proc] {
    const base::Error err = proc->Wait();
    if (auto self = weak.lock()) self->WaitForExit(run, err);
  }).detach();
  return {};
}

base::Error Manager::StopBackend() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lock(mu_);
    if (!process_) return {};
    proc = std::move(process_);
    process_.reset();
    run_ = 0;
    SetEndpointLocked("");
    last_error_.clear();
    AppendLocked("backend sidecar stopped");
  }
  // Not waited for: the waiter of that run sees that it is no longer
  // current and records nothing.
  return proc->Kill();
}

base::Error Manager::RestartBackend(const base::ContextPtr& ctx, const StartConfig& cfg) {
  (void)StopBackend();
  return StartBackend(ctx, cfg);
}

void Manager::CaptureLines(uint64_t run, const std::vector<std::string_view>& lines) {
  // Walked from the newest line: every widget endpoint announcement counts,
  // but of the lines for the ring only the newest ring-full can survive this
  // block (the older ones would be pushed out again within the same locked
  // section, unseen), so only those are checked and redacted.
  const size_t room = logs_.capacity();
  std::vector<std::string> endpoints;  // newest first
  std::vector<std::string_view> kept;  // newest first
  kept.reserve(std::min(room, lines.size()));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (base::HasPrefix(base::TrimSpaceView(line), kWidgetEndpointPrefix)) {
      if (auto endpoint = ParseWidgetEndpointLine(line); endpoint.ok()) {
        endpoints.push_back(std::move(endpoint.value));
        continue;
      }
    }
    if (kept.size() == room || base::IsBlankLine(line)) continue;
    kept.push_back(line);
  }
  // Redaction keeps no state: done before taking the lock.
  std::vector<std::string> messages;
  messages.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) messages.push_back(redactor_->RedactLine(*it));

  std::lock_guard lock(mu_);
  // Only the current process's announcement counts; a stopped or replaced
  // one's is dropped (and never logged).
  if (run != 0 && run == run_) {
    for (auto it = endpoints.rbegin(); it != endpoints.rend(); ++it) SetEndpointLocked(std::move(*it));
  }
  if (messages.empty()) return;
  const std::string stamp = NowTextLocked();
  for (std::string& message : messages) logs_.Push(LogLine{stamp, std::move(message)});
}

void Manager::WaitForExit(uint64_t run, const base::Error& err) {
  std::lock_guard lock(mu_);
  ++exits_observed_;
  if (run == 0 || run != run_) return;  // stopped or replaced meanwhile
  process_.reset();
  run_ = 0;
  SetEndpointLocked("");
  if (!err) return;
  std::vector<LogLine> newest = logs_.Newest(1);
  last_error_ = ClassifyProcessError(err.message(), newest.empty() ? nullptr : &newest.front().message);
  AppendLocked("backend sidecar exited: " + last_error_);
}

void Manager::AppendLocked(std::string_view message) {
  if (base::IsBlankLine(message)) return;
  logs_.Push(LogLine{NowTextLocked(), redactor_->RedactLine(message)});
}

void Manager::SetEndpointLocked(std::string endpoint) {
  widget_endpoint_ = std::move(endpoint);
  std::shared_ptr<Signal> fired = std::move(widget_changed_);
  widget_changed_ = std::make_shared<Signal>();
  {
    std::lock_guard lock(fired->mu);
    fired->closed = true;
  }
  fired->cv.notify_all();
}

std::string Manager::NowTextLocked() {
  const base::SystemTime now = clock_->Now();
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != stamp_second_) {
    stamp_second_ = second;
    stamp_text_ = base::FormatRFC3339Local(now);
  }
  return stamp_text_;
}

DesktopStatus Manager::Status() {
  auto located = locator_.Resolve();
  std::lock_guard lock(mu_);
  if (located.ok()) resolved_ = located.value;
  DesktopStatus s;
  s.state = "missing";
  s.message = kMsgNotStarted;
  s.resolved_binary = settings::TrimRepoPath(resolved_.path);
  s.binary_source = resolved_.label;
  s.recent_log_count = static_cast<int>(logs_.Size());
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
  if (process_) {
    s.state = "running";
    s.message = kMsgRunning;
    s.running = true;
    s.started_at = base::FormatRFC3339Local(started_at_);
  }
  return s;
}

std::vector<LogLine> Manager::GetBackendLogs(long limit) const {
  std::lock_guard lock(mu_);
  return logs_.Newest(limit);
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
  while (true) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mu_);
      if (!widget_endpoint_.empty()) return widget_endpoint_;
      signal = widget_changed_;
    }
    if (!ctx) {
      std::unique_lock lock(signal->mu);
      signal->cv.wait(lock, [&] { return signal->closed; });
      continue;
    }
    // The context's end wakes this waiter through the signal's own lock.
    auto ended = std::make_shared<bool>(false);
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
      ctx_ended = *ended && !signal->closed;
    }
    ctx->RemoveCallback(cb);
    if (ctx_ended) return base::Result<std::string>(std::string(), ctx->Err());
  }
}

base::Result<health::HealthStatus> Manager::CheckHealth(const base::ContextPtr& ctx) {
  return CheckHealthWithConfig(ctx, LastStartConfig());
}

base::Result<health::HealthStatus> Manager::CheckHealthWithConfig(const base::ContextPtr& ctx, const StartConfig& cfg) {
  const StartConfig normalized = NormalizeStartConfig(cfg);
  health::LocalHealthProbe probe = health::ProbeLocalHealth(ctx, normalized.listen, *redactor_);
  if (probe.remember) RememberHealth(std::make_shared<const health::HealthStatus>(probe.status));
  return base::Result<health::HealthStatus>(std::move(probe.status), std::move(probe.err));
}

uint64_t Manager::ProcessesStarted() const {
  std::lock_guard lock(mu_);
  return processes_started_;
}

uint64_t Manager::ExitsObserved() const {
  std::lock_guard lock(mu_);
  return exits_observed_;
}

std::shared_ptr<const health::HealthStatus> Manager::LastHealth() const {
  std::lock_guard lock(mu_);
  return last_health_;
}

void Manager::RememberHealth(std::shared_ptr<const health::HealthStatus> status) {
  std::lock_guard lock(mu_);
  last_health_ = std::move(status);
}

}  // namespace larkspindle::backend
