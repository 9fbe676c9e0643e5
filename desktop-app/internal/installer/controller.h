#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/installer/install_observer.h"
#include "desktop-app/internal/installer/manager.h"
#include "desktop-app/internal/installer/requests.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/platform/directory_chooser.h"
#include "desktop-app/internal/tunnel/client.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "internal/base/error.h"

namespace larkspindle::installer {

// "dev" when the trimmed text is "dev" in any letter case, else "beta".
std::string NormalizeRemoteWatchEnvironment(std::string_view environment);

// The install wizard's calls: the installer's status, the device choice,
// wireless pairing and connection, installing, launching and checking the
// watch app, each bounded by its own limit and never failing (problems show
// in the status); and the configuration of a watch that is not connected
// here, through the managed-tunnel service.
class Controller : public lifecycle::Component, public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    std::shared_ptr<Manager> installer;
    // Redeem a tunnel code for the regular ("beta") and developer ("dev") slot.
    std::shared_ptr<tunnel::Manager> tunnel;
    std::shared_ptr<tunnel::Manager> dev_tunnel;
    std::string desktop_version;
    // Asks the user for a watch package; none: choosing is not offered.
    std::shared_ptr<platform::FileChooser> file_chooser;
    // Told of the end of every install of the watch app; null: nobody is.
    std::shared_ptr<InstallObserver> install_ended;
  };
  // Limits and seams; tests shorten the limits and give their own.
  struct Options {
    std::chrono::milliseconds call_limit{25000};
    std::chrono::milliseconds install_limit{120000};
    std::chrono::milliseconds redeem_limit{20000};
    std::chrono::milliseconds probe_limit{2500};
    std::chrono::milliseconds submit_limit{10000};
    // health::ProbePublicHealth when empty.
    health::PublicHealthProber probe_public_health;
    // tunnel::NewClient when empty.
    std::function<tunnel::Client()> new_tunnel_client;
  };

  Controller(Dependencies deps, Options options);

  std::string_view Name() const override { return "installer"; }
  // Shut-down: "stop adb server".
  void AddSteps(lifecycle::Steps& steps) override;
  void Bind(lifecycle::MethodBinder& binder) override;

  Status GetInstallerStatus();
  Status SelectInstallerDevice(const std::string& serial);
  Status RunADBPairing(const InstallerRequest& request);
  Status RunADBPair(const InstallerRequest& request);
  Status RunADBConnect(const InstallerRequest& request);
  Status InstallWatchApp(const std::string& serial);
  Status LaunchWatchApp(const std::string& serial);
  Status VerifyWatchStatus(const std::string& serial);
  base::Result<RemoteWatchBootstrapResult> SubmitRemoteWatchBootstrap(const RemoteWatchBootstrapRequest& request);
  // "选择 APK 文件…": the file the user picked in the chooser (APK files
  // first, starting in ~/Downloads when there is one), "" when cancelled.
  base::Result<std::string> ChooseWatchPackageFile();
  // Uses the APK at path as the watch package (it must be the watch app's)
  // and returns the installer's status that now offers it.
  base::Result<Status> UseWatchPackageFile(const std::string& path);

 private:
  // Chooses serial first when it is not blank, then runs op under a fresh
  // context with limit.
  Status Run(const std::string& serial, std::chrono::milliseconds limit,
             const std::function<Status(const base::ContextPtr&)>& op);

  const Dependencies deps_;
  const Options options_;
};

}  // namespace larkspindle::installer
