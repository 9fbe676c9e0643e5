#pragma once

#include "desktop-app/internal/devenv/snapshot.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/tunnel/status.h"

namespace larkspindle::devenv {

// The developer environment and its tunnel as the menus show and drive them.
class EnvironmentControl {
 public:
  virtual ~EnvironmentControl() = default;
  // Whether the environment runs (its status without a probe).
  virtual bool EnvironmentRunning() = 0;
  // Ensures the environment the saved settings describe, switched on.
  virtual void EnsureFromSavedSettings(const settings::DeveloperEnvironmentSettings& saved) = 0;
  virtual DeveloperEnvironmentSnapshot StopDeveloperEnvironment() = 0;
  virtual tunnel::Status DeveloperTunnelStatus() = 0;
  virtual void StopDeveloperTunnel() = 0;
};

}  // namespace larkspindle::devenv
