#include "desktop-app/internal/localservice/plan.h"

#include <optional>
#include <utility>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::localservice {

namespace {

// The port of the listen address in the service's configuration file: a user
// who moved the service off the default port there keeps that port for every
// request that names none (the automatic start among them). The default port
// when the file is missing or unreadable, or its address names no port from
// 1 to 65535. The file is only read.
std::string ConfiguredPort(const std::string& config_path) {
  if (config_path.empty()) return network::kDefaultPort;
  auto data = base::ReadRegularFile(config_path, config::kMaxConfigBytes);
  if (!data.ok()) return network::kDefaultPort;
  auto parsed = config::ParseConfig(data.value);
  if (!parsed.ok()) return network::kDefaultPort;
  const std::optional<std::string> port = PortOf(parsed.value.listen);
  if (!port) return network::kDefaultPort;
  auto number = base::Atoi(*port);
  if (number.err || number.value < 1 || number.value > 65535) return network::kDefaultPort;
  return std::to_string(number.value);
}

}  // namespace

StartPlan PlanStart(const BackendRequest& request, const PlanInputs& in) {
  StartPlan plan;
  plan.mode = network::NormalizeMode(request.mode);
  plan.starter = request.automatic ? backend::Starter::kAutomatic : backend::Starter::kUser;

  backend::StartConfig cfg;
  cfg.config_path = settings::BackendConfigPath();
  const std::string port =
      base::IsBlank(request.port) ? ConfiguredPort(cfg.config_path) : network::NormalizePort(request.port);
  cfg.pairing_slot = kRegularPairingSlot;
  cfg.widget_listen = in.widget_listen;
  tunnel::Status tunnel;
  switch (plan.mode) {
    case network::Mode::kPublicURL:
      cfg.listen = network::BuildListen(network::kLoopbackIP, port, false);
      cfg.public_base_url = network::NormalizePublicURL(request.custom_url);
      plan.refused = network::ValidatePublicURL(request.custom_url, true).err;
      break;
    case network::Mode::kManagedBeta:
      if (in.tunnel) tunnel = in.tunnel();
      cfg.listen = network::BuildListen(network::kLoopbackIP, network::kDefaultPort, false);
      cfg.public_base_url = tunnel.public_base_url;
      if (!tunnel.configured || base::IsBlank(tunnel.public_base_url)) {
        plan.refused = base::Error::New(kNeedsRedemptionMessage);
      }
      break;
    case network::Mode::kLan: {
      std::string address = base::TrimSpace(request.selected_ip);
      if (address.empty()) {
        address = (in.detect_network ? in.detect_network() : network::DetectContext()).recommended_ip;
      }
      cfg.listen = network::BuildListen(address, port, true);
      cfg.public_base_url = network::BuildLANBaseURL(address, port);
      break;
    }
  }
  if (!base::IsBlank(request.public_base_url)) {
    cfg.public_base_url = base::TrimRight(base::TrimSpace(request.public_base_url), "/");
  }
  plan.config = ResolveRuntimeStartConfig(in.running, network::kDefaultPort, std::move(cfg));
  plan.health_endpoint = HealthEndpointFor(plan.mode, plan.config);
  return plan;
}

BackendRequest BackendStartRequest() { return BackendRequest{.mode = "lan"}; }

}  // namespace larkspindle::localservice
