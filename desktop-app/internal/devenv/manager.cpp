/*
 * Keeps a developer copy of the local service in the state a configuration asks for, and reports
 * on it. Ensure and Observe normalize the configuration and probe the copy's /healthz, and Probe
 * first asks the kernel's socket tables whose listeners hold the port. Ensure then adopts an
 * answering copy, starts the checkout's script through StartWorkspace, or starts it again once
 * kRestartGrace has passed. The script runs as child_, whose line and exit callbacks feed
 * RecordLog and RecordExit, and StatusLocked turns the recorded configuration, last probe, last
 * error and run into one Status. All of that state sits under mu_, which is taken only briefly
 * around each step and never across a start, a stop, a probe or a port clean-up.
 */
#include "desktop-app/internal/devenv/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "desktop-app/internal/processutil/sockets.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/settings/roots.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::devenv {

namespace {

// NewManager joins this name to the desktop logs directory.
constexpr const char* kLogFileName = "developer-environment.log";
// Logged after each stop that ended something; the tests look for this exact line.
constexpr const char* kStoppedLine = "开发环境已停止";

// kUnknown stands both for a listen address without a usable port and for socket tables that could
// not be read.
enum class PortOwner { kNobody, kUs, kOthers, kUnknown };

// Whose listeners are on the port of listen: nobody's, all ours, some other
// user's, or unknown (the socket tables cannot be read).
PortOwner OwnerOfPort(const std::string& listen) {
  // An empty port counts as unknown rather than as nobody, because the look could not be made at
  // all.
  const std::string port = processutil::ListenPort(listen);
  if (port.empty()) return PortOwner::kUnknown;
  auto listeners = processutil::TcpListeners(std::stoi(port));
  if (!listeners.ok()) return PortOwner::kUnknown;
  // No listener at all: the probe goes on to the HTTP request.
  if (listeners.value.empty()) return PortOwner::kNobody;
  for (const auto& l : listeners.value) {
    // One foreign listener is enough. With listeners of uid 1000 and uid 0 while the effective uid
    // is 1000, the result is kOthers. The comparison uses the effective uid.
    if (l.uid != ::geteuid()) return PortOwner::kOthers;
  }
  return PortOwner::kUs;
}

// Only the port appears in this text, which becomes both the health message and the last error.
std::string HeldByOthersText(const std::string& listen) {
  return "开发环境端口 " + processutil::ListenPort(listen) + " 已被其他用户的程序占用";
}

}  // namespace

// Empty options are replaced by defaults here. The log path is trimmed, so " /var/tmp/dev.log \n"
// becomes "/var/tmp/dev.log".
Manager::Manager(ManagerOptions o)
    : redactor_(o.redactor ? o.redactor : logging::NewRedactor()),
      log_path_(base::TrimSpace(o.log_path)),
      clock_(o.clock ? o.clock : base::DefaultClock()),
      go_(o.go ? std::move(o.go) : std::make_shared<DefaultGoLocator>()),
      port_cleaner_(o.port_cleaner ? std::move(o.port_cleaner) : std::make_shared<processutil::ListenerKiller>()),
      service_config_path_(std::move(o.service_config_path)),
      probe_limit_(o.probe_limit),
      // A leader that cannot be found leaves both empty: the script is started itself.
      group_leader_(o.group_leader.empty() ? base::FindGroupLeader().value
                                           : base::GroupLeaderFile{std::move(o.group_leader), nullptr}),
      regular_service_listens_(std::move(o.regular_service_listens)),
      stop_developer_service_(std::move(o.stop_developer_service)),
      child_([this] {
        // A lambda run at once inside the initializer list builds these options. It may read
        // redactor_ and clock_ because members are initialized in declaration order, and both come
        // before child_.
        processutil::SupervisedChildOptions c;
        // Every line of the script goes to this manager's own log.
        c.ring_size = 1;
        c.redactor = redactor_;
        c.clock = clock_;
        // Each script line goes through RecordLog, so it is redacted, trimmed, dropped when blank,
        // stamped, kept in the ring and appended to the file, like the manager's own lines.
        c.take_line = [this](uint64_t, std::string_view line) {
          RecordLog(line);
          return true;
        };
        // RecordExit takes mu_ itself and ignores the exit of a run the manager no longer holds.
        c.on_exit = [this](const processutil::ChildExit& exit) { RecordExit(exit); };
        return c;
      }()) {}

