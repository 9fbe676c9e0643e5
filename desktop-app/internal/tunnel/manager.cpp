/*
 * Implements the tunnel Manager. Redeem gets a binding from the tunnel service and saves it in the
 * Store. Start loads that binding, writes the runner configuration, resolves cloudflared and hands
 * an argv to the SupervisedChild. RecordExit turns each exit into status fields. Status,
 * PublicHealth and the log calls read what these leave in the fields guarded by mu_. Start, Stop
 * and Revoke take start_mu_ first and take mu_ only in short sections, never around spawning,
 * stopping or network calls.
 */
#include "desktop-app/internal/tunnel/manager.h"

#include <chrono>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace larkspindle::tunnel {

namespace {

constexpr const char* kRedeemSuccess = "配置码兑换成功，已保存托管隧道绑定。";
constexpr const char* kTokenExpiredMessage = "远程访问隧道已失效，请联系管理员重新绑定设备。";
constexpr const char* kCredentialsUnreadable = "读取托管隧道凭据失败，请检查 Desktop 配置目录权限。";
constexpr const char* kAbnormalExit = "托管隧道进程异常退出，请检查网络或稍后重试。";
constexpr const char* kCleanExit = "托管隧道已停止。";
constexpr const char* kBindingUnreadable = "读取托管隧道配置失败。";
constexpr const char* kUnconfigured = "尚未兑换 LarkSpindle 托管隧道配置码。";
constexpr const char* kBindingTorn = "托管隧道绑定与令牌不一致（上次保存被中断），请重新兑换配置码。";
constexpr const char* kSharedProcessNotice =
    "检测到系统里已有其他 cloudflared 进程。LarkSpindle 会继续使用独立实例，不会复用现有配置。";

std::string TrimURL(std::string_view url) { return base::TrimRight(base::TrimSpace(url), "/"); }

// The store lives in the desktop configuration directory; when that cannot
// be determined (no HOME), below the application root instead.
Store MakeStore(const ManagerOptions& o) {
  const std::string& root_name = o.flavour.root_name;
  if (o.config_dir) return Store(*o.config_dir, root_name);
  auto dir = settings::ConfigDir();
  if (dir.ok() && !base::IsBlank(dir.value)) return Store(dir.value, root_name);
  // A blank app_root falls back to settings::AppRoot(). Every branch uses the flavour's root name,
  // so the two tunnels keep separate stores.
  return Store(base::IsBlank(o.app_root) ? settings::AppRoot() : o.app_root, root_name);
}

}  // namespace

ExitClassification ClassifyTunnelError(std::string_view exit_error, const std::vector<std::string>& messages) {
  // Each text is lowercased so markers match in any case. Token markers are tried before
  // credential-file markers, so "Unauthorized: permission denied" counts as expired.
  auto classify = [](std::string_view candidate) -> std::optional<ExitClassification> {
    const std::string text = base::ToLowerUnicode(candidate);
    for (const char* marker : {"provided tunnel token is not valid", "token is not valid", "invalid token", "unauthorized"}) {
      if (base::Contains(text, marker)) return ExitClassification{kTokenExpiredMessage, true};
    }
    for (const char* marker : {"failed to read", "no such file", "permission denied"}) {
      if (base::Contains(text, marker)) return ExitClassification{kCredentialsUnreadable, false};
    }
    return std::nullopt;
  };
  // The exit error is checked before any log line. The first text that matches decides, and later
  // lines are not looked at.
  if (auto r = classify(exit_error)) return *r;
  for (const auto& m : messages) {
    if (auto r = classify(m)) return *r;
  }
  // When no marker matches anywhere, expired stays false, so a generic failure never marks the
  // token expired.
  return ExitClassification{kAbnormalExit, false};
}

// Options left empty fall back to defaults here. The child's options come from a lambda so that
// on_exit can capture this. child_ is declared last, so it is initialised after the redactor_ and
// clock_ it copies.
Manager::Manager(ManagerOptions o)
    : locator_(o.app_root),
      prepare_(std::move(o.prepare_tunnel)),
      store_(MakeStore(o)),
      client_(o.client ? *o.client : NewClient()),
      redactor_(o.redactor ? o.redactor : logging::NewRedactor()),
      flavour_(std::move(o.flavour)),
      probe_(o.probe_public_health ? std::move(o.probe_public_health) : PublicHealthProber(health::ProbePublicHealth)),
      clock_(o.clock ? o.clock : base::DefaultClock()),
      child_([this] {
        processutil::SupervisedChildOptions c;
        // The ring keeps at most kMaxLogLines lines; GetLogs and recent_log_count read it.
        c.ring_size = kMaxLogLines;
        c.redactor = redactor_;
        c.clock = clock_;
        c.trim_lines = true;
        // Exits reach the manager only through this callback. RecordExit updates the status, then
        // calls the observer.
        c.on_exit = [this](const processutil::ChildExit& exit) { RecordExit(exit); };
        return c;
      }()) {}

