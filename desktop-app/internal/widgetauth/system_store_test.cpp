/*
 * Tests how SystemStore maps keychain statuses to package errors and messages, and how
 * StoreTokenSource validates what it reads. Most tests use an in-memory keychain whose reads,
 * writes and deletes can be made to fail with a chosen status, and whose calls can be counted.
 * Each case builds a fresh Fixture, so seeded items and injected failures never carry over. The
 * last test points the real Secret Service keychain at a bus address with nothing behind it, to
 * check the unreachable-service message.
 */
#include "desktop-app/internal/widgetauth/system_store.h"

#include <gtest/gtest.h>

#include "desktop-app/internal/platform/memory_keychain.h"
#include "desktop-app/internal/platform/secret_service_keychain.h"
#include "desktop-app/internal/widgetauth/errors.h"
#include "desktop-app/internal/widgetauth/store_token_source.h"
#include "desktop-app/internal/widgetauth/token.h"
#include "testing/temp_dir.h"

namespace larkspindle::widgetauth {
namespace {

// Valid by construction: it has 43 characters, and the last one, 'Q', has sextet 16, whose low two
// bits are zero.
const std::string kValid = std::string(42, 'A') + "Q";

struct Fixture {
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  // The store shares this keychain, so tests can seed items and inject failures behind the store's
  // back.
  SystemStore store{keychain};
};

// The empty-value case expects a read-failure message, not ErrInvalidToken, so the memory keychain
// must report an empty item with a failing status; only a success with no data (next test) maps to
// ErrInvalidToken.
TEST(SystemStore, ReadMapsTheKeychainStatus) {
  struct Case {
    const char* name;
    int status;          // 0: answer from the item
    const char* stored;  // nullptr: no item
    std::string want_value;
    base::Error want_is;
    std::string want_message;
  } cases[] = {
      {"value", 0, "anything stored", "anything stored", {}, ""},
      {"no item", 0, nullptr, "", ErrNotFound, "未找到悬浮球凭据"},
      {"empty value", 0, "", "", {}, "读取密钥环（Secret Service）中的悬浮球凭据失败: 密钥环中的这一项是空的，无法读取"},
      {"not allowed", -25308, nullptr, "", ErrKeychainUnauthorized, "密钥环（Secret Service）拒绝了访问悬浮球凭据，请解锁密钥环后点击“重新授权”"},
      {"auth failed", -25293, nullptr, "", ErrKeychainUnauthorized, "密钥环（Secret Service）拒绝了访问悬浮球凭据，请解锁密钥环后点击“重新授权”"},
      {"not available", -25291, nullptr, "", {}, "读取密钥环（Secret Service）中的悬浮球凭据失败: 会话中没有可用的密钥环服务（Secret Service）"},
      {"other", -1, nullptr, "", {}, "读取密钥环（Secret Service）中的悬浮球凭据失败: 密钥环出错"},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.stored) f.keychain->Put(kKeychainService, kKeychainAccount, c.stored);
    if (c.status) f.keychain->FailReads(c.status);
    auto read = f.store.Read();
    EXPECT_EQ(read.value, c.want_value) << c.name;
    EXPECT_EQ(read.err.message(), c.want_message) << c.name;
    // An empty want_is marks a plain failure that wraps no sentinel, so only its message is
    // checked.
    if (c.want_is) {
      EXPECT_TRUE(base::Is(read.err, c.want_is)) << c.name;
    }
  }
}

// A keychain layer that answers success without any data.
class EmptySuccessKeychain final : public platform::Keychain {
 public:
  ReadResult Read(const std::string&, const std::string&) override { return {platform::kKeychainSuccess, "", ""}; }
  platform::KeychainOutcome Write(const std::string&, const std::string&, const std::string&) override { return 0; }
  platform::KeychainOutcome Delete(const std::string&, const std::string&) override { return 0; }
};

// Compared with == because Read returns the sentinel itself, unwrapped.
TEST(SystemStore, SuccessWithoutDataIsAnInvalidCredential) {
  SystemStore store(std::make_shared<EmptySuccessKeychain>());
  EXPECT_TRUE(store.Read().err == ErrInvalidToken);
}

// One status drives both calls, and they differ: Write reports every failure as a write failure,
// while Delete maps the lock and access-denial cases to ErrKeychainUnauthorized and treats the
// not-found case as success.
TEST(SystemStore, WriteAndDeleteMapTheKeychainStatus) {
  struct Case {
    const char* name;
    int status;
    std::string want_write;
    std::string want_delete;
  } cases[] = {
      {"success", 0, "", ""},
      {"not allowed", -25308, "写入密钥环（Secret Service）中的悬浮球凭据失败: 密钥环已锁定，需要先解锁", "密钥环（Secret Service）拒绝了访问悬浮球凭据，请解锁密钥环后点击“重新授权”"},
      {"auth failed", -25293, "写入密钥环（Secret Service）中的悬浮球凭据失败: 密钥环拒绝了访问", "密钥环（Secret Service）拒绝了访问悬浮球凭据，请解锁密钥环后点击“重新授权”"},
      {"not found", -25300, "写入密钥环（Secret Service）中的悬浮球凭据失败: 密钥环中没有这一项", ""},
      {"other", -1, "写入密钥环（Secret Service）中的悬浮球凭据失败: 密钥环出错", "删除密钥环（Secret Service）中的悬浮球凭据失败: 密钥环出错"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.keychain->FailWrites(c.status);
    f.keychain->FailDeletes(c.status);
    EXPECT_EQ(f.store.Write(kValid).message(), c.want_write) << c.name;
    EXPECT_EQ(f.store.Delete().message(), c.want_delete) << c.name;
  }
}

TEST(SystemStore, WritesInPlaceAndRefusesAnInvalidCredentialUntouched) {
  Fixture f;
  ASSERT_FALSE(f.store.Write(kValid));
  const std::string next = GenerateToken().value;
  ASSERT_FALSE(f.store.Write(next));
  EXPECT_EQ(f.keychain->ItemCount(), 1u);
  EXPECT_EQ(f.keychain->Item(kKeychainService, kKeychainAccount), next);

  // Snapshot taken after the valid writes; ValidateToken runs before the keychain, so the bad
  // writes below must leave the count unchanged.
  const int calls = f.keychain->Calls();
  // Appending a line break or "=" gives 44 characters and adds a character outside the alphabet;
  // "short" has the wrong length.
  for (const std::string& bad : {kValid + "\n", kValid + "=", std::string("short")}) {
    EXPECT_TRUE(f.store.Write(bad) == ErrInvalidToken) << bad;
  }
  EXPECT_EQ(f.keychain->Calls(), calls) << "an invalid credential must never reach the keychain";
  // The first call removes the written item; the second meets the not-found status and still
  // succeeds.
  EXPECT_FALSE(f.store.Delete());
  EXPECT_FALSE(f.store.Delete()) << "a missing item counts as deleted";
}

TEST(StoreTokenSource, ValidatesWhatTheStoreHolds) {
  // With no store, Token touches nothing and returns the bare sentinel.
  EXPECT_TRUE(StoreTokenSource(nullptr).Token().err == ErrUnsupported);
  EXPECT_EQ(StoreTokenSource(nullptr).Token().err.message(), "当前平台不支持悬浮球凭据存储");

  Fixture f;
  auto store = std::make_shared<SystemStore>(f.keychain);
  StoreTokenSource source(store);
  // Nothing has been seeded yet, so the store's ErrNotFound passes through Token unchanged.
  EXPECT_TRUE(base::Is(source.Token().err, ErrNotFound));
  // The keychain holds each text as given, but ValidateToken rejects it: kValid.substr(1) has 42
  // characters and kValid + "A" has 44.
  for (const std::string& bad : {kValid + "\n", kValid + "=", kValid.substr(1), kValid + "A"}) {
    f.keychain->Put(kKeychainService, kKeychainAccount, bad);
    EXPECT_TRUE(source.Token().err == ErrInvalidToken) << bad;
  }
  f.keychain->Put(kKeychainService, kKeychainAccount, kValid);
  EXPECT_EQ(source.Token().value, kValid);
}

// The program's store with a session bus address that leads nowhere: the
// Secret Service cannot be reached, which is the "not available" status.
TEST(SystemStoreOverSecretService, NoBusIsNotAvailable) {
  testing::TempDir dir;
  // A path in a fresh temporary directory, so nothing listens on it; DISPLAY is removed as well,
  // leaving no display for a prompt.
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Join("no-bus"));
  testing::ScopedEnv display = testing::ScopedEnv::Unset("DISPLAY");
  auto store = NewSystemStore();
  // The keyring's words and the bus's own reason; never a status number.
  for (const auto& [what, err] : {std::pair{"读取", store->Read().err}, std::pair{"写入", store->Write(kValid)},
                                  std::pair{"删除", store->Delete()}}) {
    // Only the prefix is fixed; what follows it is the bus's own reason.
    const std::string want = std::string(what) + "密钥环（Secret Service）中的悬浮球凭据失败: 无法连接会话总线（";
    EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
    EXPECT_EQ(err.message().find("-25"), std::string::npos) << err.message();
    // No English keychain wording may reach the user-facing message.
    EXPECT_EQ(err.message().find("Keychain"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace larkspindle::widgetauth
