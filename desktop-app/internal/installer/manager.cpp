/*
 * Implements the installer Manager behind the install wizard. Each operation (pair, connect,
 * verify, install, launch, bootstrap) works the same way: it reads a fresh status through
 * GetStatus, checks its preconditions and records its phase under the mutex. It then runs one adb
 * call, logs the command and its output, and returns through Finish or Fail, which store the
 * outcome and read the status once more. GetStatus also starts runtime preparation, lists devices,
 * moves the stored serial to a device it can resolve, and fills in the package's installed state.
 * Long adb runs get a default timeout only when the caller's context carries no deadline.
 */
#include "desktop-app/internal/installer/manager.h"

#include <fmt/format.h>

#include "desktop-app/internal/adb/output.h"
#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::installer {

namespace {

// Keys into runtime::Status::resources whose progress text GetStatus copies into the adb record
// and the APK record.
constexpr const char* kPlatformToolsKind = "platformTools";
constexpr const char* kWatchApkKind = "watchApk";

// ctx unchanged when it already has a deadline, else limited to d.
std::pair<base::ContextPtr, base::CancelFunc> ContextWithTimeout(const base::ContextPtr& ctx,
                                                                 std::chrono::milliseconds d) {
  // A null ctx falls back to the background context. When the parent already has a deadline, the
  // returned cancel does nothing, so callers can always call it.
  base::ContextPtr parent = ctx ? ctx : base::Context::Background();
  if (parent->Deadline()) return {parent, [] {}};
  return base::Context::WithTimeout(parent, d);
}

// "adb connect" may exit 0 after failing; these phrases say it did.
bool ConnectRefused(const std::string& combined) {
  // Matching runs on the lowercased combined output, so the case of adb's wording does not matter.
  const std::string lower = base::ToLowerAscii(combined);
  return base::Contains(lower, "failed to connect") || base::Contains(lower, "cannot connect") ||
         base::Contains(lower, "unable to connect");
}

// The refusal when only a debug package would go onto a real watch.
std::string InstallPolicyMessage(const installer::Status& st) {
  // Only a debug package bound for the selected device, when that device is not an emulator,
  // yields the refusal. A non-debug package, an emulator, or a selected serial missing from the
  // list all return "" and let the install go on.
  if (!st.apk.debug) return {};
  for (const adb::Device& d : st.devices) {
    if (d.serial != st.selected_serial) continue;
    if (d.is_emulator) return {};
    return "当前仅检测到 debug 手表 APK。公开发布和真实设备安装只允许 release 包；如需继续，请先提供 "
           "larkspindle-watch-release.apk。";
  }
  return {};
}

}  // namespace

std::string_view PhaseText(Phase phase) {
  switch (phase) {
    case Phase::kIdle: return "idle";
    case Phase::kPairing: return "pairing";
    case Phase::kConnecting: return "connecting";
    case Phase::kVerifying: return "verifying";
    case Phase::kInstalling: return "installing";
    case Phase::kLaunching: return "launching";
    case Phase::kBootstrap: return "bootstrap";
    case Phase::kDone: return "done";
    case Phase::kTroubleshooting: return "troubleshooting";
  }
  // Reached only for a value outside the listed enumerators, which then reads as "idle".
  return "idle";
}

std::pair<std::string, bool> ResolveSelectedSerial(const std::vector<adb::Device>& devices, const std::string& stored) {
  // Example: a stored " emulator-5554 " trims to a listed "emulator-5554" and is kept. An unlisted
  // stored serial with exactly one device listed resolves to that device. With two devices and no
  // match the result is {"", true}; with none it is {"", false}.
  const std::string wanted = base::TrimSpace(stored);
  if (!wanted.empty()) {
    for (const adb::Device& d : devices) {
      if (d.serial == wanted) return {wanted, false};
    }
  }
  if (devices.size() == 1) return {devices[0].serial, false};
  return {"", devices.size() > 1};
}

