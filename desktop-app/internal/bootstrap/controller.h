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
#include "desktop-app/internal/installer/records.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/localservice/request.h"
#include "desktop-app/internal/localservice/rules.h"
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
    std::function<localservice::StartPlan(const localservice::BackendRequest&)> plan;
    std::function<health::HealthStatus(const base::ContextPtr&, const localservice::StartPlan&)> check_health;
    // The managed tunnel's public base URL; "" before a redemption.
    std::function<std::string()> tunnel_public_url;
    // The widget endpoint a start would give the service ("" without the widget credential).
    std::function<std::string()> widget_listen;
    // After the regular service was restarted: the floating widget follows
    // the service to its newly announced endpoint.
    std::function<void()> follow_widget;
    // The process context once start-up has made it, else a background one.
    std::function<base::ContextPtr()> process_context;
    // The installer: choosing the device, its status, opening a deep link on the chosen device.
    std::function<void(const std::string& serial)> select_device;
    std::function<installer::Status(const base::ContextPtr&)> installer_status;
    std::function<installer::Status(const base::ContextPtr&, const std::string& uri)> start_bootstrap;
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
  health::HealthStatus WaitForService(const std::shared_ptr<backend::Manager>& supervisor,
                                      const backend::StartConfig& cfg);
  installer::Status InstallerStatus();
  void FollowWidget() const;

  const Dependencies deps_;
  const Options options_;
  const PairingStore store_;
};

}  // namespace larkspindle::bootstrap
