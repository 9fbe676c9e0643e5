#pragma once

#include <string>
#include <utility>

namespace larkspindle::platform {

// Status codes the Keychain would answer with; the Secret Service layer maps
// its outcomes onto them so that the credential store reads one table.
inline constexpr int kKeychainSuccess = 0;
inline constexpr int kKeychainItemNotFound = -25300;        // errSecItemNotFound
inline constexpr int kKeychainInteractionNotAllowed = -25308;  // errSecInteractionNotAllowed
inline constexpr int kKeychainAuthFailed = -25293;          // errSecAuthFailed
inline constexpr int kKeychainNotAvailable = -25291;        // errSecNotAvailable
inline constexpr int kKeychainDecode = -26275;              // errSecDecode
inline constexpr int kKeychainAllocate = -108;              // errSecAllocate
inline constexpr int kKeychainInternal = -2070;             // errSecInternalComponent
// No default keyring exists yet: writing would have to create one, which
// asks the user for a new keyring password.
inline constexpr int kKeychainNoKeyring = -25294;           // errSecNoSuchKeychain

// Why a keychain status came about, in the words the user reads (Chinese,
// naming the keyring, "密钥环"); used when the layer gave no reason of its own.
std::string DescribeKeychainStatus(int status);

// What an operation answered: the status, and for a failure the keyring's
// own reason (a sentence for the user, the Secret Service's message
// included; empty when the layer has none, see DescribeKeychainStatus).
struct KeychainOutcome {
  int status = kKeychainSuccess;
  std::string reason;

  KeychainOutcome(int s = kKeychainSuccess, std::string r = "") : status(s), reason(std::move(r)) {}
  operator int() const { return status; }
};

// The user's default keyring.
enum class DefaultKeyring { kMissing, kLocked, kUnlocked };
// One generic password per (service, account) in the user's default
// collection. Read and Delete never ask the user for anything: a locked item
// fails at once. Write may ask to unlock the collection.
class Keychain {
 public:
  struct ReadResult {
    int status = kKeychainSuccess;
    // The item's value when status is 0; never empty then.
    std::string value;
    // Why it failed, as KeychainOutcome::reason.
    std::string reason;
  };

  virtual ~Keychain() = default;
  virtual ReadResult Read(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its value in place (one item, never two).
  virtual KeychainOutcome Write(const std::string& service, const std::string& account, const std::string& value) = 0;
  // A missing item answers kKeychainItemNotFound.
  virtual KeychainOutcome Delete(const std::string& service, const std::string& account) = 0;
  // Whether the default keyring exists and is unlocked, asking nobody.
  virtual DefaultKeyring DefaultKeyringState() { return DefaultKeyring::kUnlocked; }
  // Asks the user to unlock the keyring that holds (service, account), or
  // the default one: the keyring's own prompt. Success when nothing is locked.
  virtual KeychainOutcome Unlock(const std::string& service, const std::string& account) {
    (void)service, (void)account;
    return {};
  }
};

}  // namespace larkspindle::platform
