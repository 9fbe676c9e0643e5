#pragma once

#include "desktop-app/internal/settings/desktop_settings.h"

namespace larkspindle::preferences {

// A part of the program that acts on a setting at once.
class SettingsFollower {
 public:
  virtual ~SettingsFollower() = default;
  // After every change that was saved (the reset included).
  virtual void SettingsSaved(const settings::DesktopSettings& saved) { (void)saved; }
  // After the settings were reset to defaults.
  virtual void SettingsReset(const settings::DesktopSettings& defaults) { (void)defaults; }
};

}  // namespace larkspindle::preferences
