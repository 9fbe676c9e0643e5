#pragma once

#include "desktop-app/internal/settings/desktop_settings.h"
#include "internal/base/record.h"

namespace larkspindle::preferences {

// The desktop settings as the page sees them.
struct DesktopSettingsState {
  bool auto_start_backend = false;
  bool floating_widget_enabled = false;
  settings::DeveloperEnvironmentSettings developer_environment;

  bool operator==(const DesktopSettingsState&) const = default;
};

constexpr auto JsonFields(const DesktopSettingsState*) {
  using R = DesktopSettingsState;
  using base::Field;
  return base::Record<R>("main.DesktopSettingsState", Field("autoStartBackend", &R::auto_start_backend),
                         Field("floatingWidgetEnabled", &R::floating_widget_enabled),
                         Field("developerEnvironment", &R::developer_environment));
}

inline DesktopSettingsState StateOf(const settings::DesktopSettings& s) {
  return {s.auto_start_backend, s.floating_widget_enabled, s.developer_environment};
}

}  // namespace larkspindle::preferences
