#pragma once

#include <string>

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

// One generic password per (service, account) in the user's default
// collection. Read and Delete never ask the user for anything: a locked item
// fails at once. Write may ask to unlock the collection.
class Keychain {
 public:
  struct ReadResult {
    int status = kKeychainSuccess;
    // The item's value when status is 0; never empty then.
    std::string value;
  };

  virtual ~Keychain() = default;
  virtual ReadResult Read(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its value in place (one item, never two).
  virtual int Write(const std::string& service, const std::string& account, const std::string& value) = 0;
  // A missing item answers kKeychainItemNotFound.
  virtual int Delete(const std::string& service, const std::string& account) = 0;
};

}  // namespace larkspindle::platform
