#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/backend/early_start.h"
#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/localservice/plan.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/localservice/request.h"
#include "desktop-app/internal/localservice/rules.h"
#include "desktop-app/internal/localservice/service_control.h"
#include "desktop-app/internal/localservice/start_planner.h"
#include "desktop-app/internal/localservice/snapshot.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "desktop-app/internal/widget/endpoint_follower.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::localservice {

// The regular local service as the page drives it: start, restart, stop and
// health per access mode, the managed tunnel in front of it, its log.
class Controller : public lifecycle::Component,
                   public StartPlanner,
                   public ServiceControl,
                   public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    std::shared_ptr<backend::Manager> service;
    std::shared_ptr<tunnel::Manager> tunnel;
    // The picture a redemption answers with.
    std::shared_ptr<Dashboard> dashboard;
    // The process context; a background one when null.
    std::shared_ptr<lifecycle::Host> host;
    // The floating widget: the endpoint a start offers it, following the
    // service after each start or restart, letting go before a stop, its
    // credential's hash after a reset of config.json. None when null.
    std::shared_ptr<widget::EndpointFollower> widget;
    // "撤销托管隧道" reaches the developer copy's tunnel too. May be null.
    std::shared_ptr<tunnel::Revocable> dev_tunnel;
    std::string desktop_version;
    // The service the first stage started before this program loaded; the
    // automatic start takes it over.
    std::optional<backend::EarlyStart> early_start;
  };
  // Limits and seams. The defaults are the program's; tests shorten the
  // limits and give probes of their own.
  struct Options {
    // One health check: after a plain start or restart, per request, per try.
    std::chrono::milliseconds health_limit{1500};
    // Waiting for the local service before a managed-tunnel start, and the
    // pause between tries.
    std::chrono::milliseconds backend_wait_limit{12000};
    std::chrono::milliseconds backend_wait_interval{300};
    // The tunnel's public check right after its start.
    std::chrono::milliseconds tunnel_public_limit{5000};
    // A configuration code's redemption.
    std::chrono::milliseconds redeem_limit{20000};
    // The custom public URL's probe; health::ProbePublicHealth when empty.
    health::PublicHealthProber probe_public_health;
    // The local check; the supervisor's CheckOwnHealthWithConfig (only the
    // service it started counts) when empty.
    LocalHealthCheck check_local_health;
    // network::DetectContext when empty.
    std::function<network::Context()> detect_network;
  };

  Controller(Dependencies deps, Options options);

  std::string_view Name() const override { return "localservice"; }
  void AddSteps(lifecycle::Steps& steps) override;
  void Bind(lifecycle::MethodBinder& binder) override;

  // After the user's stop the observer (the status item) shows it at once.
  // Held weakly: the observer holds this controller. Set before start-up.
  void SetObserver(std::weak_ptr<ServiceObserver> observer);

  health::HealthStatus CheckHealth();
  std::vector<backend::LogLine> GetBackendLogs();
  // The "lan" start configuration; a running service is left alone.
  backend::DesktopStatus StartBackend() override;
  backend::DesktopStatus RestartBackend();
  // The user's stop (page, application menu, status item): it holds
  // against the page's own starts until the user starts the service again.
  backend::DesktopStatus StopBackend() override;
  bool ServiceRunning() override;
  bool ServiceFailed() override;
  backend::DesktopStatus StartBackendWithRequest(const BackendRequest& request);
  backend::DesktopStatus RestartBackendWithRequest(const BackendRequest& request);
  health::HealthStatus CheckHealthWithRequest(const BackendRequest& request);
  base::Result<Snapshot> RedeemManagedTunnelCode(const std::string& code);
  // "重置本机服务配置": config.json is copied to config.json.bak-<local time>
  // (nothing is reset without that copy), then replaced by the defaults, so
  // every pairing goes; a running service restarts to read it. The answer is
  // the copy's path, empty when there was no file.
  base::Result<std::string> ResetBackendConfig();
  // "撤销托管隧道": both managed tunnels stop and lose their binding, secrets
  // and installation identity. The answer is a fresh snapshot.
  base::Result<Snapshot> RevokeManagedTunnel();

  // Ends the service the first stage started when the automatic start did
  // not take it over (it is switched off); nothing else.
  void DiscardEarlyStart();

  // What request asks of the service, worked out once (the network context
  // read once, the configuration normalised, the request validated).
  StartPlan Plan(const BackendRequest& request) override;
  // The per-mode health of a plan under ctx: a refused plan's message after
  // the mode's rules, else the check of its mode (in "managed-beta" a service
  // that does not answer is restarted first, where it runs, then the tunnel
  // is started; only its OK public answer passes).
  health::HealthStatus CheckPlanHealth(const base::ContextPtr& ctx, const StartPlan& plan) override;

 private:
  // The host's process context, a background one without a host.
  base::ContextPtr ProcessContext() const;
  health::HealthStatus CheckLocal(const base::ContextPtr& ctx, const backend::StartConfig& cfg);
  health::HealthStatus WaitForLocal(const backend::StartConfig& cfg);
  // The plan's health per mode; in "managed-beta" a service that does not
  // answer is restarted first (where it runs), then the tunnel is started,
  // and only the tunnel's OK public answer passes.
  health::HealthStatus CheckPlan(const base::ContextPtr& ctx, const StartPlan& plan);
  // After a start or restart: the check of the mode, or in "managed-beta" the
  // wait for the service, the tunnel's start and its public check (whose
  // record is the answer, OK or not).
  health::HealthStatus CheckAfterStart(const StartPlan& plan);
  // Starts the tunnel toward the service; the message when it fails (the
  // check's record is then not OK and carries it).
  base::Error StartTunnelToward(const backend::StartConfig& cfg);
  // cfg at the running service's listen address, when a service runs
  // elsewhere: a managed-tunnel check leaves it where it is, since an entry
  // already written to the watch may use that address and port (a "lan"
  // service listens on all addresses, loopback included, so the tunnel
  // reaches it there as well).
  backend::StartConfig AtRunningAddress(backend::StartConfig cfg);
  void FollowWidget() const;
  backend::DesktopStatus Finish(const StartPlan& plan, const health::HealthStatus& health);
  // After a plain start or restart: the local check with the last start
  // configuration (the supervisor keeps it as last health), then the status.
  backend::DesktopStatus CheckStarted();

  // The first stage's service, once: taken by the automatic start or discarded.
  std::optional<backend::EarlyStart> TakeEarlyStart();

  const Dependencies deps_;
  const Options options_;
  std::mutex early_mu_;
  std::optional<backend::EarlyStart> early_start_;
  std::weak_ptr<ServiceObserver> observer_;
};

}  // namespace larkspindle::localservice
