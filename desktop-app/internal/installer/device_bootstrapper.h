#pragma once

#include <string>

#include "desktop-app/internal/installer/records.h"
#include "internal/base/context.h"

namespace larkspindle::installer {

// The installer as a watch bootstrap drives it: the device choice, the
// installer's status, the deep link opened on the chosen device.
class DeviceBootstrapper {
 public:
  virtual ~DeviceBootstrapper() = default;
  virtual void SelectDevice(const std::string& serial) = 0;
  virtual Status GetStatus(const base::ContextPtr& ctx) = 0;
  virtual Status StartBootstrap(const base::ContextPtr& ctx, const std::string& uri) = 0;
};

}  // namespace larkspindle::installer
