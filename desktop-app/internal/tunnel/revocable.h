#pragma once

#include "internal/base/error.h"

namespace larkspindle::tunnel {

// A managed tunnel that "撤销托管隧道" reaches: it stops and loses its
// binding, secrets and installation identity.
class Revocable {
 public:
  virtual ~Revocable() = default;
  virtual base::Error Revoke() = 0;
};

}  // namespace larkspindle::tunnel
