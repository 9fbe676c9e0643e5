#include "desktop-app/internal/widgetauth/errors.h"

namespace larkspindle::widgetauth {

const base::Error ErrNotFound = base::Error::New("未找到悬浮球凭据");
const base::Error ErrUnsupported = base::Error::New("当前平台不支持悬浮球凭据存储");
const base::Error ErrInvalidToken = base::Error::New("悬浮球凭据无效");
const base::Error ErrKeychainUnauthorized = base::Error::New("Keychain 未授权当前安装访问悬浮球凭据，请重新授权");

}  // namespace larkspindle::widgetauth
