#pragma once

// The rules of the regular local service that keep no state: listen
// addresses and public base URLs, the running service's address, the health
// address and verdict of an access mode, and the status of a refused request.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-app/internal/backend/loopback.h"
#include "desktop-app/internal/backend/records.h"
#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/network/network.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::localservice {

inline constexpr const char* kRegularPairingSlot = "beta";
inline constexpr const char* kNeedsRedemptionMessage = "请先输入配置码并完成兑换，再启动 LarkSpindle 托管隧道。";
// Where config.json was not found, and the infix of its backups.
inline constexpr const char* kNoBackendConfigMessage = "未找到本机服务配置路径";
inline constexpr const char* kConfigBackupInfix = ".bak-";
inline constexpr const char* kLocalNotReadyMessage = "本地 LarkSpindle 本机服务未就绪，请先启动本机服务。";
inline constexpr const char* kCustomURLLabel = "自定义公网 URL";

// What one request asks of the service, worked out once: the mode, the start
// configuration (normalised, its loopback port resolved) and the address the
// mode's health is judged by. refused holds why the request cannot be served.
struct StartPlan {
  network::Mode mode = network::Mode::kLan;
  backend::StartConfig config;
  std::string health_endpoint;
  base::Error refused;
  // Asked by the program itself (the page's health pass), not by the user:
  // it gives way to the user's stop.
  backend::Starter starter = backend::Starter::kUser;
};

// "localhost" or a loopback IP literal as host of a host:port text.
bool IsLoopbackListen(std::string_view listen);
// The port of a host:port text; none when it cannot be split or is blank.
std::optional<std::string> PortOf(std::string_view listen);
// The URL with its port replaced, trailing "/" removed.
std::string RewriteURLPort(std::string_view raw_url, std::string_view port);
// An http public base URL follows the listen address's port; https never changes.
std::string RewriteConfiguredPublicBaseURL(std::string_view public_base_url, std::string_view listen);

// The start configuration normalised, with a loopback listen address moved
// to where the service can listen: the running service's own address is kept
// when it is the wanted one or the wanted port is default_port; otherwise the
// first free port from the wanted one upwards (the running service's port
// counting as free, also when it listens on every address). running is the
// supervisor's status.
backend::StartConfig ResolveRuntimeStartConfig(const backend::DesktopStatus& running, std::string_view default_port,
                                               backend::StartConfig cfg,
                                               const backend::TrialListenFunc& trial = backend::TrialListen);

// Whether a running service was started with another configuration than wanted.
bool NeedsRestart(const backend::DesktopStatus& running, const backend::StartConfig& wanted);

// The health address a mode is judged by: the public base URL's /healthz in
// "public-url" and "managed-beta" (empty without one), the local one in "lan".
std::string HealthEndpointFor(network::Mode mode, const backend::StartConfig& cfg);
// Build information and configuration that only the service itself reports.
bool LooksLikeServiceHealth(const health::HealthStatus& health);
// The plan's endpoint and, in "public-url", its verdict and message.
health::HealthStatus ConstrainHealth(const StartPlan& plan, health::HealthStatus health);
// The status the page receives for a request that cannot be served.
backend::DesktopStatus RefusedStatus(const StartPlan& plan, const std::string& message);

// One local health check of the service with a start configuration.
using LocalHealthCheck =
    std::function<health::HealthStatus(const base::ContextPtr& ctx, const backend::StartConfig& cfg)>;
// Checks until healthy or limit has passed: each try bounded by try_limit,
// interval between tries. The last result.
health::HealthStatus WaitForHealth(const LocalHealthCheck& check, const backend::StartConfig& cfg,
                                   std::chrono::nanoseconds limit, std::chrono::milliseconds try_limit,
                                   std::chrono::milliseconds interval);

}  // namespace larkspindle::localservice
