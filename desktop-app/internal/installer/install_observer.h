#pragma once

#include "desktop-app/internal/installer/records.h"

namespace larkspindle::installer {

// Told of the end of every install of the watch app, with the status the
// install call answers with.
class InstallObserver {
 public:
  virtual ~InstallObserver() = default;
  virtual void InstallEnded(const Status& status) = 0;
};

}  // namespace larkspindle::installer
