/*
 * Carries out the installer page's calls by handing each one to the installer Manager under a
 * fresh timeout context, and submits a remote watch's configuration to the managed-tunnel service.
 * Run is the shared path for device operations: it selects a non-blank serial first and then runs
 * the operation under its limit. SubmitRemoteWatchBootstrap runs a fixed sequence of optional
 * tunnel-code redemption, URL validation, a health probe and the submission, each with a limit of
 * its own. Bind exposes the public methods to the page by name, and AddSteps registers stopping
 * the adb server at shutdown.
 */
#include "desktop-app/internal/installer/controller.h"

#include <cstdlib>

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/network/network.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"

namespace larkspindle::installer {

namespace {

// Label passed to the health probe along with the API base.
constexpr const char* kProbeLabel = "远程配置 API 基址";
// Sent as the submission's source field.
constexpr const char* kSubmitSource = "desktop-remote-bootstrap";

// The five form fields the installer takes.
PairRequest PairFields(const InstallerRequest& r) {
  // The order follows PairRequest: pairing address, port and code, then connection address and
  // port.
  return {r.pair_ip, r.pair_port, r.pairing_code, r.connect_ip, r.connect_port};
}

}  // namespace

std::string NormalizeRemoteWatchEnvironment(std::string_view environment) {
  // " Dev\t" gives "dev", while "develop" and a blank input give "beta".
  return base::EqualFold(base::TrimSpace(environment), "dev") ? "dev" : "beta";
}

Controller::Controller(Dependencies deps, Options options) : deps_(std::move(deps)), options_(std::move(options)) {}

void Controller::AddSteps(lifecycle::Steps& steps) {
  // The weak pointer keeps the shutdown step from holding the controller alive; once the
  // controller is gone, the step does nothing. weak_from_this is empty unless a shared_ptr owns
  // the controller.
  std::weak_ptr<Controller> self = weak_from_this();
  // adb leaves the server it starts running after it exits; ours goes with us.
  steps.OnShutdown("stop adb server", [self] {
    if (auto c = self.lock()) (void)c->deps_.installer->StopOwnAdbServer(base::Context::Background());
  });
}

void Controller::Bind(lifecycle::MethodBinder& binder) {
  // shared_from_this requires that a shared_ptr already owns the controller; the same pointer is
  // handed to every binding.
  auto self = shared_from_this();
  binder.Bind("GetInstallerStatus", self, &Controller::GetInstallerStatus);
  binder.Bind("SelectInstallerDevice", self, &Controller::SelectInstallerDevice);
  binder.Bind("RunADBPairing", self, &Controller::RunADBPairing);
  binder.Bind("RunADBPair", self, &Controller::RunADBPair);
  binder.Bind("RunADBConnect", self, &Controller::RunADBConnect);
  binder.Bind("InstallWatchApp", self, &Controller::InstallWatchApp);
  binder.Bind("LaunchWatchApp", self, &Controller::LaunchWatchApp);
  binder.Bind("VerifyWatchStatus", self, &Controller::VerifyWatchStatus);
  binder.Bind("SubmitRemoteWatchBootstrap", self, &Controller::SubmitRemoteWatchBootstrap);
  binder.Bind("ChooseWatchPackageFile", self, &Controller::ChooseWatchPackageFile);
  binder.Bind("UseWatchPackageFile", self, &Controller::UseWatchPackageFile);
}

base::Result<std::string> Controller::ChooseWatchPackageFile() {
  // Without a chooser, the call fails with the platform's no-chooser message and no dialog is
  // shown.
  if (!deps_.file_chooser) return base::Error::New(platform::kNoFileChooserMessage);
  platform::FileDialogOptions options;
  options.title = "选择手表 APK 文件";
  options.filters = {{"APK 文件", {"*.apk"}}, {"所有文件", {"*"}}};
  // Only an absolute HOME sets a start directory: Downloads when it exists, else HOME itself.
  // Otherwise the default directory stays unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    const std::string downloads = base::JoinPath({home, "Downloads"});
    options.default_directory = base::IsDir(downloads) ? downloads : std::string(home);
  }
  return deps_.file_chooser->ChooseFile(options);
}

base::Result<Status> Controller::UseWatchPackageFile(const std::string& path) {
  // A refused package returns the Manager's error and no status.
  auto used = deps_.installer->UseWatchPackage(path);
  if (!used.ok()) return used.err;
  return GetInstallerStatus();
}

Status Controller::Run(const std::string& serial, std::chrono::milliseconds limit,
                       const std::function<Status(const base::ContextPtr&)>& op) {
  // The selection happens before the timeout context exists, so it is not bounded by the limit.
  if (!base::IsBlank(serial)) deps_.installer->SelectDevice(serial);
  // Neither the page nor the process bounds it: the limit alone does.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  Status st = op(ctx);
  // Releases the context as soon as op returns, whether or not the limit was reached.
  cancel();
  return st;
}

Status Controller::GetInstallerStatus() {
  // The empty serial means asking for the status never changes the selection.
  return Run("", options_.call_limit, [this](const base::ContextPtr& ctx) { return deps_.installer->GetStatus(ctx); });
}