// The child goes first (it is the last member): it kills cloudflared and
// waits for its tasks.
Manager::~Manager() = default;

std::string Manager::NowText() const { return base::FormatRFC3339Local(clock_->Now()); }

// Callers hold mu_. The line goes to the child's ring, which was given the redactor and clock in
// the constructor.
void Manager::LogLocked(std::string_view text) { child_.Log(text); }

base::Error Manager::StopChild(std::string_view reason) {
  // The child is stopped before mu_ is taken, because the exit callback takes mu_ itself.
  processutil::SupervisedChild::Stopped stopped = child_.Stop();
  // If nothing ran, there is no log line and no error, and the running fields are left as they
  // are.
  if (!stopped.was_running) return {};
  std::lock_guard<std::mutex> lk(mu_);
  running_tunnel_id_.clear();
  running_origin_url_.clear();
  LogLocked(reason);
  return stopped.err;
}

// The caller holds mu_. The text becomes both the status message and a log line, and err goes back
// to Start's caller unchanged.
base::Error Manager::FailStartLocked(const std::string& last_error, base::Error err) {
  last_error_ = last_error;
  LogLocked("启动" + flavour_.label + "失败：" + last_error);
  return err;
}

base::Result<tunnel::Status> Manager::Redeem(const base::ContextPtr& ctx, std::string_view code,
                                             std::string_view desktop_version) {
  // Redemptions of one store run one after the other, so the binding saved
  // last is the one the service handed out last.
  std::unique_lock<std::mutex> updates = store_.LockUpdates();
  // The installation identity is created if needed and sent with the code. If that fails, Redeem
  // returns before any network call.
  auto identity = store_.EnsureIdentity();
  // Status() here is the member function, so even a failure returns the status as computed now.
  if (!identity.ok()) return {Status(), identity.err};

  auto answer = client_.Redeem(ctx, code, identity.value, desktop_version);
  if (!answer.ok()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      last_error_ = answer.err.message();
      // A failure reported by the service keeps the service's code. Anything else, such as no
      // connection, is recorded as network_error, which Status reports as last_redeem_error_code.
      last_redeem_error_code_ = answer.service_error ? answer.service_error->code : "network_error";
    }
    return {Status(), answer.err};
  }

  Binding binding;
  binding.public_base_url = answer.value.public_base_url;
  binding.tunnel_id = answer.value.tunnel_id;
  binding.token_version = answer.value.token_version;
  binding.redeemed_at = answer.value.issued_at;
  // If saving fails, the running tunnel and the status fields stay as they were.
  if (base::Error err = store_.SaveBinding(binding, answer.value)) return {Status(), err};
  // The lock is released before the child is stopped, so it covers only the service call and the
  // save.
  updates.unlock();

  {
    std::lock_guard<std::mutex> start(start_mu_);
    (void)StopChild("managed tunnel stopped after new binding");
    std::lock_guard<std::mutex> lk(mu_);
    // The success text becomes the status message; Status keeps it from turning the state to
    // error.
    last_error_ = kRedeemSuccess;
    last_redeem_error_code_.clear();
    token_expired_ = false;
    last_health_.reset();
  }
  return Status();
}

