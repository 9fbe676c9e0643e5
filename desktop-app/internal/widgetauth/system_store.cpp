/*
 * Keeps the credential as one keychain item, addressed by a service and an account, and maps each
 * keychain status to one of the package's errors. Read and Delete send lock and access-denial
 * statuses to Refused. A missing item becomes ErrNotFound for Read and success for Delete. Any
 * other failure goes to Failed, which names the action and the keychain's reason. Write and Unlock
 * map every failure to a plain message with the reason, so they never yield
 * ErrKeychainUnauthorized.
 */
#include "desktop-app/internal/widgetauth/system_store.h"

#include <utility>

#include "desktop-app/internal/platform/secret_service_keychain.h"
#include "desktop-app/internal/widgetauth/errors.h"
#include "desktop-app/internal/widgetauth/token.h"

namespace larkspindle::widgetauth {

namespace {

bool Unauthorized(int status) {
  return status == platform::kKeychainInteractionNotAllowed || status == platform::kKeychainAuthFailed;
}

// Prefers the keychain's own reason text; only when it gave none does the status get turned into
// words by DescribeKeychainStatus.
std::string Reason(int status, const std::string& reason) {
  return reason.empty() ? platform::DescribeKeychainStatus(status) : reason;
}

// ErrKeychainUnauthorized, with the keyring's reason when it gave one.
base::Error Refused(const std::string& reason) {
  if (reason.empty()) return ErrKeychainUnauthorized;
  // Wrap keeps the result matchable as ErrKeychainUnauthorized through base::Is while appending
  // the keyring's reason after the sentinel's message.
  return base::Error::Wrap(ErrKeychainUnauthorized.message() + ": " + reason, ErrKeychainUnauthorized);
}

base::Error Failed(const char* what, int status, const std::string& reason) {
  return base::Error::New(std::string(what) + "密钥环（Secret Service）中的悬浮球凭据失败: " + Reason(status, reason));
}

}  // namespace

SystemStore::SystemStore(std::shared_ptr<platform::Keychain> keychain, std::string service, std::string account)
    : keychain_(std::move(keychain)), service_(std::move(service)), account_(std::move(account)) {}

base::Result<std::string> SystemStore::Read() {
  platform::Keychain::ReadResult read = keychain_->Read(service_, account_);
  if (read.status == platform::kKeychainSuccess) {
    // A success with no data can't be a credential; other malformed values pass here and are
    // caught by StoreTokenSource.
    if (read.value.empty()) return ErrInvalidToken;
    return std::move(read.value);
  }
  if (read.status == platform::kKeychainItemNotFound) return ErrNotFound;
  if (Unauthorized(read.status)) return Refused(read.reason);
  return Failed("读取", read.status, read.reason);
}

base::Error SystemStore::Write(const std::string& token) {
  if (base::Error err = ValidateToken(token)) return err;
  const platform::KeychainOutcome written = keychain_->Write(service_, account_, token);
  // Unlike Read and Delete, a locked or refusing keychain is not mapped to ErrKeychainUnauthorized
  // here; it reads as a write failure with its reason.
  if (written.status != platform::kKeychainSuccess) return Failed("写入", written.status, written.reason);
  return {};
}

base::Error SystemStore::Delete() {
  const platform::KeychainOutcome deleted = keychain_->Delete(service_, account_);
  // A missing item counts as deleted, so Delete can be repeated after the item is already gone.
  if (deleted.status == platform::kKeychainSuccess || deleted.status == platform::kKeychainItemNotFound) return {};
  if (Unauthorized(deleted.status)) return Refused(deleted.reason);
  return Failed("删除", deleted.status, deleted.reason);
}

base::Error SystemStore::Unlock() {
  const platform::KeychainOutcome unlocked = keychain_->Unlock(service_, account_);
  if (unlocked.status == platform::kKeychainSuccess) return {};
  return base::Error::New("解锁密钥环（Secret Service）失败: " + Reason(unlocked.status, unlocked.reason));
}

// True means a Write would have to create the default keyring, which prompts the user for a new
// password.
bool SystemStore::NeedsNewKeyring() { return keychain_->DefaultKeyringState() == platform::DefaultKeyring::kMissing; }

std::shared_ptr<SecretStore> NewSystemStore() {
  return std::make_shared<SystemStore>(std::make_shared<platform::SecretServiceKeychain>());
}

}  // namespace larkspindle::widgetauth