Status Controller::SelectInstallerDevice(const std::string& serial) {
  // Passes even a blank serial on to the Manager, unlike Run, which skips blank ones.
  deps_.installer->SelectDevice(serial);
  return GetInstallerStatus();
}

Status Controller::RunADBPairing(const InstallerRequest& request) {
  // Pairs and then connects in one Manager call, using all five fields.
  return Run(request.selected_serial, options_.call_limit,
             [&](const base::ContextPtr& ctx) { return deps_.installer->PairAndConnect(ctx, PairFields(request)); });
}

Status Controller::RunADBPair(const InstallerRequest& request) {
  return Run(request.selected_serial, options_.call_limit, [&](const base::ContextPtr& ctx) {
    // The connection fields are blanked, so only pairing runs.
    return deps_.installer->Pair(ctx, {request.pair_ip, request.pair_port, request.pairing_code, "", ""});
  });
}

Status Controller::RunADBConnect(const InstallerRequest& request) {
  return Run(request.selected_serial, options_.call_limit, [&](const base::ContextPtr& ctx) {
    // The pairing fields, the code included, are blanked, so only the connection runs.
    return deps_.installer->Connect(ctx, {"", "", "", request.connect_ip, request.connect_port});
  });
}

Status Controller::InstallWatchApp(const std::string& serial) {
  // Uses the install limit instead of the call limit.
  Status st = Run(serial, options_.install_limit,
                  [this](const base::ContextPtr& ctx) { return deps_.installer->InstallSelected(ctx); });
  // The observer hears of every install that returns, whatever its outcome; with a null observer,
  // no one is told.
  if (deps_.install_ended) deps_.install_ended->InstallEnded(st);
  return st;
}

Status Controller::LaunchWatchApp(const std::string& serial) {
  return Run(serial, options_.call_limit,
             [this](const base::ContextPtr& ctx) { return deps_.installer->LaunchSelected(ctx); });
}

Status Controller::VerifyWatchStatus(const std::string& serial) {
  return Run(serial, options_.call_limit,
             [this](const base::ContextPtr& ctx) { return deps_.installer->VerifySelected(ctx); });
}

base::Result<RemoteWatchBootstrapResult> Controller::SubmitRemoteWatchBootstrap(
    const RemoteWatchBootstrapRequest& request) {
  const std::string environment = NormalizeRemoteWatchEnvironment(request.environment);
  std::string api_base = base::TrimSpace(request.api_base);
  const std::string tunnel_code = base::TrimSpace(request.tunnel_code);
  // A non-empty tunnel code switches to redemption, whose URL then replaces the typed API base.
  const bool redeem = !tunnel_code.empty();

  if (redeem) {
    // The "dev" environment redeems through the developer slot's manager, and every other value
    // through the regular one.
    const auto& manager = environment == "dev" ? deps_.dev_tunnel : deps_.tunnel;
    if (!manager) return base::Error::New("managed tunnel is not available");
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.redeem_limit);
    auto redeemed = manager->Redeem(ctx, tunnel_code, deps_.desktop_version);
    cancel();
    if (!redeemed.ok()) return redeemed.err;
    // The redeemed URL is trimmed and replaces the typed base. If it comes back empty, the call
    // fails before anything is probed or submitted.
    api_base = base::TrimSpace(redeemed.value.public_base_url);
    if (api_base.empty()) return base::Error::New("隧道兑换成功但未返回 API 基址");
  }

  // Typed and redeemed bases pass the same public-URL check, which allows plain http. The check's
  // returned value, not the input, is what gets probed and submitted.
  auto validated = network::ValidatePublicURL(api_base, /*require_https=*/false);
  if (!validated.ok()) return validated.err;

  health::HealthStatus health;
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.probe_limit);
    // A prober from Options takes precedence, so tests can avoid a network probe.
    const health::PublicHealthProber probe =
        options_.probe_public_health ? options_.probe_public_health : health::ProbePublicHealth;
    // An API base that fails the probe is still submitted; the result says so.
    health = probe(ctx, validated.value, kProbeLabel).value;
    cancel();
  }

  // bootstrap_code goes in exactly as the request carried it.
  tunnel::WatchBootstrapConfigRequest submit{request.bootstrap_code, environment, validated.value, kSubmitSource};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.submit_limit);
  // Makes a new client for each call unless Options supplies a factory.
  const tunnel::Client client = options_.new_tunnel_client ? options_.new_tunnel_client() : tunnel::NewClient();
  auto submitted = client.SubmitWatchBootstrapConfig(ctx, submit);
  cancel();
  // If the submission is refused, its error is returned and the probe's result is dropped.
  if (!submitted.ok()) return submitted.err;

  RemoteWatchBootstrapResult result;
  // The result echoes what the service reports it accepted, not what the request held.
  result.bootstrap_code = submitted.value.bootstrap_code;
  result.environment = submitted.value.config.environment;
  result.api_base = submitted.value.config.api_base;
  result.tunnel_redeemed = redeem;
  result.submitted_at = base::FormatRFC3339Local(std::chrono::system_clock::now());
  // The probe's outcome only picks the message: a failed probe still yields a successful result.
  result.message = health.ok ? "已提交临时配置，等待手表获取。" : "已提交临时配置，但 API 基址未通过 /healthz 检查。";
  result.health = std::move(health);
  return result;
}

}  // namespace larkspindle::installer
