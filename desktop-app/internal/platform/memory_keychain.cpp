/*
 * Keeps keychain items in a map keyed by (service, account), all under one mutex. Read, Write,
 * Delete and Unlock first pass PassLocked, which blocks them while Hold is in force. They then
 * answer any status set through the Fail* setters before they look at the items. Lock and
 * RemoveDefaultKeyring only set the flags that Read, Delete, Unlock and DefaultKeyringState
 * consult, and Item, Put and ItemCount reach the items without counting a call.
 */
#include "desktop-app/internal/platform/memory_keychain.h"

namespace larkspindle::platform {

Keychain::ReadResult MemoryKeychain::Read(const std::string& service, const std::string& account) {
  std::unique_lock lock(mu_);
  // Counted before PassLocked, so a call still blocked by Hold already shows in Calls().
  ++calls_;
  PassLocked(lock);
  // An injected read status wins over the locked and item checks; any nonzero value fails the
  // read.
  if (read_status_ != 0) return {read_status_, "", ""};
  if (locked_) return {kKeychainInteractionNotAllowed, "", ""};
  auto it = items_.find({service, account});
  if (it == items_.end()) return {kKeychainItemNotFound, "", ""};
  if (it->second.empty()) return {kKeychainDecode, "", ""};
  return {kKeychainSuccess, it->second, ""};
}

KeychainOutcome MemoryKeychain::Write(const std::string& service, const std::string& account,
                                      const std::string& value) {
  std::unique_lock lock(mu_);
  ++calls_;
  PassLocked(lock);
  if (write_status_ != 0) return write_status_;
  // Write does not consult locked_ and clears missing_, so a successful write brings the default
  // keyring back.
  missing_ = false;
  items_[{service, account}] = value;
  return kKeychainSuccess;
}

KeychainOutcome MemoryKeychain::Delete(const std::string& service, const std::string& account) {
  std::unique_lock lock(mu_);
  ++calls_;
  PassLocked(lock);
  if (delete_status_ != 0) return delete_status_;
  if (locked_) return kKeychainInteractionNotAllowed;
  // erase returns 0 or 1 for a map key, so an absent pair answers kKeychainItemNotFound.
  return items_.erase({service, account}) > 0 ? kKeychainSuccess : kKeychainItemNotFound;
}

DefaultKeyring MemoryKeychain::DefaultKeyringState() {
  std::lock_guard lock(mu_);
  if (missing_) return DefaultKeyring::kMissing;
  return locked_ ? DefaultKeyring::kLocked : DefaultKeyring::kUnlocked;
}

KeychainOutcome MemoryKeychain::Unlock(const std::string&, const std::string&) {
  std::unique_lock lock(mu_);
  ++unlocks_;
  // The unlock is what asks for the password.
  PassLocked(lock);
  // Any status other than kKeychainSuccess is returned whole and leaves the keyring locked.
  if (unlock_outcome_.status != kKeychainSuccess) return unlock_outcome_;
  locked_ = false;
  return {};
}

void MemoryKeychain::Lock() {
  std::lock_guard lock(mu_);
  locked_ = true;
}

void MemoryKeychain::RemoveDefaultKeyring() {
  std::lock_guard lock(mu_);
  missing_ = true;
}

void MemoryKeychain::FailUnlocks(KeychainOutcome outcome) {
  std::lock_guard lock(mu_);
  unlock_outcome_ = std::move(outcome);
}

int MemoryKeychain::Unlocks() const {
  std::lock_guard lock(mu_);
  return unlocks_;
}

void MemoryKeychain::PassLocked(std::unique_lock<std::mutex>& lock) {
  ++waiting_;
  // wait gives up mu_ while blocked and retakes it before returning, so waiting_ stays consistent
  // for Waiting(); the predicate also covers spurious wakeups.
  released_.wait(lock, [this] { return !held_; });
  --waiting_;
}

void MemoryKeychain::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void MemoryKeychain::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // held_ changes under mu_, and every woken waiter re-checks it before going on.
  released_.notify_all();
}

int MemoryKeychain::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void MemoryKeychain::FailReads(int status) {
  std::lock_guard lock(mu_);
  read_status_ = status;
}

void MemoryKeychain::FailWrites(int status) {
  std::lock_guard lock(mu_);
  write_status_ = status;
}

void MemoryKeychain::FailDeletes(int status) {
  std::lock_guard lock(mu_);
  delete_status_ = status;
}

std::optional<std::string> MemoryKeychain::Item(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::Put(const std::string& service, const std::string& account, std::string value) {
  std::lock_guard lock(mu_);
  items_[{service, account}] = std::move(value);
}

size_t MemoryKeychain::ItemCount() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

int MemoryKeychain::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace larkspindle::platform
