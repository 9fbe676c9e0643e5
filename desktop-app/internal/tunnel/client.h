#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-app/internal/settings/platform.h"
#include "desktop-app/internal/tunnel/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"

namespace larkspindle::tunnel {

// Overrides the managed-tunnel service's base URL (scheme and host).
inline constexpr const char* kAPIBaseEnv = "LARKSPINDLE_MANAGED_TUNNEL_API_BASE";
// The managed-tunnel service used when no base URL is configured.
inline constexpr const char* kDefaultAPIBase = "https://managed-tunnel.larkspindle.workers.dev";
// The platform the service is told in a redeem request.
inline constexpr std::string_view kPlatform = settings::kPlatformTag;
// Limit of a whole exchange for the client made when none is given.
inline constexpr std::chrono::seconds kRequestTimeout{20};
// Answer bodies are read up to this many bytes; the rest is dropped.
inline constexpr std::size_t kMaxResponseBytes = 65536;

// Every failure that comes from a non-2xx answer of the service wraps this
// sentinel (Is(err, ErrServiceRefused)); its text is the user message alone.
extern const base::Error ErrServiceRefused;  // "managed tunnel service refused the request"

// The answer of a client call. On failure value is empty and err carries a
// fixed user message; service_error is set exactly when the service answered
// with a non-2xx status (its code tells a service verdict from a network
// problem, for which callers record "network_error").
template <typename T>
struct ServiceResult {
  T value{};
  base::Error err;
  std::optional<RedeemError> service_error;

  bool ok() const { return !err; }
};

// Client talks to the vendor's managed-tunnel service: it redeems a one-time
// configuration code for a tunnel binding and submits temporary watch
// configurations. No mutable state after construction: one client may serve
// several requests at once. Copies share the HTTP client.
class Client {
 public:
  // base_url: scheme and host, no trailing "/". http must not be null.
  Client(std::string base_url, std::shared_ptr<const base::HttpClient> http);

  // POST <base>/v1/tunnel/redeem with code, desktop version and the identity.
  ServiceResult<RedeemResponse> Redeem(const base::ContextPtr& ctx, std::string_view code, const Identity& identity,
                                       std::string_view desktop_version) const;
  // POST <base>/v1/watch-bootstrap/config.
  ServiceResult<WatchBootstrapConfigResponse> SubmitWatchBootstrapConfig(const base::ContextPtr& ctx,
                                                                         const WatchBootstrapConfigRequest& req) const;

  const std::string& base_url() const { return base_url_; }
  const base::HttpClient& http_client() const { return *http_; }

 private:
  std::string base_url_;
  std::shared_ptr<const base::HttpClient> http_;
};

// A client for the base URL in LARKSPINDLE_MANAGED_TUNNEL_API_BASE (trimmed,
// trailing "/" removed), or the built-in endpoint when it is unset or blank.
Client NewClient();
// base_url trimmed of white space and every trailing "/"; blank gives the
// built-in endpoint. Without http, a client with a 20 s limit per exchange.
Client NewClientWithBaseURL(std::string_view base_url, std::shared_ptr<const base::HttpClient> http = nullptr);

namespace internal {

// The user message for a service error code (trimmed) and message (trimmed).
std::string FriendlyRedeemMessage(std::string_view code, std::string_view message);
// A token, or complete credentials (account tag, tunnel id and secret).
bool HasCredentialMaterial(const RedeemResponse& r);

}  // namespace internal

}  // namespace larkspindle::tunnel
