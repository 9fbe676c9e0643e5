#pragma once

// What a request asks of the regular local service, worked out once. The
// desktop's controller plans every request with it, and the first stage
// (larkspindle-desktop, before the desktop program has loaded) plans the
// automatic start with it: one set of rules for both.

#include <functional>
#include <string>

#include "desktop-app/internal/backend/records.h"
#include "desktop-app/internal/localservice/request.h"
#include "desktop-app/internal/localservice/rules.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/tunnel/status.h"

namespace larkspindle::localservice {

// What a plan reads of the program's state.
struct PlanInputs {
  // The widget listen address of the start; empty while the widget
  // credential is not ready.
  std::string widget_listen;
  // The regular service as its supervisor reports it (a running service
  // keeps its loopback address; its port counts as free).
  backend::DesktopStatus running;
  // The managed tunnel, asked in "managed-beta" only.
  std::function<tunnel::Status()> tunnel;
  // The local addresses, asked in "lan" without a selected address.
  std::function<network::Context()> detect_network;
};

// The plan of request: the mode, the start configuration (normalised, its
// loopback port resolved), the address its health is judged by, and why it
// is refused, if it is.
StartPlan PlanStart(const BackendRequest& request, const PlanInputs& in);

// The request of the automatic start and of the bound StartBackend and
// RestartBackend: "lan", everything else empty.
BackendRequest BackendStartRequest();

}  // namespace larkspindle::localservice