base::Error Manager::Start(const base::ContextPtr& ctx, std::string_view origin_url) {
  // Preparation may download; it runs before any lock is taken.
  std::string warning;
  // A failed preparation is not fatal if a binary already resolves. That copy is kept, and a
  // warning is logged once start_mu_ is held. If none resolves, Start fails with the preparation
  // error.
  if (prepare_) {
    if (base::Error prep_err = prepare_(ctx)) {
      auto found = locator_.Resolve();
      std::lock_guard<std::mutex> lk(mu_);
      if (!found.ok()) return FailStartLocked(prep_err.message(), prep_err);
      resolved_ = found.value;
      warning = "运行时资源检查失败，继续使用已存在的" + flavour_.label + "组件：" + prep_err.message();
    }
  }

  // Held to the end of Start. A second Start for the same binding waits here, then finds the first
  // one's child running and returns early.
  std::lock_guard<std::mutex> start(start_mu_);
  if (!warning.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    LogLocked(warning);
  }

  auto loaded = store_.LoadBinding();
  if (!loaded.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    // Torn and missing bindings get their own messages; any other load error shows the generic
    // unreadable one.
    if (base::Is(loaded.err, ErrBindingTorn)) return FailStartLocked(kBindingTorn, loaded.err);
    if (base::Is(loaded.err, ErrBindingNotFound)) {
      return FailStartLocked("请先输入配置码并完成兑换，再启动" + flavour_.label + "。", loaded.err);
    }
    return FailStartLocked(kBindingUnreadable, loaded.err);
  }
  const Binding& binding = loaded.value.binding;
  // Trimmed so it compares equal to running_tunnel_id_ and reaches cloudflared's run argument
  // without spaces.
  const std::string tunnel_id = base::TrimSpace(binding.tunnel_id);

  const std::string origin = TrimURL(origin_url);
  // A blank or slash-only origin, e.g. " / ", trims to empty and fails here.
  if (origin.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    return FailStartLocked("缺少" + flavour_.label + "本地转发地址。", base::Error::New("managed tunnel origin url is empty"));
  }

  // If the same binding and origin are already running, Start returns with no error. Otherwise the
  // old child is stopped, so each manager runs at most one cloudflared.
  if (child_.Running()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (running_tunnel_id_ == tunnel_id && running_origin_url_ == origin) return {};
    }
    (void)StopChild("managed tunnel stopped before switching binding");
  }

  // Checked once, so the config-write failure rule and the argv form below agree.
  const bool credentials = store_.HasCredentialsFile();
  if (base::Error err = store_.WriteRunnerConfig(binding, origin)) {
    // Only the credentials-file form reads the runner configuration.
    if (credentials) {
      std::lock_guard<std::mutex> lk(mu_);
      return FailStartLocked("写入" + flavour_.label + "运行时配置失败。", err);
    }
  }

  // Resolved after preparation, which may have put the downloaded copy in place.
  auto found = locator_.Resolve();
  if (!found.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    return FailStartLocked(locator_.FriendlyError(), ErrBinaryNotFound);
  }

  // pgrep runs outside mu_; its result replaces the previous notice.
  std::string notice = OtherCloudflaredNotice();
  {
    std::lock_guard<std::mutex> lk(mu_);
    shared_notice_ = std::move(notice);
    LogLocked(flavour_.label + "启动请求。");
  }

  // These flags are shared; the rest of argv depends on how the binding authenticates.
  std::vector<std::string> argv = {found.value.path, "tunnel",   "--no-autoupdate",       "--loglevel",
                                   "info",           "--transport-loglevel", "warn"};
  if (credentials) {
    argv.insert(argv.end(), {"--config", store_.RunnerConfigPath(), "run", tunnel_id});
  } else if (!base::IsBlank(loaded.value.token)) {
    // The token stays in its file; it never appears on a command line.
    argv.insert(argv.end(), {"--url", origin, "run", "--token-file", store_.TokenPath()});
  } else {
    // With neither a credentials file nor a non-blank token, there is nothing to authenticate
    // with.
    std::lock_guard<std::mutex> lk(mu_);
    return FailStartLocked("缺少可用的托管隧道凭据。", base::Error::New("managed tunnel credentials are missing"));
  }

  base::ProcessOptions po;
  po.argv = std::move(argv);
  // The process is executed through the descriptor held from the checked root. A PATH result has
  // no descriptor and runs by path.
  if (found.value.file) po.exec_fd = found.value.file->get();
  po.stdin_mode = base::ProcessStdin::kEmpty;
  po.ctx = ctx;
  // Recorded before this run's exit can be: an exit at once finds the start
  // in place and its own outcome stays.
  auto started = child_.Start(std::move(po), [&](uint64_t) {
    std::lock_guard<std::mutex> lk(mu_);
    resolved_ = found.value;
    running_tunnel_id_ = tunnel_id;
    running_origin_url_ = origin;
    // A previous failure message and expiry are cleared together with recording the new run's
    // binding and origin.
    last_error_.clear();
    token_expired_ = false;
    LogLocked(flavour_.label + "进程已启动。");
  });
  if (!started.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    // Pipe failures get their own messages. Any other spawn error logs a generic message and
    // returns the error as it came.
    if (base::Is(started.err, base::ErrStdoutPipe)) return FailStartLocked("读取 cloudflared stdout 失败。", started.err);
    if (base::Is(started.err, base::ErrStderrPipe)) return FailStartLocked("读取 cloudflared stderr 失败。", started.err);
    last_error_ = "启动" + flavour_.label + "失败。";
    LogLocked(last_error_);
    return started.err;
  }
  return {};
}

