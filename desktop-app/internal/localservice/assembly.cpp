/*
 * Builds the dashboard over the service, tunnel and runtime first, then stores it in the
 * controller's dependencies, so redemptions and revocations answer with that dashboard's snapshot.
 */
#include "desktop-app/internal/localservice/assembly.h"

#include <utility>

namespace larkspindle::localservice {

Assembly Assemble(Controller::Dependencies deps, std::shared_ptr<runtime::Manager> runtime) {
  Assembly a;
  a.dashboard = std::make_shared<Dashboard>(
      Dashboard::Dependencies{deps.service, deps.tunnel, std::move(runtime), deps.desktop_version}, Dashboard::Options{});
  deps.dashboard = a.dashboard;
  a.controller = std::make_shared<Controller>(std::move(deps), Controller::Options{});
  return a;
}

}  // namespace larkspindle::localservice
