#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/bootstrap/pairing_store.h"
#include "desktop-app/internal/bootstrap/payload.h"
#include "desktop-app/internal/bootstrap/records.h"
#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/installer/device_bootstrapper.h"
#include "desktop-app/internal/installer/records.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/localservice/request.h"
#include "desktop-app/internal/localservice/rules.h"
#include "desktop-app/internal/localservice/start_planner.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "desktop-app/internal/widget/endpoint_follower.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::bootstrap {

inline constexpr const char* kNoTargetDeviceMessage = "未检测到目标设备";
inline constexpr const char* kServiceNotReadyMessage = "本机服务未就绪，请先启动本机服务并通过健康检查";
inline constexpr const char* kNoSupervisorMessage = "本机服务管理器不可用";
inline constexpr const char* kRestartFailedMessage = "重启本机服务失败";
inline constexpr const char* kNotReadyAfterRestartMessage = "本机服务重启后未就绪";
inline constexpr const char* kNotReadyAfterClearMessage = "清空 beta 配对后本机服务未就绪";

// The watch's bootstrap for the regular local service: the preview of a
// payload, its delivery to the watch with the pairing it needs, and
// clearing that pairing again.
class Controller : public lifecycle::Component, public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    // The regular service's supervisor.
    std::shared_ptr<backend::Manager> service;
    // The start plan of a request and the per-mode health of a plan (the local service's own rules).
    std::shared_ptr<localservice::StartPlanner> planner;
    // The managed tunnel, for its public base URL ("" before a redemption).
    std::shared_ptr<tunnel::Manager> tunnel;
    // The widget endpoint a start would give the service, and following the
    // service to its newly announced endpoint after a restart. None when null.
    std::shared_ptr<widget::EndpointFollower> widget;
    // The process context; a background one when null.
    std::shared_ptr<lifecycle::Host> host;
    // The installer: choosing the device, its status, opening a deep link on the chosen device.
    std::shared_ptr<installer::DeviceBootstrapper> installer;
  };
  // Limits and seams; tests shorten the limits and give their own.
  struct Options {
    std::chrono::milliseconds preview_gate_limit{1500};
    // The health gate before a delivery.
    std::chrono::milliseconds gate_limit{2000};
    // Waiting for the restarted service: in all, per try, between tries.
    std::chrono::milliseconds restart_wait_limit{12000};
    std::chrono::milliseconds health_try_limit{1500};
    std::chrono::milliseconds health_interval{300};
    // The installer's status beside a result, and opening the deep link.
    std::chrono::milliseconds installer_status_limit{25000};
    std::chrono::milliseconds deep_link_limit{25000};
    // One local check of the waits; the supervisor's CheckHealthWithConfig when empty.
    localservice::LocalHealthCheck check_local_health;
    PairingStore::Options store;
    Sources sources;
  };

  Controller(Dependencies deps, Options options);

  std::string_view Name() const override { return "bootstrap"; }
  void Bind(lifecycle::MethodBinder& binder) override;

  // A payload for the request; writes nothing. In "public-url" and
  // "managed-beta" the service must pass the mode's health check first.
  base::Result<BootstrapPayload> PrepareWatchBootstrap(const localservice::BackendRequest& request);
  // Pairs the watch chosen by serial (or the installer's current choice)
  // with the regular service: health gate, a ready device, a payload, the
  // pairing written and the service restarted and healthy, then the deep
  // link opened on the watch. Every failure carries the installer's status;
  // the payload only comes back with success.
  base::Result<BootstrapApplyResult> BootstrapWatchOnDevice(const localservice::BackendRequest& request,
                                                           const std::string& serial);
  // Empties the regular slot; a running service is restarted where it runs.
  base::Result<backend::DesktopStatus> ClearBackendPairing();

  // Writes the pairing of token into slot of the configuration at
  // preferred.config_path (or the default one), restarts supervisor's
  // service so that it accepts the token and waits until it answers.
  base::Error OverwritePairing(const std::shared_ptr<backend::Manager>& supervisor, std::string_view default_port,
                               const backend::StartConfig& preferred, std::string_view slot, std::string_view token,
                               std::string_view device_name);
  // How supervisor's service is restarted after config.json at path
  // changed: a running service keeps its listen address, public base URL and
  // widget endpoint; otherwise preferred, the supervisor's configured values
  // and, with_widget, the widget endpoint a start would give.
  backend::StartConfig RestartConfigAfterChange(const std::shared_ptr<backend::Manager>& supervisor,
                                                std::string_view default_port, const std::string& path,
                                                std::string_view slot, const backend::StartConfig& preferred,
                                                bool with_widget);

 private:
  // The host's process context, a background one without a host.
  base::ContextPtr ProcessContext() const;
  health::HealthStatus WaitForService(const std::shared_ptr<backend::Manager>& supervisor,
                                      const backend::StartConfig& cfg);
  installer::Status InstallerStatus();
  void FollowWidget() const;
  std::string TunnelPublicUrl() const;

  const Dependencies deps_;
  const Options options_;
  const PairingStore store_;
};

}  // namespace larkspindle::bootstrap
