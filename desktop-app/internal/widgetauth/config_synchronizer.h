#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/widgetauth/secret_store.h"

namespace larkspindle::widgetauth {

// Keeps the stored credential and its hash in the local service's
// configuration ("widgetTokenHash") in step. Ensure, Reset and Rotate of every
// synchroniser in the process are serialised by one lock; each returns
// ErrUnsupported at once when there is no store.
class ConfigSynchronizer {
 public:
  // Who asks for the credential: the program at its start, on its own, or
  // the user on the page (who was told there that the keyring may ask).
  enum class Asker { kProgram, kUser };

  // Creates the credential when the store has none, then writes its hash.
  // An invalid stored credential is reported, not replaced. A locked store
  // is asked to unlock first (its own prompt). Asked by the program, a store
  // that would need a new keyring is not written: ErrKeyringNotSetUp.
  base::Error Ensure(const std::shared_ptr<SecretStore>& store, const std::string& config_path,
                     Asker asker = Asker::kUser) const;
  // Replaces the credential by a new one and writes its hash (a locked
  // store is asked to unlock first). When the hash cannot be written, the
  // new credential is removed again.
  base::Error Reset(const std::shared_ptr<SecretStore>& store, const std::string& config_path) const;
  // Like Reset, but a failed hash write restores the previous credential.
  base::Error Rotate(const std::shared_ptr<SecretStore>& store, const std::string& config_path) const;
};

namespace internal {

// Writes the credential's hash into the configuration at config_path (resolved
// like config::Load; created with the defaults when missing), only when it
// differs, under the configuration file's process-wide lock.
base::Error SyncTokenHash(const std::string& config_path, const std::string& token);

}  // namespace internal

}  // namespace larkspindle::widgetauth
