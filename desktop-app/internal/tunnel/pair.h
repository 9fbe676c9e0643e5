#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/tunnel/manager.h"

namespace larkspindle::tunnel {

// The program's two tunnels: the regular service's managed tunnel and the
// developer copy's.
struct Pair {
  std::shared_ptr<Manager> regular;
  std::shared_ptr<Manager> developer;
};

// Both prepare cloudflared through prepare.
Pair NewPair(const std::string& app_root, const TunnelBinaryPreparer& prepare,
             const std::shared_ptr<const logging::Redactor>& redactor);

}  // namespace larkspindle::tunnel
