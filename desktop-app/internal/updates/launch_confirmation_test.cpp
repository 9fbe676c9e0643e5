/*
 * Tests the confirmation from three sides. The environment variable can be taken only once and is
 * cleared afterwards. With automatic start off, the record is written at once. A service that
 * never becomes healthy is never confirmed. Because ConfirmLaunch works on a detached thread, each
 * test polls for the file instead of checking it straight after the call.
 */
#include "desktop-app/internal/updates/launch_confirmation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/selfupdate/launch.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "internal/base/files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::updates {
namespace {

using namespace std::chrono_literals;

// The binary locator is pointed at a path that the test never creates, so this manager has no
// service binary to start.
std::shared_ptr<backend::Manager> NoService(const testing::TempDir& dir) {
  return backend::NewManager(backend::NewBinaryLocator(dir.Join("no-app")), logging::NewRedactor());
}

TEST(LaunchConfirmation, TakenFromTheEnvironmentOnce) {
  testing::ScopedEnv set(selfupdate::kLaunchConfirmEnv, "/x/launch.json");
  EXPECT_EQ(TakeLaunchConfirmation(), "/x/launch.json");
  // The first take has already unset the variable, so it is absent here.
  EXPECT_EQ(std::getenv(selfupdate::kLaunchConfirmEnv), nullptr) << "no child may inherit it";
  // A second take therefore returns the empty string.
  EXPECT_EQ(TakeLaunchConfirmation(), "");
}

TEST(LaunchConfirmation, WithoutAutomaticStartTheStartIsConfirmedAtOnce) {
  testing::TempHome home;
  settings::DesktopSettings s = settings::DefaultDesktopSettings();
  s.auto_start_backend = false;
  // SaveDesktopSettings returns an error value, so false here means the setting was saved.
  ASSERT_FALSE(settings::SaveDesktopSettings(s));
  testing::TempDir dir;
  const std::string path = dir.Join("launch.json");
  ConfirmLaunch(path, NoService(dir), "0.3.0");
  // The write happens on ConfirmLaunch's own thread, so the test waits until the file appears.
  ASSERT_TRUE(testing::WaitUntil([&] { return base::PathExists(path); }));
  // The pid matches the test's own because the confirming thread runs inside this process. The
  // state is "off" because automatic start was turned off above.
  EXPECT_EQ(selfupdate::ReadLaunched(path).value, (selfupdate::Launched{::getpid(), "0.3.0", "off"}));
}

// The updater decides by the confirmation alone: none while the service is
// not healthy.
TEST(LaunchConfirmation, AServiceThatIsNotHealthyIsNeverConfirmed) {
  testing::TempHome home;
  testing::TempDir dir;
  const std::string path = dir.Join("launch.json");
  // The 300 ms limit is short, and the 1500 ms wait below runs well past it, so a write arriving
  // at any point in that window would fail the test.
  ConfirmLaunch(path, NoService(dir), "0.3.0", 300ms);
  EXPECT_FALSE(testing::WaitUntil([&] { return base::PathExists(path); }, 1500ms));
}

}  // namespace
}  // namespace larkspindle::updates