// The child goes first (it is the last member): it kills the script's group
// and waits for its tasks.
Manager::~Manager() = default;

// Stamps come from clock_, so a FakeClock in the tests decides them.
std::string Manager::NowText() const { return base::FormatRFC3339Local(clock_->Now()); }

// The file is opened, appended to and closed for each line, created with mode 0600 in a directory
// made with 0755. Any failure drops only the file copy; the line stays in the ring. Callers hold
// mu_, so writes from this manager do not interleave.
void Manager::WriteLine(const LogLine& line) const {
  if (log_path_.empty()) return;
  (void)base::MkdirAll(base::DirName(log_path_), 0755);
  const int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)base::WriteAllFd(fd, "[" + line.at + "] " + line.message + "\n", log_path_);
  ::close(fd);
}

// The caller holds mu_. Redaction comes before trimming, and a line that is blank afterwards is
// neither kept nor counted. logged_ keeps growing past the ring's 300 lines; RecordExit compares
// it with logged_before_run_.
void Manager::AppendLocked(std::string_view text) {
  std::string message = base::TrimSpace(redactor_->RedactLine(text));
  if (message.empty()) return;
  lines_.Push(LogLine{NowText(), std::move(message)});
  ++logged_;
  WriteLine(lines_.Back());
}

// The locking form, for the child's line callback and for Probe, which both run without mu_.
void Manager::RecordLog(std::string_view text) {
  std::lock_guard lock(mu_);
  AppendLocked(text);
}

// The checks run in this order: the port's owner (before any request), the regular service, the
// request itself, its status, and, after a 2xx answer, the owner once more. Each return carries
// the endpoint, a message and a stamp. Only an answer with an HTTP status also sets listen and
// public_base_url.
Health Manager::Probe(const base::ContextPtr& ctx, const std::string& base_url, bool* others) {
  const std::string endpoint = LoopbackHealthEndpoint(base_url);
  const std::string listen = LoopbackListenForBaseURL(base_url);
  *others = false;
  Health h;
  h.endpoint = endpoint;
  // Both refusals share this lambda. It marks *others, fills the message and stamp, logs, and
  // returns a copy of h with ok false.
  auto held_by_others = [&] {
    *others = true;
    h.message = HeldByOthersText(listen);
    h.checked_at = NowText();
    RecordLog("开发环境健康检查未通过：" + h.message);
    return h;
  };
  // Another user's server is not asked at all.
  if (OwnerOfPort(listen) == PortOwner::kOthers) return held_by_others();
  base::HttpResponse resp;
  // The program's own service answering on the port is no developer copy:
  // no copy answers there.
  resp.outcome = base::HttpOutcome::kNoResponse;
  // When the regular service listens here, the request is skipped. The preset outcome then sends
  // the result down the not-answered branch, as if nothing listened.
  if (!(regular_service_listens_ && regular_service_listens_(listen))) {
    base::HttpRequest req;
    req.url = endpoint;
    // Only the status code of the response is read below.
    req.max_body = 0;
    resp = http_.Do(ctx, req);
  }
  h.checked_at = NowText();
  // The request could not even be built, and that is reported as such rather than as a copy that
  // is down.
  if (resp.outcome == base::HttpOutcome::kNotBuilt) {
    RecordLog("开发环境健康检查构造失败：" + endpoint);
    h.message = "构造开发环境健康检查失败";
    return h;
  }
  // Refused connections end here, and so do probes that ProbeLimited cut off (the silent-copy test
  // sees this message), all with the fixed "not connected" text.
  if (!resp.answered()) {
    RecordLog("开发环境健康检查未连通：" + endpoint);
    h.message = "尚未连接到开发环境 /healthz";
    return h;
  }
  const std::string code = std::to_string(resp.status);
  // Any 2xx is a success. A 503, for example, gives ok false and the message "HTTP 503", without a
  // second ownership look.
  h.ok = resp.status >= 200 && resp.status <= 299;
  // What answered must still be ours: a listener may have come between the
  // look at the port and the answer.
  if (h.ok) {
    // Here only kUs passes. kNobody (the listener went away) and kUnknown (tables unreadable) turn
    // the success into the "cannot confirm" failure.
    const PortOwner owner = OwnerOfPort(listen);
    if (owner == PortOwner::kOthers) {
      h.ok = false;
      return held_by_others();
    }
    if (owner != PortOwner::kUs) {
      h.ok = false;
      h.message = "无法确认开发环境端口 " + processutil::ListenPort(listen) + " 上的程序属于当前用户";
      RecordLog("开发环境健康检查未通过：" + h.message);
      return h;
    }
  }
  RecordLog((h.ok ? "开发环境健康检查通过：HTTP " : "开发环境健康检查失败：HTTP ") + code);
  h.message = "HTTP " + code;
  // These stay set for non-2xx answers too, so a failing copy still reports where it listens.
  h.listen = listen;
  h.public_base_url = base_url;
  return h;
}

