#pragma once

#include "service/options.h"

namespace larkspindle::service {

// Runs `larkspindle serve` until SIGTERM or SIGINT (exit status 0). Returns 1
// when the configuration cannot be read or an address cannot be listened on,
// with the reason on standard error. Must run before any other thread starts:
// it blocks the stop signals for the whole process.
int RunServe(const ServeOptions& opts);

}  // namespace larkspindle::service
