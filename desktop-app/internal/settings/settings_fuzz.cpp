// desktop-settings.json as the desktop reads it at start-up: whatever loads
// saves and loads again to the same settings.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop-app/internal/settings/desktop_settings.h"
#include "internal/base/files.h"
#include "testing/fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle;
  testing::FuzzHome();
  auto path = settings::internal::DesktopSettingsPath();
  if (!path.ok()) std::abort();
  std::filesystem::create_directories(std::filesystem::path(path.value).parent_path());
  if (base::WriteFile(path.value, std::string(reinterpret_cast<const char*>(data), size), 0600)) std::abort();
  auto loaded = settings::LoadDesktopSettings();
  if (!loaded.ok()) return 0;
  if (settings::SaveDesktopSettings(loaded.value)) std::abort();
  auto again = settings::LoadDesktopSettings();
  if (!again.ok() || !(again.value == loaded.value)) std::abort();
  return 0;
}