Health Manager::ProbeLimited(const base::ContextPtr& ctx, const std::string& base_url, bool* others) {
  // A limit of zero or less probes under ctx alone. Otherwise a null ctx is replaced by the
  // background context before the timeout is added, and cancel releases the derived context as
  // soon as the probe returns.
  if (probe_limit_.count() <= 0) return Probe(ctx, base_url, others);
  auto [limited, cancel] = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(), probe_limit_);
  Health h = Probe(limited, base_url, others);
  cancel();
  return h;
}

bool Manager::RestartDueLocked() const {
  // With no script of its own, or no start time, a start is due at once. Otherwise the age is read
  // from the steady clock: started at steady time T, the start is due from T+30 s on, whatever the
  // wall clock was set to meanwhile.
  if (!ManagedLocked() || !started_at_) return true;
  return clock_->Steady() - started_steady_ >= kRestartGrace;
}

// The received configuration is recorded as it came, not normalized, so its own enabled flag
// decides whether the status reads "disabled". Nothing is started or stopped, and the health
// result carries the error with no endpoint.
Status Manager::InvalidStatus(const Config& received, const base::Error& err) {
  std::lock_guard lock(mu_);
  last_config_ = received;
  last_error_ = err.message();
  AppendLocked("开发环境配置错误：" + last_error_);
  Health h;
  h.message = last_error_;
  h.checked_at = NowText();
  last_health_ = h;
  return StatusLocked();
}

// Rejects an invalid configuration, stops for a disabled one, then probes once. It refuses when
// another user holds the port and adopts an answering copy that is not ours. It starts when the
// configuration changed or no script of ours runs. It probes again, and starts once more when that
// probe fails and RestartDueLocked allows it. mu_ is released across every probe and start.
Status Manager::Ensure(const base::ContextPtr& ctx, const Config& received) {
  auto normalized = NormalizeConfig(received);
  if (!normalized.ok()) return InvalidStatus(received, normalized.err);
  const Config cfg = normalized.value;

  if (!cfg.enabled) {
    (void)Stop();
    std::lock_guard lock(mu_);
    last_config_ = cfg;
    last_health_.reset();
    last_error_.clear();
    return StatusLocked();
  }

  bool others = false;
  Health health = ProbeLimited(ctx, cfg.base_url, &others);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (others) {
      // Another user's program holds the port: it is not adopted, and a
      // script of ours could not listen there.
      last_config_ = cfg;
      last_health_ = health;
      last_error_ = health.message;
      return StatusLocked();
    }
    // Adoption happens only when no script of ours runs. A healthy managed copy falls through and,
    // with an unchanged configuration, is neither started nor restarted.
    if (health.ok && !ManagedLocked()) {
      // A copy somebody else started answers: it is adopted.
      last_config_ = cfg;
      last_health_ = health;
      last_error_.clear();
      return StatusLocked();
    }
    // ConfigChanged decides which fields count. The tests show that a new device name alone starts
    // nothing, while a changed managed-tunnel flag does.
    start = ConfigChanged(last_config_, cfg) || !ManagedLocked();
  }

  auto failed_start = [&](const base::Error& err) {
    Health h;
    h.message = err.message();
    h.endpoint = LoopbackHealthEndpoint(cfg.base_url);
    h.checked_at = NowText();
    return h;
  };
  if (start) {
    // A failure here may come before StartWorkspace's stop (no script, no go), leaving whatever
    // ran in place. It may also come at the start itself, after the stop.
    if (base::Error err = StartWorkspace(ctx, cfg)) {
      std::lock_guard lock(mu_);
      last_config_ = cfg;
      last_error_ = err.message();
      last_health_ = failed_start(err);
      return StatusLocked();
    }
  }

  // When this probe fails right after a start, the start is zero seconds old and no second start
  // follows. Trace: Ensure at 0 s starts and fails; at 29 s nothing restarts; at 30 s
  // RestartDueLocked is true and StartWorkspace runs again. A script that has already exited
  // leaves managed_run_ at 0, which makes the restart due at once.
  health = ProbeLimited(ctx, cfg.base_url, &others);
  if (!health.ok && !others) {
    bool due = false;
    {
      std::lock_guard lock(mu_);
      due = RestartDueLocked();
    }
    if (due) {
      if (base::Error err = StartWorkspace(ctx, cfg)) {
        health = failed_start(err);
      } else {
        health = ProbeLimited(ctx, cfg.base_url, &others);
      }
    }
  }

  std::lock_guard lock(mu_);
  last_config_ = cfg;
  last_health_ = health;
  last_error_ = health.ok ? "" : health.message;
  return StatusLocked();
}

