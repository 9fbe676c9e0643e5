#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/diagnostics/section.h"
#include "desktop-app/internal/installer/apk_locator.h"
#include "desktop-app/internal/installer/device_bootstrapper.h"
#include "desktop-app/internal/installer/records.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/runtime/manager.h"
#include "internal/base/context.h"
#include "internal/base/logring.h"

namespace larkspindle::installer {

inline constexpr size_t kLogCapacity = 200;

struct ManagerOptions {
  // Limits for a context that carries no deadline of its own.
  std::chrono::milliseconds install_timeout{90000};
  std::chrono::milliseconds launch_timeout{20000};  // the app's start and the deep link
};

// The choice of device over a listing: the stored serial when listed, else
// the only device; "" otherwise, ambiguous when more than one is listed.
std::pair<std::string, bool> ResolveSelectedSerial(const std::vector<adb::Device>& devices, const std::string& stored);
// The progress text of one runtime resource kind, "" when it has none to show.
std::string RuntimeResourceMessage(const runtime::Status& status, const std::string& kind);

// The back end of the install wizard: pairs with a watch over wireless
// debugging, connects, keeps the chosen device, installs, launches and checks
// the watch app and opens the bootstrap deep link. Every operation returns a
// freshly read status; failures show as phase "troubleshooting" with a
// message, never as errors.
//
// One mutex guards phase, message, chosen serial and the log ring; it is
// never held across an adb run, a file read or a call to the runtime manager.
// Operations may run at once from several threads.
class Manager : public DeviceBootstrapper, public diagnostics::Section {
 public:
  // runtime may be null: then nothing is prepared and the runtime status is empty.
  Manager(std::shared_ptr<const adb::Service> adb, APKLocator locator, std::shared_ptr<runtime::Manager> runtime,
          std::shared_ptr<const logging::Redactor> redactor, ManagerOptions options = {});

  // Reads everything afresh and asks the runtime manager to prepare the
  // platform tools and the watch package in the background (never waiting
  // for it). Changes nothing but the chosen device and the log.
  installer::Status GetStatus(const base::ContextPtr& ctx) override;
  // Stores the serial, trimmed; a blank one clears the choice.
  void SelectDevice(const std::string& serial) override;
  // Installs from the APK the user chose from now on (APKLocator::Choose),
  // and logs it; the error says why the file cannot be used.
  base::Result<APKManifest> UseWatchPackage(const std::string& path);
  installer::Status Pair(const base::ContextPtr& ctx, const PairRequest& request);
  installer::Status Connect(const base::ContextPtr& ctx, const PairRequest& request);
  // Pairs and connects; pairing is skipped when one device is already connected.
  installer::Status PairAndConnect(const base::ContextPtr& ctx, const PairRequest& request);
  installer::Status VerifySelected(const base::ContextPtr& ctx);
  installer::Status InstallSelected(const base::ContextPtr& ctx);
  installer::Status LaunchSelected(const base::ContextPtr& ctx);
  // Opens uri (the bootstrap deep link) on the chosen device.
  installer::Status StartBootstrap(const base::ContextPtr& ctx, const std::string& uri) override;
  // The status under ctx, as its record's JSON.
  base::Json DiagnosticsSection(const base::ContextPtr& ctx) override;
  // As the program quits: ends the adb server our own runs started.
  base::Error StopOwnAdbServer(const base::ContextPtr& ctx) const;

 private:
  void SetState(Phase phase, std::string message);
  // Sets "troubleshooting" with message and returns a fresh status.
  installer::Status Fail(const base::ContextPtr& ctx, std::string message);
  installer::Status Finish(const base::ContextPtr& ctx, Phase phase, std::string message);
  void AppendLog(const std::string& source, std::string_view message, bool output = false);
  void AppendCommand(const std::string& source, const adb::CommandResult& result);
  runtime::Status EnsureRuntime();

  const std::shared_ptr<const adb::Service> adb_;
  const APKLocator locator_;
  const std::shared_ptr<runtime::Manager> runtime_;
  const std::shared_ptr<const logging::Redactor> redactor_;
  const ManagerOptions options_;

  std::mutex mu_;
  base::LogRing<LogLine> logs_{kLogCapacity};
  Phase phase_ = Phase::kIdle;
  std::string message_;
  std::string selected_serial_;
  // The devices of the last listing that was logged: a listing that changed
  // nothing is no event.
  std::optional<std::vector<adb::Device>> logged_devices_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<const adb::Service> adb, APKLocator locator,
                                    std::shared_ptr<runtime::Manager> runtime,
                                    std::shared_ptr<const logging::Redactor> redactor, ManagerOptions options = {});
// The program's installer: the packages and the adb driver under app_root
// (the system's adb while use_system_adb says so); the driver is kept only
// inside the installer.
std::shared_ptr<Manager> NewProgramManager(const std::string& app_root, std::function<bool()> use_system_adb,
                                           std::shared_ptr<runtime::Manager> runtime,
                                           std::shared_ptr<const logging::Redactor> redactor);

}  // namespace larkspindle::installer
