#pragma once

#include <string>

#include "desktop-app/internal/platform/keychain.h"

namespace larkspindle::platform {

// The Keychain over the Secret Service of the session bus (libsecret). The
// item carries exactly the attributes "service" and "account" and lives in
// the default collection. Lookups search without unlocking, so a locked
// collection answers kKeychainInteractionNotAllowed instead of a prompt; no
// reachable Secret Service answers kKeychainNotAvailable; an empty value
// kKeychainDecode. There is no other place the value is ever kept.
class SecretServiceKeychain final : public Keychain {
 public:
  ReadResult Read(const std::string& service, const std::string& account) override;
  int Write(const std::string& service, const std::string& account, const std::string& value) override;
  int Delete(const std::string& service, const std::string& account) override;
};

}  // namespace larkspindle::platform
