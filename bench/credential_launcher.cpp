// The yardstick of start-up on a desktop with a keyring: a small Secret
// Service client that does the program's credential work (the widget
// credential read, created when missing, its hash written into config.json:
// widgetauth's Ensure) and then starts the local service as its child and
// waits for it. Nothing else.
// Usage: bench-credential-launcher CONFIG_PATH SERVICE [ARG...]

#include "bench/bench_util.h"
#include "desktop-app/internal/widgetauth/config_synchronizer.h"
#include "desktop-app/internal/widgetauth/system_store.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  using namespace larkspindle;
  (void)widgetauth::ConfigSynchronizer().Ensure(widgetauth::NewSystemStore(), argv[1]);
  bench::LaunchAndWait(argv + 2);
  return 0;
}
