// The time limits the program runs with. Every other test shortens them
// through options so that it ends quickly; this one holds the values the
// program itself uses, read from the same option records and constants.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop-app/app.h"
#include "desktop-app/internal/adb/service.h"
#include "desktop-app/internal/bootstrap/controller.h"
#include "desktop-app/internal/devenv/controller.h"
#include "desktop-app/internal/devenv/manager.h"
#include "desktop-app/internal/devenv/workspace.h"
#include "desktop-app/internal/diagnostics/controller.h"
#include "desktop-app/internal/installer/controller.h"
#include "desktop-app/internal/installer/manager.h"
#include "desktop-app/internal/localservice/controller.h"
#include "desktop-app/internal/localservice/snapshot.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/tunnel/client.h"
#include "desktop-app/internal/updates/controller.h"
#include "desktop-app/internal/widget/manager.h"

namespace larkspindle::desktop {
namespace {

using namespace std::chrono_literals;

// Compares each limit the program runs with against the value the product expects. A changed
// default in any options record or namespace constant then fails here under its own description,
// which the shortened limits other tests pass in would hide.
TEST(TimeLimits, TheProgramRunsWithTheProductsLimits) {
  // One row holds a description, which doubles as the failure message, the duration read from the
  // code, and the expected one. Both durations are held as nanoseconds, so seconds, milliseconds
  // and minutes compare on one scale.
  struct Limit {
    std::string what;
    std::chrono::nanoseconds in_use;
    std::chrono::nanoseconds want;
  };
  // Default-constructed records: their member initializers are the values used when no caller
  // overrides them, and these are exactly what the rows below read.
  const adb::ServiceOptions adb_driver;
  const installer::ManagerOptions installer_manager;
  const installer::Controller::Options installer_calls;
  const localservice::Controller::Options local_service;
  const localservice::Dashboard::Options snapshot;
  const bootstrap::Controller::Options watch_bootstrap;
  const devenv::Controller::Options developer;
  const devenv::ManagerOptions developer_copy;
  const diagnostics::Controller::Options diagnostics_export;
  const updates::Controller::Options updates;
  const runtime::ManagerOptions runtime_resources;
  const App::Options app;

  // Most rows read fields of the default records above; a few read namespace constants or the
  // result of DefaultGoLookupOptions(). The widget rows index kRetryDelays at 0, 1 and 2, so that
  // array must keep at least three entries.
  const std::vector<Limit> limits = {
      // Watch installation.
      {"adb run without a deadline", adb_driver.default_timeout, 25s},
      {"installer: install without a deadline", installer_manager.install_timeout, 90s},
      {"installer: app start and deep link without a deadline", installer_manager.launch_timeout, 20s},
      {"installer calls of the page", installer_calls.call_limit, 25s},
      {"InstallWatchApp", installer_calls.install_limit, 120s},
      {"remote configuration: redemption", installer_calls.redeem_limit, 20s},
      {"remote configuration: API base probe", installer_calls.probe_limit, 2500ms},
      {"remote configuration: submission", installer_calls.submit_limit, 10s},
      // Local service and access modes.
      {"health check", local_service.health_limit, 1500ms},
      {"wait for the local service", local_service.backend_wait_limit, 12s},
      {"pause between local health tries", local_service.backend_wait_interval, 300ms},
      {"public check after a managed-tunnel start", local_service.tunnel_public_limit, 5s},
      {"managed-tunnel redemption", local_service.redeem_limit, 20s},
      {"snapshot health check", snapshot.health_limit, 1500ms},
      // Watch bootstrap.
      {"bootstrap preview health gate", watch_bootstrap.preview_gate_limit, 1500ms},
      {"bootstrap delivery health gate", watch_bootstrap.gate_limit, 2s},
      {"wait for the restarted service", watch_bootstrap.restart_wait_limit, 12s},
      {"one health try of that wait", watch_bootstrap.health_try_limit, 1500ms},
      {"pause between its tries", watch_bootstrap.health_interval, 300ms},
      {"installer status beside a bootstrap result", watch_bootstrap.installer_status_limit, 25s},
      {"bootstrap deep link", watch_bootstrap.deep_link_limit, 25s},
      // Developer environment.
      {"developer observe", developer.observe_limit, 1500ms},
      {"developer tunnel redemption", developer.redeem_limit, 20s},
      {"developer tunnel public check", developer.tunnel_public_limit, 1500ms},
      {"developer installer status and deep link", developer.installer_limit, 25s},
      {"developer copy wait after a delivery", developer.copy_wait_limit, 30s},
      {"pause between its observations", developer.copy_wait_interval, 300ms},
      {"developer service wait after a clear", developer.dev_service_wait_limit, 12s},
      {"developer probe under an ensure", developer_copy.probe_limit, 1500ms},
      {"developer restart grace", devenv::kRestartGrace, 30s},
      {"login shell of the go lookup", devenv::DefaultGoLookupOptions().shell_limit, 5s},
      // Diagnostics, updates, runtime resources, tunnel service.
      {"installer status inside the diagnostics", diagnostics_export.installer_limit, 10s},
      {"update check", updates.check_limit, 10s},
      {"self-update install", updates.install_limit, 10min},
      {"quit after a self-update hand-over", updates.quit_delay, 600ms},
      {"runtime HTTP exchange", runtime_resources.http_timeout, 90s},
      {"resource preparation run", runtime_resources.run_timeout, 2min},
      {"runtime manifest freshness", runtime_resources.fetch_ttl, 15min},
      {"tunnel service request", tunnel::kRequestTimeout, 20s},
      // Floating widget.
      {"widget endpoint wait", app.widget_endpoint_wait, 5s},
      {"widget failure window", widget::kFailureWindow, 5min},
      {"widget first retry", widget::kRetryDelays[0], 1s},
      {"widget second retry", widget::kRetryDelays[1], 5s},
      {"widget third retry", widget::kRetryDelays[2], 15s},
  };
  // EXPECT rather than ASSERT, so one run reports every differing limit. count() of nanoseconds
  // gives exact integer equality: 2500ms becomes 2500000000 and must match that number. The
  // description and " (ns)" tell which row failed and the unit of the printed values.
  for (const Limit& l : limits) {
    EXPECT_EQ(l.in_use.count(), l.want.count()) << l.what << " (ns)";
  }
}

}  // namespace
}  // namespace larkspindle::desktop
