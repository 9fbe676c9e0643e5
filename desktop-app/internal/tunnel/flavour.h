#pragma once

#include <string>

namespace larkspindle::tunnel {

// The two tunnels of the shell: the regular local service's and the
// developer copy's.
inline constexpr const char* kManagedTunnelRootName = "managed-tunnel";
inline constexpr const char* kManagedTunnelLabel = "托管隧道";
inline constexpr const char* kManagedDevTunnelRootName = "managed-dev-tunnel";
inline constexpr const char* kManagedDevTunnelLabel = "开发环境托管隧道";

// What sets one tunnel of the shell apart from the other: where its binding
// is stored, the name its messages use and what it asks the user to do when
// its public address is tested while cloudflared does not run.
struct Flavour {
  std::string root_name;
  std::string label;
  std::string not_running_message;
};

// "managed-tunnel", "托管隧道": follows the regular local service.
const Flavour& RegularFlavour();
// "managed-dev-tunnel", "开发环境托管隧道": follows the developer copy.
const Flavour& DeveloperFlavour();

}  // namespace larkspindle::tunnel
