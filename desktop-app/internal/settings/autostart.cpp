/*
 * Builds the login autostart paths from the XDG config base, passing its error on unchanged so a
 * caller gets no path when the base can't be found.
 */
#include "desktop-app/internal/settings/autostart.h"

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/paths.h"

namespace larkspindle::settings {

base::Result<std::string> AutostartDir() {
  auto config = internal::XdgBase("XDG_CONFIG_HOME", ".config");
  if (!config.ok()) return config;
  return base::JoinPath({config.value, "autostart"});
}

base::Result<std::string> AutostartEntryPath() {
  auto dir = AutostartDir();
  if (!dir.ok()) return dir;
  return base::JoinPath({dir.value, kAutostartEntryName});
}

}  // namespace larkspindle::settings
