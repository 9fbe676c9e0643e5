/*
 * Runs adb for each operation. The caller builds an argument list, and Run resolves the executable
 * afresh, starts it bounded by a context, redacts what it printed and maps failures through
 * ClassifyADBError. ServerGuard is told before every run, so StopOwnServer can later end the adb
 * server with the adb whose run started it. Status, version, device and package queries parse
 * stdout with helpers from output.h.
 */
#include "desktop-app/internal/adb/service.h"

#include "desktop-app/internal/adb/output.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace larkspindle::adb {

namespace {
// How long quitting waits for "adb kill-server".
constexpr std::chrono::seconds kStopServerLimit{5};
}  // namespace

// server_ is built from options_.server_answers after options_ is moved in; this relies on
// options_ being declared before server_.
Service::Service(BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor, ServiceOptions options)
    : locator_(std::move(locator)),
      redactor_(std::move(redactor)),
      options_(std::move(options)),
      server_(std::make_shared<ServerGuard>(options_.server_answers)) {}

std::shared_ptr<Service> NewService(BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor,
                                    ServiceOptions options) {
  return std::make_shared<Service>(std::move(locator), std::move(redactor), options);
}

std::string DeepLinkShellCommand(const std::string& uri) {
  // Example: a'b becomes 'a'\''b'. The quote is closed, an escaped quote is added, then the quote
  // is reopened, so sh sees the single word a'b.
  return "am start -W -a android.intent.action.VIEW -d '" + base::ReplaceAll(uri, "'", "'\\''") + "'";
}

