/*
 * Takes the updater's confirmation path out of the environment once, then confirms the new start
 * on a detached thread by writing a selfupdate::Launched record to that path. With automatic start
 * off, or no service given, the record is written at once with kServiceOff. Otherwise the
 * service's health is polled until the deadline, and kServiceHealthy is written on the first
 * healthy answer. When the deadline passes first, no record is written.
 */
#include "desktop-app/internal/updates/launch_confirmation.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop-app/internal/selfupdate/launch.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "internal/base/context.h"

namespace larkspindle::updates {

std::string TakeLaunchConfirmation() {
  const char* value = std::getenv(selfupdate::kLaunchConfirmEnv);
  // The value is copied before unsetenv, because unsetenv may overwrite or free the storage that
  // getenv pointed at.
  std::string path = value != nullptr ? value : "";
  ::unsetenv(selfupdate::kLaunchConfirmEnv);
  return path;
}

void ConfirmLaunch(std::string path, std::shared_ptr<backend::Manager> service, std::string version,
                   std::chrono::milliseconds limit) {
  // The thread owns moved copies of every argument and is detached, so the caller never waits for
  // the health polling.
  std::thread([path = std::move(path), service = std::move(service), version = std::move(version), limit] {
    using namespace std::chrono_literals;
    selfupdate::Launched launched{::getpid(), version, ""};
    auto write = [&](const char* state) {
      launched.service = state;
      // A failed write is only reported on stderr, and the updater then sees no confirmation.
      if (base::Error err = selfupdate::WriteLaunched(path, launched)) {
        std::fprintf(stderr, "LarkSpindle: 无法确认更新后的启动：%s\n", err.message().c_str());
      }
    };
    // On error the record holds the defaults, as start-up used them.
    if (!settings::LoadDesktopSettings().value.auto_start_backend || !service) {
      write(selfupdate::kServiceOff);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // With the default 110 s limit and 250 ms pauses, there are at most about 440 checks, fewer
    // when checks take time. A check begun just before the deadline can still run for up to 3 s.
    while (std::chrono::steady_clock::now() < deadline) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
      auto health = service->CheckOwnHealthWithConfig(ctx, service->LastStartConfig());
      // Each check's timeout context is released as soon as the check returns.
      cancel();
      if (health.ok() && health.value.ok) {
        write(selfupdate::kServiceHealthy);
        return;
      }
      std::this_thread::sleep_for(250ms);
    }
  }).detach();
}

}  // namespace larkspindle::updates
