#pragma once

#include <string>

#include "internal/base/error.h"

namespace larkspindle::widgetauth {

// Where the widget credential is kept.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // A missing item counts as deleted.
  virtual base::Error Delete() = 0;
  virtual base::Result<std::string> Read() = 0;
  // An invalid credential is refused before the store is touched.
  virtual base::Error Write(const std::string& token) = 0;
  // Asks the user to unlock the store (its own prompt); success when
  // nothing is locked.
  virtual base::Error Unlock() { return {}; }
  // Whether a write needs a new keyring, which asks the user for its password.
  virtual bool NeedsNewKeyring() { return false; }
};

}  // namespace larkspindle::widgetauth
