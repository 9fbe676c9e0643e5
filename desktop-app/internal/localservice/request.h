#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/record.h"

namespace larkspindle::localservice {

// One entry point of the watch for its bootstrap.
struct BootstrapEndpointRequest {
  std::string id;
  std::string label;
  std::string url;
  int64_t priority = 0;

  bool operator==(const BootstrapEndpointRequest&) const = default;
};

// What the page asks of the regular local service: the access mode as the
// page writes it ("lan", "public" or "tunnel") and what that mode needs.
struct BackendRequest {
  std::string mode;
  std::string selected_ip;      // blank: the recommended address
  bool bind_all = false;        // carried, never read
  std::string port;
  std::string custom_url;
  std::string tunnel_code;      // carried, never read
  std::string device_name;
  std::string public_base_url;  // replaces the computed public base URL when not blank
  std::vector<BootstrapEndpointRequest> endpoints;
  // The page's own request (its health pass), not a user's: it starts and
  // restarts nothing while the user's stop holds.
  bool automatic = false;

  bool operator==(const BackendRequest&) const = default;
};

constexpr auto JsonFields(const BootstrapEndpointRequest*) {
  using R = BootstrapEndpointRequest;
  return base::Record<R>("main.BootstrapEndpointRequest", base::Field("id", &R::id), base::Field("label", &R::label),
                         base::Field("url", &R::url), base::Field("priority", &R::priority));
}

constexpr auto JsonFields(const BackendRequest*) {
  using R = BackendRequest;
  using base::Field;
  return base::Record<R>("main.BackendRequest", Field("mode", &R::mode), Field("selectedIP", &R::selected_ip),
                         Field("bindAll", &R::bind_all), Field("port", &R::port), Field("customURL", &R::custom_url),
                         Field("tunnelCode", &R::tunnel_code), Field("deviceName", &R::device_name),
                         Field("publicBaseURL", &R::public_base_url),
                         Field("endpoints", &R::endpoints, base::Empty::kOmit),
                         Field("automatic", &R::automatic, base::Empty::kOmit));
}

using base::ToJson;

}  // namespace larkspindle::localservice