void Manager::RecordExit(const processutil::ChildExit& exit) {
  ExitObserver observer;
  std::string why;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Clearing these makes the next Start for the same binding spawn again instead of returning
    // early.
    running_tunnel_id_.clear();
    running_origin_url_.clear();
    // The observer is copied under mu_ and called after the lock is released, so it can call
    // Status or other locking methods without deadlock.
    observer = exit_observer_;
    // A clean exit leaves token_expired_ as it was.
    if (!exit.err) {
      last_error_ = kCleanExit;
    } else {
      // Only this run's output and what the manager logged since it started
      // count: an old "invalid token" must not condemn a fresh binding.
      ExitClassification c = ClassifyTunnelError(exit.err.message(), exit.run_messages);
      token_expired_ = c.expired;
      last_error_ = c.message;
      LogLocked("managed tunnel exited: " + c.message);
    }
    // why is the status message for this exit, read under the same lock that set it.
    why = last_error_;
  }
  if (observer) observer(exit.run, why);
}

void Manager::SetExitObserver(ExitObserver observer) {
  std::lock_guard<std::mutex> lk(mu_);
  exit_observer_ = std::move(observer);
}

// Counts non-blank lines from pgrep -af cloudflared. Any process whose command line mentions
// cloudflared yields the notice, including the other flavour's tunnel. A pgrep error gives no
// notice.
std::string Manager::OtherCloudflaredNotice() const {
  base::ProcessOptions po;
  po.argv = {"pgrep", "-af", "cloudflared"};
  base::RunResult r = base::Run(std::move(po));
  if (r.err) return "";
  int count = 0;
  for (const auto& line : base::Split(base::TrimSpace(r.stdout_text), "\n")) {
    if (!base::IsBlank(line)) ++count;
  }
  return count > 0 ? kSharedProcessNotice : "";
}

base::Error Manager::Stop() {
  // Waits for any Start in progress, so a stop never lands in the middle of a start.
  std::lock_guard<std::mutex> start(start_mu_);
  return StopChild("managed tunnel stopped");
}

base::Error Manager::Revoke() {
  std::lock_guard<std::mutex> start(start_mu_);
  (void)StopChild("managed tunnel revoked");
  // The store is cleared even if stopping failed. The stop error is dropped, and only the clear
  // error is returned.
  base::Error err = store_.ClearAll();
  std::lock_guard<std::mutex> lock(mu_);
  last_error_.clear();
  last_redeem_error_code_.clear();
  token_expired_ = false;
  last_health_.reset();
  return err;
}

base::Result<health::HealthStatus> Manager::PublicHealth(const base::ContextPtr& ctx) {
  auto loaded = store_.LoadBinding();
  // Even without a usable binding, the result is recorded as the last health check, and the load
  // error is returned with it.
  if (!loaded.ok()) {
    health::HealthStatus h;
    h.message = "请先输入配置码并完成兑换，再测试" + flavour_.label + "。";
    RecordHealth(h);
    return {h, loaded.err};
  }
  // Running and expired are read here; the probe below runs without mu_.
  const bool running = child_.Running();
  bool expired = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    expired = token_expired_;
  }
  const std::string& public_url = loaded.value.binding.public_base_url;
  if (!running) {
    health::HealthStatus h;
    h.endpoint = TrimURL(public_url) + "/healthz";
    h.message = expired ? kTokenExpiredMessage : flavour_.not_running_message;
    RecordHealth(h);
    return h;
  }
  auto probed = probe_(ctx, public_url, flavour_.label + "公网地址");
  // A failed probe of an expired tunnel reports expiry instead of the probe's own text; a passing
  // probe keeps its message.
  if (expired && !probed.value.ok) probed.value.message = kTokenExpiredMessage;
  RecordHealth(probed.value);
  return probed;
}

void Manager::RecordHealth(const health::HealthStatus& health) {
  std::lock_guard<std::mutex> lk(mu_);
  // The timestamp comes from clock_ when the result is recorded.
  last_health_ = HealthCheck{health.ok, health.message, health.endpoint, NowText()};
  std::string message = base::TrimSpace(health.message);
  if (health.ok) {
    LogLocked(flavour_.label + "健康检查通过：" + (message.empty() ? "OK" : message));
  } else {
    LogLocked(flavour_.label + "健康检查失败：" + (message.empty() ? "未知错误" : message));
  }
}