std::string RuntimeResourceMessage(const runtime::Status& status, const std::string& kind) {
  auto it = status.resources.find(kind);
  if (it == status.resources.end()) return {};
  // A message from the runtime wins. Otherwise four phases map to fixed progress text, and any
  // other phase yields "" so nothing overrides the records.
  if (!it->second.message.empty()) return it->second.message;
  const std::string& phase = it->second.phase;
  if (phase == runtime::kPhaseDownloading) return "正在下载运行时资源";
  if (phase == runtime::kPhaseExtracting) return "正在解压运行时资源";
  if (phase == runtime::kPhaseVerifying) return "正在校验运行时资源";
  if (phase == runtime::kPhaseError) return "运行时资源准备失败";
  return {};
}

Manager::Manager(std::shared_ptr<const adb::Service> adb, APKLocator locator, std::shared_ptr<runtime::Manager> runtime,
                 std::shared_ptr<const logging::Redactor> redactor, ManagerOptions options)
    : adb_(std::move(adb)),
      locator_(std::move(locator)),
      runtime_(std::move(runtime)),
      redactor_(std::move(redactor)),
      options_(options) {}

base::Error Manager::StopOwnAdbServer(const base::ContextPtr& ctx) const {
  // With no adb service there is no server to stop, so an empty error is returned.
  return adb_ ? adb_->StopOwnServer(ctx) : base::Error();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const adb::Service> adb, APKLocator locator,
                                    std::shared_ptr<runtime::Manager> runtime,
                                    std::shared_ptr<const logging::Redactor> redactor, ManagerOptions options) {
  return std::make_shared<Manager>(std::move(adb), std::move(locator), std::move(runtime), std::move(redactor),
                                   options);
}

std::shared_ptr<Manager> NewProgramManager(const std::string& app_root, std::function<bool()> use_system_adb,
                                           std::shared_ptr<runtime::Manager> runtime,
                                           std::shared_ptr<const logging::Redactor> redactor) {
  auto adb = adb::NewService(adb::NewBinaryLocator(app_root, std::move(use_system_adb)), redactor);
  return NewManager(std::move(adb), NewAPKLocator(app_root), std::move(runtime), std::move(redactor));
}

runtime::Status Manager::EnsureRuntime() {
  if (!runtime_) return {};
  // The snapshot is taken right after the request, so preparation progress only shows up in later
  // calls.
  runtime_->StartEnsureInstaller();  // returns at once
  return runtime_->Status();
}

