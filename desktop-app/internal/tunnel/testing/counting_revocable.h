#pragma once

#include <atomic>

#include "desktop-app/internal/tunnel/revocable.h"

namespace larkspindle::testing {

// A tunnel that only counts how often it was revoked.
class CountingRevocable final : public tunnel::Revocable {
 public:
  base::Error Revoke() override {
    ++revokes;
    return base::Error();
  }

  std::atomic<int> revokes{0};
};

}  // namespace larkspindle::testing
