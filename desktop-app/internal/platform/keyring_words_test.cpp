// What the user reads when the keyring fails: the keyring's own words and
// reason, never a status number or a macOS word.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "desktop-app/internal/platform/keychain.h"
#include "desktop-app/internal/platform/secret_service_keychain.h"

namespace larkspindle::platform {
namespace {

TEST(KeyringWords, EachSecretServiceFailureIsSaidWithItsReason) {
  struct Case {
    GQuark domain;
    int code;
    std::string message;
    std::string want;
  } cases[] = {
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot get secret of a locked object", "密钥环已锁定，需要先解锁（Cannot get secret of a locked object）"},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "No such item", "密钥环中没有这一项（No such item）"},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, "bad reply", "密钥环服务的应答无法识别（bad reply）"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "The prompt was dismissed", "密钥环窗口被取消（The prompt was dismissed）"},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory",
       "无法连接会话总线（Could not connect: No such file or directory）"},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached", "密钥环服务没有应答（Timeout was reached）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
       "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not provided",
       "会话中没有可用的密钥环服务（Secret Service）（The name org.freedesktop.secrets was not provided）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED, "Process exited with status 1",
       "会话中没有可用的密钥环服务（Secret Service）（Process exited with status 1）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Rejected", "密钥环拒绝了访问（Rejected）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "Did not receive a reply", "密钥环服务没有应答（Did not receive a reply）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED, "closed", "无法连接会话总线（closed）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "something", "密钥环出错（something）"},
      {G_KEY_FILE_ERROR, 0, "", "密钥环出错"},
  };
  for (const Case& c : cases) {
    const std::string got = DescribeKeyringError(c.domain, c.code, c.message);
    EXPECT_EQ(got, c.want) << c.message;
    // No sentence may name the Keychain, even though the status table borrows its codes.
    EXPECT_EQ(got.find("Keychain"), std::string::npos);
  }
}

// Statuses that came without a reason from the layer: each named code gets its own sentence, while
// kKeychainInternal and an unknown -1 share the generic one.
TEST(KeyringWords, AStatusWithoutAReasonIsSaidInWords) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {kKeychainItemNotFound, "密钥环中没有这一项"},
      {kKeychainInteractionNotAllowed, "密钥环已锁定，需要先解锁"},
      {kKeychainAuthFailed, "密钥环拒绝了访问"},
      {kKeychainNotAvailable, "会话中没有可用的密钥环服务（Secret Service）"},
      {kKeychainDecode, "密钥环中的这一项是空的，无法读取"},
      {kKeychainAllocate, "内存不足"},
      {kKeychainNoKeyring, "系统密钥环尚未创建"},
      {kKeychainInternal, "密钥环出错"},
      {-1, "密钥环出错"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeKeychainStatus(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace larkspindle::platform
