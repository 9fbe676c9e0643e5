#pragma once

#include <memory>
#include <string>

#include "desktop-app/internal/platform/keychain.h"
#include "desktop-app/internal/widgetauth/secret_store.h"

namespace larkspindle::widgetauth {

inline constexpr const char* kKeychainService = "app.larkspindle.widget";
inline constexpr const char* kKeychainAccount = "widget-token";

// The credential as one item of the system keyring, its statuses mapped to
// the package's errors, each naming the keyring and giving its reason.
class SystemStore final : public SecretStore {
 public:
  SystemStore(std::shared_ptr<platform::Keychain> keychain, std::string service = kKeychainService,
              std::string account = kKeychainAccount);

  base::Error Delete() override;
  base::Result<std::string> Read() override;
  base::Error Write(const std::string& token) override;
  base::Error Unlock() override;
  bool NeedsNewKeyring() override;

 private:
  const std::shared_ptr<platform::Keychain> keychain_;
  const std::string service_;
  const std::string account_;
};

// The store of the program: the session's Secret Service.
std::shared_ptr<SecretStore> NewSystemStore();

}  // namespace larkspindle::widgetauth