tunnel::Status Manager::Status() {
  std::lock_guard<std::mutex> lk(mu_);
  // The binding is read from disk on every call, while mu_ is held. A load error other than
  // not-found stores the unreadable message in last_error_, where it stays until a start, redeem
  // or revoke replaces it.
  auto loaded = store_.LoadBinding();
  if (!loaded.ok() && !base::Is(loaded.err, ErrBindingNotFound)) last_error_ = kBindingUnreadable;
  const bool torn = !loaded.ok() && base::Is(loaded.err, ErrBindingTorn);
  // Resolved on every call, so binary_source follows binaries added or removed since the last
  // start. A failed resolve keeps the previous resolved_.
  auto found = locator_.Resolve();
  if (found.ok()) resolved_ = found.value;

  tunnel::Status s;
  // Later checks override earlier ones. The resulting priority is: unconfigured, ready, running,
  // failed health, last_error_, expired, missing binary. A torn binding replaces only the message.
  s.state = "unconfigured";
  s.message = kUnconfigured;
  s.running = child_.Running();
  s.token_expired = token_expired_;
  s.resolved_binary = settings::TrimRepoPath(resolved_.path);
  s.binary_source = resolved_.label;
  s.last_redeem_error_code = last_redeem_error_code_;
  s.shared_process_notice = shared_notice_;
  s.recent_log_count = static_cast<int64_t>(child_.LineCount());
  s.last_health = last_health_;

  if (loaded.ok()) {
    const Binding& b = loaded.value.binding;
    s.configured = true;
    s.public_base_url = b.public_base_url;
    s.tunnel_id = b.tunnel_id;
    s.token_version = b.token_version;
    s.redeemed_at = b.redeemed_at;
    // Only the first 8 hex digits of the SHA-256 of the trimmed token are shown.
    s.token_fingerprint = base::Sha256Hex(base::TrimSpace(loaded.value.token)).substr(0, 8);
    s.health_probe_path = TrimURL(b.public_base_url) + "/healthz";
    s.state = "ready";
    s.message = "已保存" + flavour_.label + "配置，等待启动。";
  }
  if (s.running) {
    s.state = "running";
    s.message = flavour_.label + "正在运行。";
    s.started_at = base::FormatRFC3339Local(child_.StartedAt());
  }
  // Only a configured tunnel turns to error on a failed health result.
  if (s.configured && last_health_ && !last_health_->ok) {
    s.state = "error";
    std::string m = base::TrimSpace(last_health_->message);
    s.message = m.empty() ? flavour_.label + "公网健康检查失败。" : m;
  }
  if (!base::IsBlank(last_error_)) {
    s.message = last_error_;
    // Without a binding, last_error_ sets only the message, so an unconfigured tunnel never shows
    // error.
    if (s.configured && last_error_ != kRedeemSuccess) s.state = "error";
  }
  if (token_expired_) {
    s.state = "expired";
    s.message = kTokenExpiredMessage;
  }
  // A missing binary matters only while nothing runs.
  if (!found.ok() && !s.running) {
    s.message = locator_.FriendlyError();
    if (s.configured) s.state = "error";
  }
  // A torn binding needs a new redemption whatever else is the matter.
  if (torn) s.message = kBindingTorn;
  return s;
}

std::vector<LogLine> Manager::GetLogs(long limit) {
  std::vector<LogLine> out;
  for (auto& line : child_.Lines(limit)) out.push_back(LogLine{std::move(line.at), std::move(line.message)});
  return out;
}

void Manager::ClearLogs() {
  std::lock_guard<std::mutex> lk(mu_);
  child_.ClearLines();
  last_health_.reset();
}

// Only the root, preparer, redactor and flavour are set; everything else takes the defaults chosen
// in the constructor.
std::shared_ptr<Manager> NewManager(std::string app_root, TunnelBinaryPreparer prepare_tunnel,
                                    std::shared_ptr<const logging::Redactor> redactor, const Flavour& flavour) {
  ManagerOptions o;
  o.app_root = std::move(app_root);
  o.prepare_tunnel = std::move(prepare_tunnel);
  o.redactor = std::move(redactor);
  o.flavour = flavour;
  return std::make_shared<Manager>(std::move(o));
}

std::shared_ptr<Manager> NewManager(std::string app_root, TunnelBinaryPreparer prepare_tunnel,
                                    std::shared_ptr<const logging::Redactor> redactor) {
  return NewManager(std::move(app_root), std::move(prepare_tunnel), std::move(redactor), RegularFlavour());
}

std::shared_ptr<Manager> NewDevManager(std::string app_root, TunnelBinaryPreparer prepare_tunnel,
                                       std::shared_ptr<const logging::Redactor> redactor) {
  return NewManager(std::move(app_root), std::move(prepare_tunnel), std::move(redactor), DeveloperFlavour());
}

}  // namespace larkspindle::tunnel
