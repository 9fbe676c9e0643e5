/*
 * Defines the package's sentinel errors, one shared object each, so callers can match them by
 * identity with base::Is; their messages are the text the user sees.
 */
#include "desktop-app/internal/widgetauth/errors.h"

namespace larkspindle::widgetauth {

const base::Error ErrNotFound = base::Error::New("未找到悬浮球凭据");
const base::Error ErrUnsupported = base::Error::New("当前平台不支持悬浮球凭据存储");
const base::Error ErrInvalidToken = base::Error::New("悬浮球凭据无效");
const base::Error ErrKeychainUnauthorized =
    base::Error::New("密钥环（Secret Service）拒绝了访问悬浮球凭据，请解锁密钥环后点击“重新授权”");
const base::Error ErrKeyringNotSetUp = base::Error::New(
    "系统密钥环（Secret Service）尚未创建：点击“重新授权”后，系统会请你为新的密钥环设置密码，悬浮球凭据将保存在其中");

}  // namespace larkspindle::widgetauth
