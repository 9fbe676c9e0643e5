#pragma once

#include <cstdint>
#include <string>

#include "internal/base/record.h"

namespace larkspindle::widget {

// The floating widget as the page sees it.
struct Status {
  bool enabled = false;
  bool running = false;
  std::string endpoint;
  int64_t restart_attempts = 0;  // failures within the last five minutes
  std::string message;

  bool operator==(const Status&) const = default;
};

constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Empty;
  using base::Field;
  return base::Record<R>("widget.Status", Field("enabled", &R::enabled), Field("running", &R::running),
                         Field("endpoint", &R::endpoint, Empty::kOmit),
                         Field("restartAttempts", &R::restart_attempts), Field("message", &R::message, Empty::kOmit));
}

}  // namespace larkspindle::widget
