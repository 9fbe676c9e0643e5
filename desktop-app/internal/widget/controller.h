#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/preferences/settings_follower.h"
#include "desktop-app/internal/preferences/state.h"
#include "desktop-app/internal/widget/endpoint_follower.h"
#include "desktop-app/internal/widget/manager.h"
#include "desktop-app/internal/widget/status.h"
#include "desktop-app/internal/widgetauth/config_synchronizer.h"
#include "desktop-app/internal/widgetauth/secret_store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::widget {

// The loopback address the service offers the widget on; the service picks
// the port and announces the endpoint.
inline constexpr const char* kWidgetListenAddress = "127.0.0.1:0";
inline constexpr const char* kServiceNotRunningMessage = "本机服务未运行，悬浮球将在服务启动后显示";
inline constexpr const char* kWaitingForServiceMessage = "悬浮球正在等待本机服务";

// The floating widget as the program drives it: the credential prepared (and
// repaired) in the secret store with its hash in config.json, the widget
// listener of the regular service, the hand-over of the service's announced
// endpoint to the supervisor, the on/off switch in the desktop settings.
class Controller : public lifecycle::Component,
                   public EndpointFollower,
                   public preferences::SettingsFollower,
                   public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    std::shared_ptr<Manager> manager;
    std::shared_ptr<widgetauth::SecretStore> store;
    std::shared_ptr<widgetauth::ConfigSynchronizer> sync;  // both required
    // The regular service.
    std::shared_ptr<backend::Manager> service;
    // The process context; a background one when null.
    std::shared_ptr<lifecycle::Host> host;
  };
  struct Options {
    // How long a hand-over waits for the service to announce its endpoint.
    std::chrono::milliseconds endpoint_wait{5000};
  };

  Controller(Dependencies deps, Options options);

  std::string_view Name() const override { return "widget"; }
  void AddSteps(lifecycle::Steps& steps) override;
  void Bind(lifecycle::MethodBinder& binder) override;

  Status GetFloatingWidgetStatus();
  base::Result<preferences::DesktopSettingsState> SetFloatingWidgetEnabled(bool enabled);
  base::Result<Status> RepairFloatingWidgetCredential();

  // Ensures the credential and its hash; the outcome is kept for the status
  // and for the widget listener. Asked by the program (at start-up), no new
  // keyring is made: its password prompt would come unexplained; the page
  // says why before the user asks (switch, repair).
  base::Error PrepareWidgetCredential(
      widgetauth::ConfigSynchronizer::Asker asker = widgetauth::ConfigSynchronizer::Asker::kUser);
  // Start-up's preparation (asked by the program), on a task of its own: the
  // keyring may ask the user to unlock it, and nothing waits for that answer.
  // Once the credential is ready, a running service that was started without
  // it is restarted with its widget listener (when the widget is on) and the
  // helper follows it.
  void PrepareWidgetCredentialInBackground();
  // kWidgetListenAddress while the credential is ready, else empty.
  std::string WidgetListenAddress() override;
  // SyncWidgetHelper(false).
  void FollowEndpoint() override;
  // PrepareWidgetCredential(), its error kept for the status.
  void ConfigReset() override;
  // The switch follows the defaults.
  void SettingsReset(const settings::DesktopSettings& defaults) override;
  // After a start or restart of the service: hands its endpoint to the
  // supervisor once announced (within the wait limit), when the widget is on
  // and the credential ready. explicit_enable gives a fresh retry budget.
  void SyncWidgetHelper(bool explicit_enable);
  // Any pending hand-over does nothing any more.
  void CancelWidgetSync();
  // A running service without a widget listener is restarted with one.
  base::Error EnsureBackendWidgetListener();
  // CancelWidgetSync, then the helper stopped: the service is going away.
  void StopFollowing() override;
  // Shut-down has begun: a start-up preparation that ends from now on
  // restarts nothing. Waits for a restart it is making.
  void Close();

 private:
  void SetWidgetCredentialResult(const base::Error& err);
  // The end of start-up's preparation: the widget listener, when it is wanted.
  void ListenOnceReady();
  base::ContextPtr ProcessContext() const;
  void AwaitEndpoint(base::ContextPtr ctx, base::CancelFunc cancel, uint64_t generation, bool explicit_enable);

  const Dependencies deps_;
  const Options options_;

  // The widget state; taken before the supervisor's own lock, never after.
  std::mutex state_mu_;
  bool ready_ = false;
  std::string setup_error_;
  base::CancelFunc wait_cancel_;
  uint64_t wait_generation_ = 0;

  // Held across the restart that start-up's preparation makes, and by Close.
  std::mutex closing_mu_;
  bool closed_ = false;
};

}  // namespace larkspindle::widget
