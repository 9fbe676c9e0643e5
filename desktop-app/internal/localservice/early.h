#pragma once

#include <optional>

#include "desktop-app/internal/backend/early_start.h"

namespace larkspindle::localservice {

// The automatic start made by the first stage, before the desktop program
// has loaded: when the desktop settings have the automatic start on (or
// cannot be read), the service found for the application root is started
// with the plan of the automatic start (PlanStart of BackendStartRequest:
// nothing runs yet, the widget credential is not ready) from the calling
// thread, which is about to exec the desktop program (base::StartForHandOver).
// None when the automatic start is off, the service is not found or cannot
// be started: the desktop program's own start-up then does what it does
// without a first stage, and reports what went wrong.
std::optional<backend::EarlyStart> StartServiceEarly();

}  // namespace larkspindle::localservice
