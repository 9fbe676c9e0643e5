// The local health address, apart from the probes: the first stage of the
// desktop plans the automatic start with it, without the HTTP client.

#include <string>

#include "desktop-app/internal/health/health.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::health {

std::string LocalHealthEndpoint(std::string_view listen) {
  std::string addr(listen);
  if (base::IsBlank(addr)) addr = std::string(config::kDefaultListen);
  return config::DefaultPublicBaseURL(addr) + "/healthz";
}

}  // namespace larkspindle::health