// Unlike Ensure, it records even an enabled configuration before probing, so a following Ensure
// with the same one finds nothing changed. It probes without the probe limit and never starts or
// stops anything.
Status Manager::Observe(const base::ContextPtr& ctx, const Config& received) {
  auto normalized = NormalizeConfig(received);
  if (!normalized.ok()) return InvalidStatus(received, normalized.err);
  const Config cfg = normalized.value;

  bool managed = false;
  {
    std::lock_guard lock(mu_);
    last_config_ = cfg;
    if (!cfg.enabled) {
      last_health_.reset();
      last_error_.clear();
      return StatusLocked();
    }
    managed = ManagedLocked();
  }
  bool others = false;
  Health health = Probe(ctx, cfg.base_url, &others);
  std::lock_guard lock(mu_);
  last_health_ = health;
  // A failed probe becomes the error only for a script of ours or a port held by another user. An
  // adopted copy that now answers 503, or nothing at all, leaves last_error_ as it was.
  if (health.ok) {
    last_error_.clear();
  } else if (managed || others) {
    last_error_ = health.message;
  }
  return StatusLocked();
}

// With a script of its own, the manager stops child_, which ends the script's group. Without one,
// it acts only for an enabled last configuration: it asks the program's own developer service to
// stop, frees the port either way, and counts the stop as done when either ended something.
// Otherwise the clean-up's error is returned and kept; killed true with an error still succeeds.
base::Error Manager::Stop() {
  bool managed = false;
  Config last;
  {
    std::lock_guard lock(mu_);
    managed = ManagedLocked();
    last = last_config_;
    // Cleared up front, so a status read during the stop no longer reports the old start or probe.
    started_at_.reset();
    last_health_.reset();
    last_error_.clear();
  }
  if (managed) {
    processutil::SupervisedChild::Stopped stopped = child_.Stop();
    std::lock_guard lock(mu_);
    // Cleared again once the child has stopped, because its exit callback may have written an
    // error for the run while managed_run_ still matched.
    managed_run_ = 0;
    started_at_.reset();
    last_health_.reset();
    last_error_.clear();
    AppendLocked(kStoppedLine);
    return stopped.err;
  }
  // Without a script of its own the manager frees the port only for an
  // environment that is wanted: a listener on the port of a disabled (or
  // never configured) environment is somebody else's.
  if (!last.enabled) return {};
  const std::string listen = LoopbackListenForBaseURL(last.base_url);
  // No callback counts as nothing stopped.
  const bool stopped_own = stop_developer_service_ && stop_developer_service_(listen);
  processutil::KillOutcome out = port_cleaner_->FreePort(listen);
  std::lock_guard lock(mu_);
  if (stopped_own || out.killed) {
    AppendLocked(kStoppedLine);
    return {};
  }
  if (out.err) {
    last_error_ = out.err.message();
    return out.err;
  }
  return {};
}

