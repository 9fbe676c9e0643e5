#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::widgetauth {

// The widget credential: 32 random bytes in unpadded URL-safe base64 (43
// characters). A random-source failure: "生成悬浮球凭据失败: <cause>".
base::Result<std::string> GenerateToken();

// Empty for a credential in exactly its canonical form (no trimming: a blank,
// a line break, "=", "+" or "/", another length or spare bits set in the last
// character all fail); ErrInvalidToken otherwise.
base::Error ValidateToken(std::string_view token);

}  // namespace larkspindle::widgetauth
