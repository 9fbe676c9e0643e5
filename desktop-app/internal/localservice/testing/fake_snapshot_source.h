#pragma once

#include <memory>
#include <string>
#include <utility>

#include "desktop-app/internal/localservice/snapshot.h"
#include "desktop-app/internal/tunnel/manager.h"

namespace larkspindle::testing {

// A picture with the product version given and the managed tunnel's status
// as it is at each call.
class TunnelSnapshotSource final : public localservice::SnapshotSource {
 public:
  TunnelSnapshotSource(std::string product_version, std::shared_ptr<tunnel::Manager> tunnel)
      : product_version_(std::move(product_version)), tunnel_(std::move(tunnel)) {}

  localservice::Snapshot GetSnapshot() override {
    localservice::Snapshot s;
    s.product_version = product_version_;
    s.tunnel = tunnel_->Status();
    return s;
  }

 private:
  const std::string product_version_;
  const std::shared_ptr<tunnel::Manager> tunnel_;
};

}  // namespace larkspindle::testing
