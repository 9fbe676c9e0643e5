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

}  // namespace

SystemStore::SystemStore(std::shared_ptr<platform::Keychain> keychain, std::string service, std::string account)
    : keychain_(std::move(keychain)), service_(std::move(service)), account_(std::move(account)) {}

base::Result<std::string> SystemStore::Read() {
  platform::Keychain::ReadResult read = keychain_->Read(service_, account_);
  if (read.status == platform::kKeychainSuccess) {
    if (read.value.empty()) return ErrInvalidToken;
    return std::move(read.value);
  }
  if (read.status == platform::kKeychainItemNotFound) return ErrNotFound;
  if (Unauthorized(read.status)) return ErrKeychainUnauthorized;
  return base::Error::New("读取 Keychain 悬浮球凭据失败: " + std::to_string(read.status));
}

base::Error SystemStore::Write(const std::string& token) {
  if (base::Error err = ValidateToken(token)) return err;
  const int status = keychain_->Write(service_, account_, token);
  if (status != platform::kKeychainSuccess) {
    return base::Error::New("写入 Keychain 悬浮球凭据失败: " + std::to_string(status));
  }
  return {};
}

base::Error SystemStore::Delete() {
  const int status = keychain_->Delete(service_, account_);
  if (status == platform::kKeychainSuccess || status == platform::kKeychainItemNotFound) return {};
  if (Unauthorized(status)) return ErrKeychainUnauthorized;
  return base::Error::New("删除 Keychain 悬浮球凭据失败: " + std::to_string(status));
}

std::shared_ptr<SecretStore> NewSystemStore() {
  return std::make_shared<SystemStore>(std::make_shared<platform::SecretServiceKeychain>());
}

}  // namespace larkspindle::widgetauth
