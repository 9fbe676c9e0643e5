/*
 * Starts the regular service before the desktop program loads, when the desktop settings allow it.
 * It plans the automatic start, resolves the binary under the application root, builds the service
 * command line and launches the child for hand-over.
 */
#include "desktop-app/internal/localservice/early.h"

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/localservice/plan.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/settings/layout.h"

namespace larkspindle::localservice {

std::optional<backend::EarlyStart> StartServiceEarly() {
  // On error the record holds the defaults, automatic start on.
  if (!settings::LoadDesktopSettings().value.auto_start_backend) return std::nullopt;
  // The inputs are empty: there is no running service and no widget address, so "lan" detects its
  // own recommended address.
  const StartPlan plan = PlanStart(BackendStartRequest(), PlanInputs{});
  auto located = backend::NewBinaryLocator(settings::AppRoot()).Resolve();
  if (!located.ok()) return std::nullopt;
  base::ProcessOptions opts;
  opts.argv = backend::ServiceCommandLine(located.value.path, plan.config);
  if (located.value.file) opts.exec_fd = located.value.file->get();
  auto child = base::StartForHandOver(opts);
  if (!child.ok()) return std::nullopt;
  return backend::EarlyStart{child.value, located.value, plan.config};
}

}  // namespace larkspindle::localservice
