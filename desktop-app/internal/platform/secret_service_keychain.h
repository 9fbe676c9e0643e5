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
//
// Every failure carries the Secret Service's own reason (DescribeKeyringError).
class SecretServiceKeychain final : public Keychain {
 public:
  ReadResult Read(const std::string& service, const std::string& account) override;
  KeychainOutcome Write(const std::string& service, const std::string& account, const std::string& value) override;
  KeychainOutcome Delete(const std::string& service, const std::string& account) override;
  DefaultKeyring DefaultKeyringState() override;
  // The keyring's own unlock prompt, for the collection that holds the item,
  // else for the default collection; waits for the user's answer.
  KeychainOutcome Unlock(const std::string& service, const std::string& account) override;
};

// A failure of the Secret Service (a GError's domain, code and message) in
// the words the user reads: what went wrong, in Chinese, then the service's
// own message in brackets.
std::string DescribeKeyringError(unsigned domain, int code, const std::string& message);

}  // namespace larkspindle::platform
