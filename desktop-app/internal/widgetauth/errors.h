#pragma once

#include "internal/base/error.h"

namespace larkspindle::widgetauth {

// Recognised by identity, also inside a wrapping error (base::Is).
extern const base::Error ErrNotFound;               // "未找到悬浮球凭据"
extern const base::Error ErrUnsupported;            // "当前平台不支持悬浮球凭据存储"
extern const base::Error ErrInvalidToken;           // "悬浮球凭据无效"
extern const base::Error ErrKeychainUnauthorized;   // "Keychain 未授权当前安装访问悬浮球凭据，请重新授权"

}  // namespace larkspindle::widgetauth
