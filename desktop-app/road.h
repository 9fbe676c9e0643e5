#pragma once

// The rules of the regular local service's road that keep no state: access
// modes, listen addresses and public base URLs, the refused-request status and
// the health verdict of a mode. The operations that touch the managers are
// members of App (app_access.cpp, app_backend.cpp, app_snapshot.cpp).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/backend/records.h"
#include "desktop-app/requests.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::desktop {

inline constexpr const char* kDefaultPort = "8787";
inline constexpr const char* kDefaultListen = "127.0.0.1:8787";
inline constexpr const char* kRegularPairingSlot = "beta";
inline constexpr const char* kLoopbackHost = "127.0.0.1";
inline constexpr const char* kNeedsRedemptionMessage = "请先输入配置码并完成兑换，再启动 LarkSpindle 托管隧道。";
inline constexpr const char* kLocalNotReadyMessage = "本地 LarkSpindle 本机服务未就绪，请先启动本机服务。";
inline constexpr const char* kCustomURLLabel = "自定义公网 URL";

using health::PublicHealthProber;

// Time limits and seams of the road. The defaults are the program's; tests
// shorten the limits and give a prober that trusts their TLS fixture.
struct RoadOptions {
  // One health check: after a plain start or restart, per request, per try.
  std::chrono::milliseconds healthLimit{1500};
  // Waiting for the local service before a managed-tunnel start, and the
  // pause between tries.
  std::chrono::milliseconds backendWaitLimit{12000};
  std::chrono::milliseconds backendWaitInterval{300};
  // The tunnel's public check right after its start.
  std::chrono::milliseconds tunnelPublicLimit{5000};
  // A configuration code's redemption.
  std::chrono::milliseconds redeemLimit{20000};
  // The custom public URL's probe; health::ProbePublicHealth when empty.
  PublicHealthProber probe_public_health;
};

// "v" + the desktop version, unless it already begins with "v" or "dev".
std::string desktopVersionLabel();
std::string desktopVersionLabelOf(std::string_view version);

// A start configuration with its blanks filled: settings::BackendConfigPath,
// "127.0.0.1:8787", the normalised public base URL or the listen address's
// default one, pairing slot "beta". The widget listen address is kept.
backend::StartConfig normalizeDesktopStartConfig(backend::StartConfig cfg);
// The running service's configured listen address when it is a loopback one.
std::string currentLoopbackListen(const backend::DesktopStatus& status);
// "localhost" or a loopback IP literal as host of a host:port text.
bool isLoopbackListen(std::string_view listen);
// The port of a host:port text; not found when it cannot be split or is blank.
std::pair<std::string, bool> portFromListen(std::string_view listen);
// An http public base URL follows the listen address's port; https never changes.
std::string rewriteConfiguredPublicBaseURL(std::string_view publicBaseURL, std::string_view listen);
// The URL with its port replaced, trailing "/" removed.
std::string rewriteURLPort(std::string_view rawURL, std::string_view port);
// In "public-url": the custom URL must pass the public-URL rules with HTTPS.
base::Error validateBackendRequestMode(const BackendRequest& req);
// The path with the home directory shown as "~" (only at a path boundary).
std::string trimConfigPathLabel(std::string_view path);

// The health address the mode is judged by.
std::string healthEndpointForMode(const backend::StartConfig& cfg, const BackendRequest& req);
std::string deriveHealthEndpointFromConfig(const backend::StartConfig& cfg);
// Build information and configuration that only the service itself reports.
bool looksLikeLarkSpindleHealth(const health::HealthStatus& health);
// The mode's endpoint and, in "public-url", its verdict and message.
health::HealthStatus constrainedHealthStatus(const backend::StartConfig& cfg, const BackendRequest& req,
                                              health::HealthStatus health);
// The status the page receives for a request that cannot be served.
backend::DesktopStatus invalidBackendStatus(const backend::StartConfig& cfg, const BackendRequest& req,
                                            const std::string& message);

// Checks the service with cfg until it is healthy or limit has passed: each
// try bounded by tryLimit, interval between tries. Without a manager, a
// failed record with "本机服务管理器不可用".
health::HealthStatus waitForBackendHealthWithManager(const std::shared_ptr<backend::Manager>& manager,
                                                      const backend::StartConfig& cfg,
                                                      std::chrono::nanoseconds limit,
                                                      std::chrono::milliseconds tryLimit = std::chrono::milliseconds(1500),
                                                      std::chrono::milliseconds interval = std::chrono::milliseconds(300));

}  // namespace larkspindle::desktop
