#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/lifecycle/host.h"
#include "desktop-app/internal/widget/controller.h"
#include "desktop-app/internal/widget/manager.h"
#include "desktop-app/internal/widgetauth/config_synchronizer.h"
#include "desktop-app/internal/widgetauth/secret_store.h"

namespace larkspindle::widget {

// What the program's floating widget is made of.
struct Assembly {
  // The credential's store and its synchroniser.
  std::shared_ptr<widgetauth::SecretStore> store;
  std::shared_ptr<widgetauth::ConfigSynchronizer> sync;
  // The helper's supervisor, and the component the page drives.
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Controller> controller;
};

struct AssemblyOptions {
  std::string app_root;
  // The credential's store; the session's Secret Service when empty.
  std::shared_ptr<widgetauth::SecretStore> store;
  // How long the widget waits for the service to announce its endpoint.
  std::chrono::milliseconds endpoint_wait{5000};
  // The wait before each retry of the helper; a real sleep when empty.
  Sleep retry_sleep;
  // Brings the program's face to the user (the panel's button asks for it);
  // empty: the host's shell shows the window.
  std::function<void()> bring_up;
};

// The widget of the regular service: the supervisor reads the credential
// from the store each time it starts the helper.
Assembly Assemble(AssemblyOptions options, std::shared_ptr<backend::Manager> service,
                  std::shared_ptr<lifecycle::Host> host);

}  // namespace larkspindle::widget
