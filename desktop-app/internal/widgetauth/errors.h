#pragma once

#include "internal/base/error.h"

namespace larkspindle::widgetauth {

// Recognised by identity, also inside a wrapping error (base::Is).
extern const base::Error ErrNotFound;               // "未找到悬浮球凭据"
extern const base::Error ErrUnsupported;            // "当前平台不支持悬浮球凭据存储"
extern const base::Error ErrInvalidToken;           // "悬浮球凭据无效"
extern const base::Error ErrKeychainUnauthorized;   // "密钥环（Secret Service）拒绝了访问悬浮球凭据，…"
// No keyring to keep the credential in yet, and none is made without the
// user asking for it (making one asks for a new keyring password).
extern const base::Error ErrKeyringNotSetUp;

}  // namespace larkspindle::widgetauth
