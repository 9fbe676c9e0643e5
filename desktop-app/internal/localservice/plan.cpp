#include "desktop-app/internal/localservice/plan.h"

#include <utility>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/text.h"

namespace larkspindle::localservice {

StartPlan PlanStart(const BackendRequest& request, const PlanInputs& in) {
  StartPlan plan;
  plan.mode = network::NormalizeMode(request.mode);
  const std::string port = network::NormalizePort(request.port);

  backend::StartConfig cfg;
  cfg.config_path = settings::BackendConfigPath();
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
