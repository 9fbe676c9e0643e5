/*
 * Wires the developer environment together. It first builds a supervisor for the developer copy of
 * the service, which finds its binary through a locator under the application root. It then builds
 * the environment's manager, told about that supervisor and the regular service, and finally the
 * Controller that holds them all. The order is required: the manager's options need the new
 * supervisor, and the Controller needs the manager.
 */
#include "desktop-app/internal/devenv/assembly.h"

#include <utility>

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/platform/folder_opener.h"
#include "internal/base/paths.h"

namespace larkspindle::devenv {

Assembly Assemble(AssemblyDependencies deps) {
  Assembly a;
  a.service = backend::NewManager(backend::NewBinaryLocator(deps.app_root), deps.redactor);
  // The environment is told which of the program's own services may listen on its port.
  ManagerOptions options;
  // KnowOwnServices keeps only weak references, so these options do not keep either supervisor
  // alive.
  KnowOwnServices(options, deps.regular_service, a.service);
  a.environment = NewManager(deps.redactor, std::move(options));
  // The repository root given to the Controller is the directory above the cleaned application
  // root.
  a.controller = std::make_shared<Controller>(
      Controller::Dependencies{.environment = a.environment,
                               .dev_service = a.service,
                               .dev_tunnel = std::move(deps.dev_tunnel),
                               .host = std::move(deps.host),
                               .repo_root = base::DirName(base::CleanPath(deps.app_root)),
                               .desktop_version = std::move(deps.desktop_version),
                               .opener = std::make_shared<platform::XdgFolderOpener>(),
                               .pairing = std::move(deps.pairing),
                               .installer = std::move(deps.installer)},
      Controller::Options{});
  return a;
}

}  // namespace larkspindle::devenv