installer::Status Manager::GetStatus(const base::ContextPtr& ctx) {
  const runtime::Status rt = EnsureRuntime();
  installer::Status st;
  st.runtime = base::ToJson(rt);
  st.adb = adb_->GetStatus(ctx);
  if (st.adb.available) {
    adb::DevicesOutcome listed = adb_->Devices(ctx);
    if (!listed.err) {
      st.devices = std::move(listed.devices);
      bool changed = false;
      // The listing is logged only when adb printed something and the devices differ from the last
      // logged list, so repeated polling adds no lines. AppendLog runs after the lock is released
      // because it takes mu_ itself, and std::mutex is not recursive.
      if (!base::IsBlank(listed.result.stdout_text)) {
        std::lock_guard lock(mu_);
        changed = !logged_devices_ || *logged_devices_ != st.devices;
        if (changed) logged_devices_ = st.devices;
      }
      if (changed) AppendLog("adb", "已刷新设备列表");
    }
  }
  std::string serial;
  {
    std::lock_guard lock(mu_);
    serial = selected_serial_;
    st.phase = PhaseText(phase_);
    st.message = message_;
    st.logs = logs_.Newest();
  }
  // Resolution runs on a copy, outside the lock. When the stored serial is no longer listed but
  // one device is, the choice moves to that device and is stored. If nothing resolves, the stored
  // serial stays, even if it is unlisted. Ambiguity matters only to Connect.
  auto [resolved, ambiguous] = ResolveSelectedSerial(st.devices, serial);
  (void)ambiguous;
  if (!resolved.empty() && resolved != serial) {
    std::lock_guard lock(mu_);
    selected_serial_ = resolved;
    serial = resolved;
  }
  st.selected_serial = serial;
  st.selected_label = adb::DeviceLabelForSerial(st.devices, serial);
  st.apk = locator_.Resolve();

  const std::string tools_progress = RuntimeResourceMessage(rt, kPlatformToolsKind);
  const std::string apk_progress = RuntimeResourceMessage(rt, kWatchApkKind);
  // Progress text replaces a record's message only while that resource is unavailable. The
  // top-level message uses it only when no operation message is set, and prefers the platform
  // tools over the APK.
  if (!st.adb.available && !tools_progress.empty()) st.adb.message = tools_progress;
  if (!st.apk.available && !apk_progress.empty()) st.apk.message = apk_progress;
  if (st.message.empty()) {
    if (!st.adb.available && !tools_progress.empty()) {
      st.message = tools_progress;
    } else if (!st.apk.available && !apk_progress.empty()) {
      st.message = apk_progress;
    }
  }
  // Installed state is read from the device only when both a serial and a package name exist. A
  // failed inspection leaves the installed fields at their defaults and is not logged.
  if (!serial.empty() && !st.apk.package_name.empty()) {
    adb::PackageOutcome pkg = adb_->InspectPackage(ctx, serial, st.apk.package_name);
    if (!pkg.err) {
      st.apk.installed = pkg.info.installed;
      st.apk.installed_version_name = pkg.info.version_name;
      st.apk.installed_version_code = pkg.info.version_code;
    }
  }
  st.selected_port = adb::PortFromSerial(serial);
  return st;
}

void Manager::SelectDevice(const std::string& serial) {
  std::lock_guard lock(mu_);
  selected_serial_ = base::TrimSpace(serial);
}

void Manager::SetState(Phase phase, std::string message) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  message_ = std::move(message);
}

// The state is stored before GetStatus runs, so the returned status carries the new phase and
// message along with a re-read device list, at the cost of another adb listing.
installer::Status Manager::Finish(const base::ContextPtr& ctx, Phase phase, std::string message) {
  SetState(phase, std::move(message));
  return GetStatus(ctx);
}

installer::Status Manager::Fail(const base::ContextPtr& ctx, std::string message) {
  return Finish(ctx, Phase::kTroubleshooting, std::move(message));
}

void Manager::AppendLog(const std::string& source, std::string_view message, bool output) {
  // Redaction comes before trimming. Lines that end up blank are dropped, so empty output lines do
  // not use up the ring's 200 entries.
  std::string text = base::TrimSpace(redactor_ ? redactor_->RedactLine(message) : std::string(message));
  if (text.empty()) return;
  LogLine line{base::FormatRFC3339Local(std::chrono::system_clock::now()), source, std::move(text), output};
  std::lock_guard lock(mu_);
  logs_.Push(std::move(line));
}

void Manager::AppendCommand(const std::string& source, const adb::CommandResult& result) {
  AppendLog(source, result.command);
  // The command is logged first as a non-output line, then each line of stdout followed by each
  // line of stderr, marked as output.
  for (const std::string* text : {&result.stdout_text, &result.stderr_text}) {
    for (const std::string& line : base::Split(*text, "\n")) AppendLog(source, line, true);
  }
}

base::Result<APKManifest> Manager::UseWatchPackage(const std::string& path) {
  auto chosen = locator_.Choose(path);
  if (chosen.ok()) {
    // The log entry is written only on success; an error result is returned unchanged.
    std::string version = chosen.value.version_name.empty() ? "未知版本" : chosen.value.version_name;
    AppendLog("watch", "已选用手表安装包 " + path + "（" + chosen.value.package_name + "，版本 " + version + "）");
  }
  return chosen;
}

