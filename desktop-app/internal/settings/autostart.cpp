#include "desktop-app/internal/settings/autostart.h"

#include <cstdlib>

#include "internal/base/paths.h"

namespace larkspindle::settings {

base::Result<std::string> AutostartDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return base::JoinPath({config, "autostart"});
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {std::string(), base::Error::New("$HOME is not defined")};
  return base::JoinPath({home, ".config", "autostart"});
}

base::Result<std::string> AutostartEntryPath() {
  auto dir = AutostartDir();
  if (!dir.ok()) return dir;
  return base::JoinPath({dir.value, kAutostartEntryName});
}

}  // namespace larkspindle::settings
