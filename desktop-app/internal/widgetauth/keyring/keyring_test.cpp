// The credential store over a real gnome-keyring. Run only through
// run-in-keyring-session, which gives it a session bus, a HOME and a keyring
// of its own; started any other way it refuses to touch anything.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "desktop-app/internal/platform/secret_service_keychain.h"
#include "desktop-app/internal/widgetauth/config_synchronizer.h"
#include "desktop-app/internal/widgetauth/errors.h"
#include "desktop-app/internal/widgetauth/system_store.h"
#include "desktop-app/internal/widgetauth/token.h"
#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::widgetauth {
namespace {

bool InOwnSession() {
  const char* flag = std::getenv("LS_IN_KEYRING_SESSION");
  return flag != nullptr && std::string(flag) == "1";
}

// How many items carry the credential's attributes, locked or not: the
// service and account other installs look the credential up by.
int ItemCount() {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("app.larkspindle.widget"));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>("widget-token"));
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  EXPECT_EQ(err, nullptr);
  GList* items = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  EXPECT_EQ(err, nullptr);
  const int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  g_hash_table_unref(attrs);
  return n;
}

TEST(SystemStoreOnGnomeKeyring, WriteReadRewriteAndDelete) {
  ASSERT_TRUE(InOwnSession()) << "run through run-in-keyring-session, never against the user's keyring";
  SystemStore store(std::make_shared<platform::SecretServiceKeychain>());

  EXPECT_TRUE(base::Is(store.Read().err, ErrNotFound));

  const std::string first = GenerateToken().value;
  ASSERT_FALSE(store.Write(first)) << store.Write(first).message();
  auto read = store.Read();
  ASSERT_TRUE(read.ok()) << read.err.message();
  EXPECT_EQ(read.value, first);
  EXPECT_EQ(ItemCount(), 1);

  // A second write replaces the value in place.
  const std::string second = GenerateToken().value;
  ASSERT_FALSE(store.Write(second));
  EXPECT_EQ(store.Read().value, second);
  EXPECT_EQ(ItemCount(), 1);

  // An invalid credential never reaches the keyring.
  EXPECT_TRUE(base::Is(store.Write(second + "\n"), ErrInvalidToken));
  EXPECT_EQ(store.Read().value, second);

  EXPECT_FALSE(store.Delete());
  EXPECT_FALSE(store.Delete()) << "a missing item counts as deleted";
  EXPECT_TRUE(base::Is(store.Read().err, ErrNotFound));
  EXPECT_EQ(ItemCount(), 0);
}

// An item whose value is empty (left by another program): the read fails
// with the decoding status, and a reset's delete still removes it.
TEST(SystemStoreOnGnomeKeyring, AnEmptyValueIsADecodingFailure) {
  ASSERT_TRUE(InOwnSession()) << "run through run-in-keyring-session, never against the user's keyring";
  auto keychain = std::make_shared<platform::SecretServiceKeychain>();
  ASSERT_EQ(keychain->Write(kKeychainService, kKeychainAccount, ""), platform::kKeychainSuccess);
  ASSERT_EQ(ItemCount(), 1);

  SystemStore store(keychain);
  auto read = store.Read();
  EXPECT_EQ(read.value, "");
  EXPECT_EQ(read.err.message(), "读取密钥环（Secret Service）中的悬浮球凭据失败: 密钥环中的这一项是空的，无法读取");
  EXPECT_FALSE(base::Is(read.err, ErrInvalidToken));

  EXPECT_FALSE(store.Delete());
  EXPECT_EQ(ItemCount(), 0);
}

// Locks the default collection, as a screen lock or the user would; there is
// no way back without a password prompt, so this runs in a session of its own.
void LockDefaultCollection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_EQ(err, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(locked, 1);
}

// A locked keyring refuses this installation, and nothing is lost: the item
// stays for the moment the keyring is unlocked again.
TEST(LockedGnomeKeyring, RefusesWithoutLosingTheCredential) {
  ASSERT_TRUE(InOwnSession()) << "run through run-in-keyring-session, never against the user's keyring";
  SystemStore store(std::make_shared<platform::SecretServiceKeychain>());
  ASSERT_FALSE(store.Write(GenerateToken().value));
  ASSERT_NO_FATAL_FAILURE(LockDefaultCollection());

  EXPECT_TRUE(base::Is(store.Read().err, ErrKeychainUnauthorized)) << store.Read().err.message();
  EXPECT_TRUE(base::Is(store.Delete(), ErrKeychainUnauthorized));
  EXPECT_EQ(ItemCount(), 1);

  // Asked to unlock, the keyring shows its prompt; with no display to show
  // it on, the unlock fails with the keyring's own reason, in its words.
  const base::Error unlock = store.Unlock();
  ASSERT_TRUE(unlock);
  EXPECT_EQ(unlock.message().rfind("解锁密钥环（Secret Service）失败: ", 0), 0u) << unlock.message();
  EXPECT_EQ(unlock.message().find("-25"), std::string::npos) << unlock.message();
  // The program's start asks the same, and says the same.
  testing::TempDir dir;
  const base::Error ensure =
      ConfigSynchronizer().Ensure(std::make_shared<SystemStore>(std::make_shared<platform::SecretServiceKeychain>()),
                                  dir.Join("config.json"), ConfigSynchronizer::Asker::kProgram);
  EXPECT_EQ(ensure.message(), "准备悬浮球凭据失败: " + unlock.message());
  EXPECT_EQ(ItemCount(), 1);
}

// A desktop whose login keyring was never set up: the program's own start
// makes none (its password prompt would come unexplained) and says so; it
// never writes anywhere else either.
TEST(NoGnomeKeyring, TheProgramMakesNoKeyringAndSaysSo) {
  ASSERT_TRUE(InOwnSession()) << "run through run-in-keyring-session, never against the user's keyring";
  auto keychain = std::make_shared<platform::SecretServiceKeychain>();
  EXPECT_EQ(keychain->DefaultKeyringState(), platform::DefaultKeyring::kMissing);
  auto store = std::make_shared<SystemStore>(keychain);
  EXPECT_TRUE(store->NeedsNewKeyring());
  testing::TempDir dir;
  const base::Error err = ConfigSynchronizer().Ensure(store, dir.Join("config.json"), ConfigSynchronizer::Asker::kProgram);
  EXPECT_TRUE(base::Is(err, ErrKeyringNotSetUp)) << err.message();
  EXPECT_EQ(ItemCount(), 0);
  EXPECT_FALSE(base::FileExistsNotDir(dir.Join("config.json")));

  // The user's repair asks the keyring to make one; with no display for its
  // password prompt that fails, in the keyring's words.
  const base::Error repaired = ConfigSynchronizer().Reset(store, dir.Join("config.json"));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired.message().rfind("写入新的悬浮球凭据失败: 写入密钥环（Secret Service）中的悬浮球凭据失败: ", 0), 0u)
      << repaired.message();
  EXPECT_EQ(repaired.message().find("-25"), std::string::npos) << repaired.message();
}

}  // namespace
}  // namespace larkspindle::widgetauth
