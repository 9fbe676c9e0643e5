#pragma once

// The local service started before the desktop program itself has loaded:
// the small first stage (larkspindle-desktop) starts it with the automatic
// start's configuration and hands it over, across its exec of the desktop
// program, to the regular supervisor, which adopts it as its first run.

#include <optional>
#include <string>
#include <vector>

#include "desktop-app/internal/backend/records.h"
#include "internal/base/process.h"

namespace larkspindle::backend {

// The environment variable that carries the hand-over across exec; the
// program that reads it removes it, so that no child of it inherits it.
inline constexpr const char* kEarlyStartEnv = "LARKSPINDLE_EARLY_SERVICE";

// A service started early: the running child, where its executable was
// found, and the start configuration it was started with.
struct EarlyStart {
  base::HandedChild child;
  ResolvedBinary binary;
  StartConfig config;
};

// The service's command line for a start configuration: "serve" and the
// flags of the configuration's non-empty fields.
std::vector<std::string> ServiceCommandLine(const std::string& program, const StartConfig& cfg);

// The text form that goes into kEarlyStartEnv, and back; none for a text
// that is not one.
std::string FormatEarlyStart(const EarlyStart& early);
std::optional<EarlyStart> ParseEarlyStart(std::string_view text);

// The hand-over this program was started with, taken out of the environment
// (and the environment variable removed); none without one. Its descriptors
// are closed on exec from here on.
std::optional<EarlyStart> TakeEarlyStart();

}  // namespace larkspindle::backend
