#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/bootstrap/controller.h"
#include "desktop-app/internal/devenv/controller.h"
#include "desktop-app/internal/devenv/manager.h"
#include "desktop-app/internal/installer/device_bootstrapper.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/tunnel/manager.h"

namespace larkspindle::devenv {

// What the program's developer environment is made of: the developer copy
// of the service with its own supervisor, the environment's manager and the
// component the page drives.
struct Assembly {
  std::shared_ptr<backend::Manager> service;
  std::shared_ptr<Manager> environment;
  std::shared_ptr<Controller> controller;
};

struct AssemblyDependencies {
  std::string app_root;
  std::shared_ptr<const logging::Redactor> redactor;
  // The regular service: its answer on the developer port is never the copy's.
  std::shared_ptr<backend::Manager> regular_service;
  std::shared_ptr<tunnel::Manager> dev_tunnel;
  std::shared_ptr<lifecycle::Host> host;
  std::string desktop_version;
  std::shared_ptr<bootstrap::Controller> pairing;
  std::shared_ptr<installer::DeviceBootstrapper> installer;
};

// The checkout the environment starts in is the application root's parent
// unless the user chose one.
Assembly Assemble(AssemblyDependencies deps);

}  // namespace larkspindle::devenv
