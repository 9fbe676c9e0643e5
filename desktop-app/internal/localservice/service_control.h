#pragma once

#include "desktop-app/internal/backend/records.h"

namespace larkspindle::localservice {

// The regular service as the menus show and drive it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual bool ServiceRunning() = 0;
  // The last run ended with an error, and none runs.
  virtual bool ServiceFailed() = 0;
  // The page's start ("lan"; a running service is left alone) and the user's stop.
  virtual backend::DesktopStatus StartBackend() = 0;
  virtual backend::DesktopStatus StopBackend() = 0;
};

// Told when the user changed the service from the page (a stop), so that
// the other faces show it at once.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
  virtual void ServiceChanged() = 0;
};

}  // namespace larkspindle::localservice