// Checks everything that can fail before the stop first (repository, script, go), so such a
// failure leaves a running or adopted copy untouched. The stop then ends our own script or frees
// the last enabled configuration's port, which may be an adopted copy's, before the new script
// starts.
base::Error Manager::StartWorkspace(const base::ContextPtr& ctx, const Config& cfg) {
  auto repo = ResolveRepoPath(cfg.repo_path);
  if (!repo.ok()) return repo.err;
  auto script = WorkspaceScriptPath(repo.value);
  if (!script.ok()) return script.err;
  auto go = go_->FindGo();
  if (!go.ok()) {
    // A go lookup that found no file (ENOENT included) reads as the fixed "Go not found" text. Any
    // other lookup error passes through unchanged.
    if (base::Is(go.err, base::ErrNotExist)) return base::Error::New(kGoNotFound);
    return go.err;
  }
  (void)Stop();

  // The go directory goes first on PATH; an unset PATH is taken as empty.
  const char* inherited_path = std::getenv("PATH");
  base::ProcessOptions opts;
  opts.argv = {script.value};
  opts.dir = repo.value;
  opts.ctx = ctx;
  opts.group_leader = group_leader_.path;
  // The leader's open file is passed too when FindGroupLeader provided one.
  if (group_leader_.file) opts.group_leader_fd = group_leader_.file->get();
  opts.stdin_mode = base::ProcessStdin::kEmpty;
  // The script sees these values even when the program's own environment already sets
  // LARKSPINDLE_LISTEN, as a test checks. An empty service_config_path_ falls back to
  // BackendConfigPath.
  opts.env = {
      {"LARKSPINDLE_CONFIG", service_config_path_.empty() ? settings::BackendConfigPath() : service_config_path_},
      {"LARKSPINDLE_LISTEN", LoopbackListenForBaseURL(cfg.base_url)},
      {"LARKSPINDLE_PUBLIC_BASE_URL", cfg.base_url},
      {"LARKSPINDLE_PAIRING_SLOT", std::string(config::kSlotDev)},
      {"LARKSPINDLE_GO_BIN", go.value},
      {"PATH", PrependPathDir(inherited_path ? inherited_path : "", base::DirName(go.value))},
  };
  // child_ calls this with the new run's number. Only from here on does the manager count the
  // script as its own, and the first line logged here is what the tests count as a start.
  auto on_started = [&](uint64_t run) {
    std::lock_guard lock(mu_);
    managed_run_ = run;
    started_at_ = clock_->Now();
    started_steady_ = clock_->Steady();
    last_config_ = cfg;
    AppendLocked("开发环境启动：" + base::BaseName(repo.value));
    AppendLocked("开发环境启动脚本：" + StartCommandLabel(repo.value, script.value));
    AppendLocked("开发环境 Go 工具链：" + config::TrimHomePath(go.value));
    AppendLocked("开发环境健康检查地址：" + LoopbackHealthEndpoint(cfg.base_url));
  };
  auto start = [&] {
    {
      std::lock_guard lock(mu_);
      // Taken before the child starts, so every line of the new run falls after this mark and
      // RecordExit can tell it from older lines.
      logged_before_run_ = logged_;
    }
    return child_.Start(opts, on_started);
  };
  auto started = start();
  if (!started.ok() && base::Is(started.err, processutil::ErrChildRunning)) {
    // Another start came between: the newer one replaces it.
    (void)child_.Stop();
    started = start();
  }
  return started.err;
}

// Exits of a run the manager no longer holds (stopped, or replaced by a newer start) are ignored.
// A clean exit gets the fixed message; a failed one is classified from this run's own lines.
void Manager::RecordExit(const processutil::ChildExit& exit) {
  std::lock_guard lock(mu_);
  if (exit.run != managed_run_) return;
  managed_run_ = 0;
  if (!exit.err) {
    last_error_ = "开发环境进程已退出";
    AppendLocked("开发环境退出：进程已结束");
    return;
  }
  // Only this run's lines: an old line (a Go that was missing then) must not
  // decide how a later run ended.
  std::vector<std::string> messages;
  // The run's line count is capped by what the ring still holds. A run that logged 320 lines with
  // 300 kept gives 300; a run that logged none gives 0 and an empty list.
  const uint64_t own = std::min<uint64_t>(logged_ - logged_before_run_, lines_.Size());
  if (own > 0) {
    for (const auto& line : lines_.Newest(static_cast<long>(own))) messages.push_back(line.message);
  }
  last_error_ = ClassifyWorkspaceError(exit.err.message(), messages);
  AppendLocked("开发环境退出：" + last_error_);
}

