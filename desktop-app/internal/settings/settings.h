#pragma once

// The settings package: directory layout and resource roots (layout.h) and
// the desktop settings file (desktop_settings.h).
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/settings/layout.h"
