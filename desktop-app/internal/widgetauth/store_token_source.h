#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/widgetauth/secret_store.h"

namespace larkspindle::widgetauth {

// The credential the widget helper is given, read from the store each time.
class StoreTokenSource {
 public:
  explicit StoreTokenSource(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  // ErrUnsupported without a store; the store's read error unchanged;
  // ErrInvalidToken for a stored text that is no valid credential.
  base::Result<std::string> Token() const;

 private:
  std::shared_ptr<SecretStore> store_;
};

}  // namespace larkspindle::widgetauth
