/*
 * Maps keychain status codes to the Chinese sentences the user reads. Any status not named here,
 * kKeychainInternal included, falls back to the generic keyring error.
 */
#include "desktop-app/internal/platform/keychain.h"

namespace larkspindle::platform {

std::string DescribeKeychainStatus(int status) {
  switch (status) {
    case kKeychainItemNotFound:
      return "密钥环中没有这一项";
    case kKeychainInteractionNotAllowed:
      return "密钥环已锁定，需要先解锁";
    case kKeychainAuthFailed:
      return "密钥环拒绝了访问";
    case kKeychainNotAvailable:
      return "会话中没有可用的密钥环服务（Secret Service）";
    case kKeychainDecode:
      return "密钥环中的这一项是空的，无法读取";
    case kKeychainAllocate:
      return "内存不足";
    case kKeychainNoKeyring:
      return "系统密钥环尚未创建";
    default:
      break;
  }
  return "密钥环出错";
}

}  // namespace larkspindle::platform
