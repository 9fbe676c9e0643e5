#pragma once

#include "desktop-app/internal/runtime/update_check.h"

namespace larkspindle::updates {

// Told of every update check that answered.
class CheckObserver {
 public:
  virtual ~CheckObserver() = default;
  virtual void UpdateChecked(const runtime::UpdateCheckResult& result) = 0;
};

}  // namespace larkspindle::updates
