#pragma once

#include <memory>

#include "desktop-app/internal/localservice/controller.h"
#include "desktop-app/internal/localservice/snapshot.h"
#include "desktop-app/internal/runtime/manager.h"

namespace larkspindle::localservice {

// The regular service as the page drives it, and the dashboard its
// redemptions answer with.
struct Assembly {
  std::shared_ptr<Dashboard> dashboard;
  std::shared_ptr<Controller> controller;
};

// deps.dashboard is made here, over the service, its tunnel and runtime.
Assembly Assemble(Controller::Dependencies deps, std::shared_ptr<runtime::Manager> runtime);

}  // namespace larkspindle::localservice
