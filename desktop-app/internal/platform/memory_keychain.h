#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop-app/internal/platform/keychain.h"

namespace larkspindle::platform {

// A Keychain in memory for tests: items by (service, account), and statuses
// that the next operations answer with instead of touching the items.
class MemoryKeychain final : public Keychain {
 public:
  ReadResult Read(const std::string& service, const std::string& account) override;
  KeychainOutcome Write(const std::string& service, const std::string& account, const std::string& value) override;
  KeychainOutcome Delete(const std::string& service, const std::string& account) override;
  DefaultKeyring DefaultKeyringState() override;
  // Unlocks (unless FailUnlocks says otherwise); counted in Unlocks().
  KeychainOutcome Unlock(const std::string& service, const std::string& account) override;

  // A locked keyring: reads and deletes answer kKeychainInteractionNotAllowed
  // until Unlock; DefaultKeyringState says kLocked.
  void Lock();
  // No default keyring yet (DefaultKeyringState says kMissing) until a write
  // creates one, as the keyring's own prompt would.
  void RemoveDefaultKeyring();
  // Every later Unlock answers outcome (status 0 clears).
  void FailUnlocks(KeychainOutcome outcome);
  int Unlocks() const;

  // While held, every operation waits, as one does on a keyring that asks
  // the user for its password; Release lets them go on.
  void Hold();
  void Release();
  // How many operations wait for Release now.
  int Waiting() const;

  // Every later operation of that kind answers status (nothing for 0 clears).
  void FailReads(int status);
  void FailWrites(int status);
  void FailDeletes(int status);

  // The stored value, if any; an empty value is kept as one (reads then
  // answer kKeychainDecode, as a real store does).
  std::optional<std::string> Item(const std::string& service, const std::string& account) const;
  void Put(const std::string& service, const std::string& account, std::string value);
  size_t ItemCount() const;
  // How many calls reached the store, of any kind.
  int Calls() const;

 private:
  // Waits while held; with mu_ held.
  void PassLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  int waiting_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  int read_status_ = 0;
  int write_status_ = 0;
  int delete_status_ = 0;
  int calls_ = 0;
  bool locked_ = false;
  bool missing_ = false;
  KeychainOutcome unlock_outcome_;
  int unlocks_ = 0;
};

}  // namespace larkspindle::platform