std::vector<std::string> Service::WithSerial(const std::string& serial, std::vector<std::string> args) {
  const std::string s = base::TrimSpace(serial);
  // A blank serial such as "  " adds no -s; " abc " becomes -s abc.
  if (s.empty()) return args;
  std::vector<std::string> out{"-s", s};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

RunOutcome Service::Run(const base::ContextPtr& ctx, std::optional<std::string> stdin_text,
                        const std::vector<std::string>& args, bool show_stdin) const {
  auto bin = locator_.Resolve();
  // No executable: an empty result and the locator's error, with no process started and the guard
  // not told.
  if (!bin.ok()) return {CommandResult{}, bin.err};

  base::ContextPtr parent = ctx ? ctx : base::Context::Background();
  base::ContextPtr run_ctx = parent;
  base::CancelFunc cancel;
  // A deadline the caller set is kept as is; only contexts without a deadline get default_timeout,
  // so cancel stays empty otherwise.
  if (!parent->Deadline()) std::tie(run_ctx, cancel) = base::Context::WithTimeout(parent, options_.default_timeout);

  base::ProcessOptions opts;
  opts.argv.push_back(bin.value.path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // When the locator holds the file open, the child is executed from that descriptor while argv
  // still names the path.
  if (bin.value.file) opts.exec_fd = bin.value.file->get();
  if (stdin_text) {
    opts.stdin_mode = base::ProcessStdin::kText;
    opts.stdin_text = *stdin_text;
  }
  opts.ctx = run_ctx;
  // Probed just before the start, since this run is what would start a silent server. The guard
  // checks only the first adb argument, so runs beginning with "-s serial" are always probed.
  server_->BeforeRun(bin.value.path, args);
  base::RunResult ran = base::Run(std::move(opts));
  if (cancel) cancel();

  auto redact = [this](std::string_view text) { return redactor_ ? redactor_->RedactLine(text) : std::string(text); };
  CommandResult result;
  // The stdin text shows only with show_stdin, so a Pair code never appears in the command.
  result.command = RedactCommand(bin.value.path, args, show_stdin && stdin_text ? base::TrimSpace(*stdin_text) : "",
                                 redactor_.get());
  result.stdout_text = redact(ran.stdout_text);
  result.stderr_text = redact(ran.stderr_text);
  // Trimmed after joining, so an empty stderr leaves no trailing line feed; redaction then covers
  // the joined text.
  result.combined = redact(base::TrimSpace(ran.stdout_text + "\n" + ran.stderr_text));
  if (!ran.err) {
    result.exit_code = 0;
    return {std::move(result), {}};
  }
  // A child that exited on its own has its status; a signal (the kill at
  // the context's end among them), a failed start or wait gives -1.
  result.exit_code = (base::Is(ran.err, base::ErrExitStatus) && ran.exit_code > 0) ? ran.exit_code : -1;
  base::Error err = ClassifyADBError(result);
  return {std::move(result), std::move(err)};
}

base::Error Service::StopOwnServer(const base::ContextPtr& ctx) const {
  std::optional<std::string> adb = server_->OwnServer();
  // No recorded owner, or one whose server has already gone: nothing runs and no error is
  // returned.
  if (!adb) return {};
  base::ContextPtr parent = ctx ? ctx : base::Context::Background();
  auto [run_ctx, cancel] = base::Context::WithTimeout(parent, kStopServerLimit);
  base::ProcessOptions opts;
  opts.argv = {*adb, "kill-server"};
  opts.ctx = run_ctx;
  // Run directly rather than through Run, so no guard probe, redaction or locator lookup happens;
  // the stored path is used as is.
  base::RunResult ran = base::Run(std::move(opts));
  cancel();
  return ran.err;
}

Status Service::GetStatus(const base::ContextPtr& ctx) const {
  Status s;
  auto bin = locator_.Resolve();
  if (!bin.ok()) {
    s.message = kNotFoundHint;
    // Without adb, pairing is reported false instead of the default true.
    s.wireless_pairing = false;
    return s;
  }
  s.available = true;
  s.path = bin.value.path;
  RunOutcome out = Run(ctx, std::nullopt, {"version"});
  if (out.err) {
    // A failed version read keeps available true and wireless_pairing at its default true.
    s.message = "ADB 已找到，但读取版本失败";
    return s;
  }
  s.version = ParseVersion(out.result.stdout_text);
  s.tools_version = ParseToolsVersion(out.result.stdout_text);
  s.wireless_pairing = SupportsWirelessPairing(out.result.stdout_text);
  s.message = s.wireless_pairing ? "ADB 可用" : NoPairingStatusMessage(bin.value.label, s.tools_version);
  return s;
}

std::string NoPairingStatusMessage(const std::string& label, const std::string& tools_version) {
  std::string what = "adb（" + label;
  // Example: label X with tools 29.0.6-debian gives "adb（X，platform-tools 29.0.6-debian）"; empty
  // tools drops that part.
  if (!tools_version.empty()) what += "，platform-tools " + tools_version;
  what += "）";
  return "找到的 " + what +
         "版本过旧，不支持无线配对。Desktop 下载的 platform-tools 就绪后会自动改用；也可以安装 platform-tools 30 "
         "或更高版本，或用 USB 连接手表。";
}

base::Result<std::string> Service::Version(const base::ContextPtr& ctx) const {
  RunOutcome out = Run(ctx, std::nullopt, {"version"});
  if (out.err) return out.err;
  return ParseVersion(out.result.stdout_text);
}

DevicesOutcome Service::Devices(const base::ContextPtr& ctx) const {
  RunOutcome out = Run(ctx, std::nullopt, {"devices", "-l"});
  if (out.err) return {{}, std::move(out.result), std::move(out.err)};
  std::vector<Device> devices = ParseDevices(out.result.stdout_text);
  return {std::move(devices), std::move(out.result), {}};
}

RunOutcome Service::Pair(const base::ContextPtr& ctx, const std::string& ip, int port, const std::string& code) const {
  // The code goes on standard input with show_stdin false, so the result's command holds only the
  // address.
  return Run(ctx, base::TrimSpace(code) + "\n", {"pair", base::TrimSpace(ip) + ":" + std::to_string(port)});
}

RunOutcome Service::Connect(const base::ContextPtr& ctx, const std::string& ip, int port) const {
  return Run(ctx, std::nullopt, {"connect", base::TrimSpace(ip) + ":" + std::to_string(port)});
}

RunOutcome Service::Install(const base::ContextPtr& ctx, const std::string& serial, const std::string& apk_path) const {
  return Run(ctx, std::nullopt, WithSerial(serial, {"install", "-r", apk_path}));
}

RunOutcome Service::StartApp(const base::ContextPtr& ctx, const std::string& serial,
                             const std::string& package_id) const {
  return Run(ctx, std::nullopt,
             WithSerial(serial, {"shell", "monkey", "-p", package_id, "-c", "android.intent.category.LAUNCHER", "1"}));
}

RunOutcome Service::StartDeepLink(const base::ContextPtr& ctx, const std::string& serial,
                                  const std::string& uri) const {
  // The URI carries the pairing token: the device's shell reads the command
  // from standard input, so no argv on this machine holds it.
  return Run(ctx, DeepLinkShellCommand(uri) + "\n", WithSerial(serial, {"shell", "sh"}), /*show_stdin=*/true);
}

RunOutcome Service::Shell(const base::ContextPtr& ctx, const std::string& serial,
                          const std::vector<std::string>& args) const {
  std::vector<std::string> full{"shell"};
  full.insert(full.end(), args.begin(), args.end());
  return Run(ctx, std::nullopt, WithSerial(serial, std::move(full)));
}

PackageOutcome Service::InspectPackage(const base::ContextPtr& ctx, const std::string& serial,
                                       const std::string& package_id) const {
  // Runs pm path first: its output gives the install path, and a failure must be sorted into a
  // missing package or a failed run.
  RunOutcome path_run = Run(ctx, std::nullopt, WithSerial(serial, {"shell", "pm", "path", package_id}));
  if (path_run.err) {
    const std::string lower = base::ToLowerAscii(path_run.result.combined);
    // Matched without regard to case on the combined output, so a missing package reads as not
    // installed, with no error.
    if (base::Contains(lower, "package " + base::ToLowerAscii(package_id) + " was not found")) {
      return {PackageInfo{}, std::move(path_run.result), {}};
    }
    return {PackageInfo{}, std::move(path_run.result), std::move(path_run.err)};
  }
  PackageInfo info;
  info.path = ParsePackagePath(path_run.result.stdout_text);
  RunOutcome dump = Run(ctx, std::nullopt, WithSerial(serial, {"shell", "dumpsys", "package", package_id}));
  // installed follows the pm path result alone. dumpsys only adds version fields, and if it fails
  // the call still returns no error, with the dumpsys result attached.
  info.installed = !info.path.empty();
  if (dump.err) return {std::move(info), std::move(dump.result), {}};
  ParsePackageDump(dump.result.stdout_text, info);
  return {std::move(info), std::move(dump.result), {}};
}

}  // namespace larkspindle::adb