installer::Status Manager::Pair(const base::ContextPtr& ctx, const PairRequest& request) {
  const std::string ip = base::TrimSpace(request.pair_ip);
  // The port is checked before the IP and the code, so a bad port is reported first. All
  // validation happens before SetState, so an invalid request goes straight to troubleshooting
  // without passing through the pairing phase.
  auto port = base::ParsePort(request.pair_port);
  if (!port.ok()) return Fail(ctx, "配对端口非法");
  if (ip.empty() || base::IsBlank(request.pairing_code)) return Fail(ctx, "请填写配对 IP、配对端口和配对码");
  SetState(Phase::kPairing, "正在执行 adb pair");
  adb::RunOutcome out = adb_->Pair(ctx, ip, port.value, request.pairing_code);
  AppendCommand("adb", out.result);
  if (out.err) return Fail(ctx, out.err.message());
  return Finish(ctx, Phase::kDone, "ADB 配对已完成");
}

installer::Status Manager::Connect(const base::ContextPtr& ctx, const PairRequest& request) {
  const std::string ip = base::TrimSpace(request.connect_ip);
  auto port = base::ParsePort(request.connect_port);
  if (!port.ok()) return Fail(ctx, "连接端口非法");
  if (ip.empty()) return Fail(ctx, "请填写连接 IP 和连接端口");
  SetState(Phase::kConnecting, "正在执行 adb connect");
  adb::RunOutcome out = adb_->Connect(ctx, ip, port.value);
  AppendCommand("adb", out.result);
  base::Error err = out.err;
  // A connect that printed its failure counts as failed whatever its exit status.
  if (!err && ConnectRefused(out.result.combined)) err = adb::ClassifyADBError(out.result);
  if (err) return Fail(ctx, err.message());

  // A reported success still has to show up as the serial "ip:port" in a fresh listing, built from
  // the trimmed IP and the parsed port.
  installer::Status st = GetStatus(ctx);
  const std::string address = ip + ":" + std::to_string(port.value);
  bool listed = false;
  for (const adb::Device& d : st.devices) listed = listed || d.serial == address;
  if (!listed) return Fail(ctx, "连接成功后仍未检测到设备");

  // The result is ambiguous when several devices are listed and the stored serial is not among
  // them. The phase is still done, but the message asks the user to choose a watch.
  auto [serial, ambiguous] = ResolveSelectedSerial(st.devices, st.selected_serial);
  if (!serial.empty() && serial != st.selected_serial) SelectDevice(serial);
  if (ambiguous) return Finish(ctx, Phase::kDone, "检测到多个 ADB 设备，请先选择目标手表");
  return Finish(ctx, Phase::kDone, "ADB 连接已完成");
}

installer::Status Manager::PairAndConnect(const base::ContextPtr& ctx, const PairRequest& request) {
  installer::Status st = GetStatus(ctx);
  // GetStatus resolves a single listed device into the selection, so this holds whenever exactly
  // one device is connected.
  if (st.devices.size() == 1 && !st.selected_serial.empty()) {
    return Finish(ctx, Phase::kDone, "检测到已连接设备，跳过无线配对。");
  }
  st = Pair(ctx, request);
  // Failure is detected through the phase text, because operations report failures in the status
  // rather than as errors. Connect then falls back to the pairing IP and port for blank fields.
  if (st.phase == PhaseText(Phase::kTroubleshooting)) return st;
  PairRequest full = request;
  if (base::IsBlank(full.connect_ip)) full.connect_ip = base::TrimSpace(request.pair_ip);
  if (base::IsBlank(full.connect_port)) full.connect_port = base::TrimSpace(request.pair_port);
  return Connect(ctx, full);
}