Status Manager::GetStatus() {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

// The state is chosen in a fixed order: disabled, healthy for our own script, healthy for an
// adopted copy, recovering, error, pending. Adoption is not stored but read off the last probe. So
// when our script dies after a successful probe, the copy looks adopted until the next probe
// replaces that result.
Status Manager::StatusLocked() const {
  const Config& c = last_config_;
  Status s;
  s.enabled = c.enabled;
  s.mode = c.mode;
  s.repo_path = c.repo_path;
  if (auto repo = ResolveRepoPath(c.repo_path); repo.ok()) {
    s.resolved_repo_path = repo.value;
    if (auto script = WorkspaceScriptPath(repo.value); script.ok()) s.resolved_script_path = script.value;
    s.resolved_env_file_path = EnvFilePath(repo.value);
  }
  s.listen = LoopbackListenForBaseURL(c.base_url);
  s.base_url = c.base_url;
  s.host_alias = c.host_alias;
  const bool managed = ManagedLocked();
  const bool adopted = !managed && c.enabled && c.mode == kWorkspaceMode && last_health_ && last_health_->ok;
  s.running = managed || adopted;
  s.managed_by_desktop = managed;
  s.externally_managed = adopted;
  s.managed_tunnel_enabled = c.managed_tunnel_enabled;

  if (!c.enabled) {
    s.state = "disabled";
    s.message = "开发环境未启用";
  } else if (managed && last_health_ && last_health_->ok) {
    s.state = "healthy";
    s.message = "开发环境运行中";
  } else if (adopted) {
    s.state = "healthy";
    s.message = "已检测到本机开发环境";
  } else if (managed) {
    s.state = "recovering";
    // Within 30 s of the start, the message stays "starting". Afterwards it is the first non-blank
    // of the last error, the probe's message and that default.
    const bool young = started_at_ && clock_->Steady() - started_steady_ < kRestartGrace;
    s.message = young ? "开发环境启动中"
                      : base::FirstNonBlank({last_error_, last_health_ ? last_health_->message : "", "开发环境启动中"});
  } else if (!base::IsBlank(last_error_)) {
    s.state = "error";
    s.message = last_error_;
  } else {
    s.state = "pending";
    s.message = "开发环境未启动";
  }

  // Shown only while a script of ours runs, although started_at_ itself survives an exit.
  if (managed && started_at_) s.started_at = base::FormatRFC3339Local(*started_at_);
  s.recent_log_count = static_cast<int64_t>(lines_.Size());
  if (!log_path_.empty()) s.log_file_label = config::TrimHomePath(log_path_);
  s.start_command = StartCommandLabel(s.resolved_repo_path, s.resolved_script_path);
  // Present only when the path is known and names a regular file.
  s.env_file_present = !s.resolved_env_file_path.empty() && base::FileExistsNotDir(s.resolved_env_file_path);
  s.last_health = last_health_;
  s.last_error = last_error_;
  if (last_health_) s.last_checked_at = last_health_->checked_at;
  s.config = c;
  return s;
}

std::vector<LogLine> Manager::GetLogs(long limit) {
  std::lock_guard lock(mu_);
  return lines_.Newest(limit);
}

// Clears the ring and deletes the file but leaves logged_ as it is. RecordExit copes with that
// because it caps a run's count by the ring's size.
void Manager::ClearLogs() {
  std::lock_guard lock(mu_);
  lines_.Clear();
  if (!log_path_.empty()) (void)base::RemoveIfExists(log_path_);
}

std::shared_ptr<Manager> NewManagerWithLogPath(std::shared_ptr<const logging::Redactor> redactor,
                                               std::string log_path) {
  ManagerOptions o;
  o.redactor = std::move(redactor);
  o.log_path = std::move(log_path);
  return std::make_shared<Manager>(std::move(o));
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const logging::Redactor> redactor, ManagerOptions options) {
  auto dir = settings::LogsDir();
  std::string path;
  // A logs directory that cannot be found, or is blank, leaves the path empty and the log in
  // memory only, as when HOME is unset.
  if (dir.ok() && !base::IsBlank(dir.value)) path = base::JoinPath({dir.value, kLogFileName});
  options.redactor = std::move(redactor);
  options.log_path = std::move(path);
  return std::make_shared<Manager>(std::move(options));
}

}  // namespace larkspindle::devenv