installer::Status Manager::VerifySelected(const base::ContextPtr& ctx) {
  installer::Status st = GetStatus(ctx);
  if (st.selected_serial.empty()) return Fail(ctx, "未检测到目标设备");
  if (st.apk.package_name.empty()) return Fail(ctx, "未找到可校验的手表包名");
  SetState(Phase::kVerifying, "正在校验手表状态");
  // Unlike the silent inspection in GetStatus, this run's command and output go into the log.
  adb::PackageOutcome out = adb_->InspectPackage(ctx, st.selected_serial, st.apk.package_name);
  AppendCommand("adb", out.result);
  if (out.err) return Fail(ctx, out.err.message());
  if (!out.info.installed) return Fail(ctx, "手表 App 尚未安装到当前设备");
  AppendLog("watch", fmt::format("已确认 {} 安装在 {}", st.apk.package_name, st.selected_serial));
  return Finish(ctx, Phase::kDone, "已校验手表状态，请在手表确认 bootstrap 确认页");
}

installer::Status Manager::InstallSelected(const base::ContextPtr& ctx) {
  installer::Status st = GetStatus(ctx);
  if (st.selected_serial.empty()) return Fail(ctx, "未检测到可安装的设备，请先配对或选择设备");
  // The APK record's message, which may be runtime progress text, becomes the failure message.
  if (!st.apk.available) return Fail(ctx, st.apk.message);
  if (std::string refusal = InstallPolicyMessage(st); !refusal.empty()) return Fail(ctx, refusal);
  SetState(Phase::kInstalling, "正在安装手表 APK");
  // cancel runs right after the install to release the timeout. Fail and Finish use the original
  // ctx, so the status read afterwards is not bound by the install limit.
  auto [limited, cancel] = ContextWithTimeout(ctx, options_.install_timeout);
  adb::RunOutcome out = adb_->Install(limited, st.selected_serial, st.apk.path);
  cancel();
  AppendCommand("adb", out.result);
  if (out.err) return Fail(ctx, out.err.message());
  // The dev_fallback flag alone decides which of the two completion messages is shown.
  return Finish(ctx, Phase::kDone, st.apk.dev_fallback ? "已安装 debug APK，仅用于本地验证" : "手表 APK 安装完成");
}

installer::Status Manager::LaunchSelected(const base::ContextPtr& ctx) {
  installer::Status st = GetStatus(ctx);
  if (st.selected_serial.empty()) return Fail(ctx, "未检测到目标设备");
  if (st.apk.package_name.empty()) return Fail(ctx, "未找到可启动的手表包名");
  SetState(Phase::kLaunching, "正在启动手表 App");
  auto [limited, cancel] = ContextWithTimeout(ctx, options_.launch_timeout);
  adb::RunOutcome out = adb_->StartApp(limited, st.selected_serial, st.apk.package_name);
  cancel();
  AppendCommand("adb", out.result);
  if (out.err) return Fail(ctx, out.err.message());
  return Finish(ctx, Phase::kDone, "手表 App 已启动");
}

installer::Status Manager::StartBootstrap(const base::ContextPtr& ctx, const std::string& uri) {
  installer::Status st = GetStatus(ctx);
  if (st.selected_serial.empty()) return Fail(ctx, "未检测到目标设备");
  SetState(Phase::kBootstrap, "正在发送 bootstrap deep link");
  auto [limited, cancel] = ContextWithTimeout(ctx, options_.launch_timeout);
  // The uri is passed on unchanged; nothing in this method checks it.
  adb::RunOutcome out = adb_->StartDeepLink(limited, st.selected_serial, uri);
  cancel();
  AppendCommand("adb", out.result);
  if (out.err) return Fail(ctx, out.err.message());
  return Finish(ctx, Phase::kDone, "已发送配置链接，请在手表上确认");
}

// Each diagnostics read performs a full status read, including adb calls and a runtime preparation
// request.
base::Json Manager::DiagnosticsSection(const base::ContextPtr& ctx) { return base::ToJson(GetStatus(ctx)); }

}  // namespace larkspindle::installer
