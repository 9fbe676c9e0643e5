/*
 * Tests ConfigSynchronizer against the system store over an in-memory keychain, whose reads,
 * writes, deletes and unlocks can be made to fail. They check that Ensure creates or reuses a
 * credential and rewrites the hash only when it changes. They check that locked and
 * not-yet-created keyrings are treated differently for the program and for the user, and that
 * Reset and Rotate leave the store consistent with the configuration after a failed hash write, or
 * report why not. One test runs many calls concurrently and checks that the final item matches the
 * final hash.
 */
#include "desktop-app/internal/widgetauth/config_synchronizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "desktop-app/internal/platform/memory_keychain.h"
#include "desktop-app/internal/widgetauth/errors.h"
#include "desktop-app/internal/widgetauth/system_store.h"
#include "desktop-app/internal/widgetauth/token.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/pairing/pairing.h"
#include "testing/temp_dir.h"

namespace larkspindle::widgetauth {
namespace {

// The tests treat this 43-character value as one ValidateToken accepts; appending "\n" or "="
// makes it invalid.
const std::string kValid = std::string(42, 'A') + "Q";

// The system store over an in-memory keychain, whose deletes and writes can
// be made to fail from the n-th on.
class TestStore final : public SecretStore {
 public:
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  SystemStore inner_{keychain_};
  std::atomic<int> deletes_{0};
  // From the n-th delete on, every delete fails. The counter only advances while failing is
  // enabled, so with 2, Reset's removal of the old item passes and its clean-up of the new one
  // fails.
  int fail_delete_from_ = 0;  // 0: never
  std::atomic<int> writes_{0};
  // Works like fail_delete_from_: with 2, Rotate's first write (the new credential) passes and the
  // restore of the old one fails.
  int fail_write_from_ = 0;  // 0: never

  base::Error Delete() override {
    if (fail_delete_from_ > 0 && ++deletes_ >= fail_delete_from_) return base::Error::New("delete refused");
    return inner_.Delete();
  }
  base::Result<std::string> Read() override { return inner_.Read(); }
  base::Error Write(const std::string& token) override {
    if (fail_write_from_ > 0 && ++writes_ >= fail_write_from_) return base::Error::New("write refused");
    return inner_.Write(token);
  }

  base::Error Unlock() override { return inner_.Unlock(); }
  bool NeedsNewKeyring() override { return inner_.NeedsNewKeyring(); }

  // Reads the keychain directly, bypassing the injected failures, so the tests see what is really
  // stored.
  std::optional<std::string> Item() const { return keychain_->Item(kKeychainService, kKeychainAccount); }
};

std::string HashInFile(const std::string& path) {
  auto loaded = config::Load(path);
  EXPECT_FALSE(loaded.err) << loaded.err.message();
  return loaded.config.widget_token_hash;
}

struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // st_mtim carries nanoseconds, so even a rewrite within the same second would show.
  return st.st_mtim;
}

TEST(ConfigSynchronizer, FirstEnsureCreatesItemAndFileTheSecondWritesNothing) {
  testing::TempDir dir;
  const std::string path = dir.Join("cfg/config.json");
  auto store = std::make_shared<TestStore>();
  ConfigSynchronizer sync;

  ASSERT_FALSE(sync.Ensure(store, path));
  ASSERT_TRUE(store->Item().has_value());
  EXPECT_FALSE(ValidateToken(*store->Item()));
  EXPECT_EQ(HashInFile(path), pairing::HashToken(*store->Item()));
  // The file did not exist before, so the save wrote the default configuration with only the hash
  // set.
  EXPECT_EQ(config::Load(path).config.listen, "127.0.0.1:8787") << "the file holds the defaults besides the hash";

  const std::string bytes = base::ReadFile(path).value;
  const struct timespec mtime = MtimeOf(path);
  const std::string item = *store->Item();
  // The hash is unchanged, so SyncTokenHash returns before saving; the next checks prove that
  // through the unchanged bytes and mtime.
  ASSERT_FALSE(sync.Ensure(store, path));
  EXPECT_EQ(*store->Item(), item);
  EXPECT_EQ(base::ReadFile(path).value, bytes);
  const struct timespec again = MtimeOf(path);
  EXPECT_EQ(again.tv_sec, mtime.tv_sec);
  EXPECT_EQ(again.tv_nsec, mtime.tv_nsec);
}

TEST(ConfigSynchronizer, EnsureKeepsOtherFieldsAndUsesAStoredCredential) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("config.json", R"({"listen":"127.0.0.1:9999","widgetTokenHash":"old"})");
  auto store = std::make_shared<TestStore>();
  store->keychain_->Put(kKeychainService, kKeychainAccount, kValid);
  // A stored valid item is used instead of a new one, and the stale "old" hash is replaced.
  ASSERT_FALSE(ConfigSynchronizer().Ensure(store, path));
  EXPECT_EQ(*store->Item(), kValid);
  auto loaded = config::Load(path);
  EXPECT_EQ(loaded.config.widget_token_hash, pairing::HashToken(kValid));
  // Load and Save keep the existing listen address.
  EXPECT_EQ(loaded.config.listen, "127.0.0.1:9999");
}

TEST(ConfigSynchronizer, InvalidStoredCredentialFailsEnsureAndResetReplacesIt) {
  testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  auto store = std::make_shared<TestStore>();
  store->keychain_->Put(kKeychainService, kKeychainAccount, kValid + "\n");
  ConfigSynchronizer sync;

  base::Error err = sync.Ensure(store, path);
  // ValidateToken's error is wrapped, so its kind survives the wrapper.
  EXPECT_TRUE(base::Is(err, ErrInvalidToken));
  EXPECT_EQ(err.message(), "准备悬浮球凭据失败: 悬浮球凭据无效");
  EXPECT_EQ(*store->Item(), kValid + "\n") << "Ensure does not replace an invalid credential";

  // Reset deletes the invalid item without reading it, so it recovers where Ensure refused.
  ASSERT_FALSE(sync.Reset(store, path));
  ASSERT_TRUE(store->Item().has_value());
  EXPECT_NE(*store->Item(), kValid + "\n");
  EXPECT_EQ(HashInFile(path), pairing::HashToken(*store->Item()));
}

TEST(ConfigSynchronizer, EnsureWrapsStoreFailures) {
  testing::TempDir dir;
  auto store = std::make_shared<TestStore>();
  store->keychain_->FailReads(-25308);
  // After the one unlock and retry the read still fails, so the unauthorized error is what gets
  // wrapped.
  base::Error err = ConfigSynchronizer().Ensure(store, dir.Join("config.json"));
  EXPECT_TRUE(base::Is(err, ErrKeychainUnauthorized));
  EXPECT_EQ(err.message(), "准备悬浮球凭据失败: 密钥环（Secret Service）拒绝了访问悬浮球凭据，请解锁密钥环后点击“重新授权”");

  auto unwritable = std::make_shared<TestStore>();
  unwritable->keychain_->FailWrites(-25291);
  EXPECT_EQ(ConfigSynchronizer().Ensure(unwritable, dir.Join("config.json")).message(),
            "准备悬浮球凭据失败: 写入密钥环（Secret Service）中的悬浮球凭据失败: 会话中没有可用的密钥环服务（Secret Service）");
  // The write failed before SyncTokenHash, so no configuration file was created.
  EXPECT_FALSE(base::FileExistsNotDir(dir.Join("config.json")));
}

TEST(ConfigSynchronizer, ALockedKeyringIsAskedToUnlockFirst) {
  testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  ConfigSynchronizer sync;
  auto store = std::make_shared<TestStore>();
  store->keychain_->Put(kKeychainService, kKeychainAccount, kValid);
  store->keychain_->Lock();
  // At a later start the program asks the keyring to unlock (its own prompt).
  ASSERT_FALSE(sync.Ensure(store, path, ConfigSynchronizer::Asker::kProgram));
  // Exactly one unlock: the locked read triggers it, and the retried read succeeds.
  EXPECT_EQ(store->keychain_->Unlocks(), 1);
  EXPECT_EQ(HashInFile(path), pairing::HashToken(kValid));

  // The user closed the unlock prompt: the keyring's reason, nothing written.
  auto refused = std::make_shared<TestStore>();
  refused->keychain_->Put(kKeychainService, kKeychainAccount, kValid);
  refused->keychain_->Lock();
  // Makes Unlock fail with the given error; Ensure wraps that error and stops.
  refused->keychain_->FailUnlocks({-25308, "密钥环仍处于锁定状态（解锁窗口已被关闭）"});
  const std::string other = dir.Join("other/config.json");
  EXPECT_EQ(sync.Ensure(refused, other, ConfigSynchronizer::Asker::kProgram).message(),
            "准备悬浮球凭据失败: 解锁密钥环（Secret Service）失败: 密钥环仍处于锁定状态（解锁窗口已被关闭）");
  // Nothing is written because the failure comes before the store is read again and before the
  // sync.
  EXPECT_FALSE(base::FileExistsNotDir(other));
  // A repair asks too, then replaces the credential.
  EXPECT_EQ(sync.Reset(refused, other).message(),
            "清理旧的悬浮球凭据失败: 解锁密钥环（Secret Service）失败: 密钥环仍处于锁定状态（解锁窗口已被关闭）");
  // Clearing the injected failure lets the next unlock succeed.
  refused->keychain_->FailUnlocks({});
  ASSERT_FALSE(sync.Reset(refused, other));
  EXPECT_NE(*refused->Item(), kValid);
  EXPECT_EQ(HashInFile(other), pairing::HashToken(*refused->Item()));
}

// With no keyring yet, writing would make one and ask for its password: the
// program never does that at its start; the user's switch or repair does.
TEST(ConfigSynchronizer, OnlyTheUserHasANewKeyringMade) {
  testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  ConfigSynchronizer sync;
  auto store = std::make_shared<TestStore>();
  // Without a default keyring the store reports that it needs a new one, so a start-up Ensure
  // stops at ErrKeyringNotSetUp.
  store->keychain_->RemoveDefaultKeyring();
  base::Error err = sync.Ensure(store, path, ConfigSynchronizer::Asker::kProgram);
  EXPECT_TRUE(base::Is(err, ErrKeyringNotSetUp));
  EXPECT_EQ(err.message(),
            "准备悬浮球凭据失败: 系统密钥环（Secret Service）尚未创建：点击“重新授权”后，系统会请你为新的密钥环设置密码，"
            "悬浮球凭据将保存在其中");
  // Neither the store nor the configuration was touched.
  EXPECT_EQ(store->keychain_->ItemCount(), 0u);
  EXPECT_FALSE(base::FileExistsNotDir(path));

  // The user's call skips the keyring check and writes, which creates the keyring.
  ASSERT_FALSE(sync.Ensure(store, path, ConfigSynchronizer::Asker::kUser));
  ASSERT_TRUE(store->Item().has_value());
  EXPECT_EQ(HashInFile(path), pairing::HashToken(*store->Item()));
  // Once it exists, the program's own start finds the credential there.
  EXPECT_FALSE(sync.Ensure(store, path, ConfigSynchronizer::Asker::kProgram));
}

// The hash cannot be written: the parent of config.json is a regular file.
TEST(ConfigSynchronizer, ResetWhoseHashCannotBeWrittenLeavesNoItem) {
  testing::TempDir dir;
  dir.WriteFile("file", "not a directory");
  const std::string path = dir.Join("file/config.json");
  auto store = std::make_shared<TestStore>();
  store->keychain_->Put(kKeychainService, kKeychainAccount, kValid);

  // The old item is deleted and a new one written; the sync then fails while reading the
  // configuration, and the new item is deleted as well.
  base::Error err = ConfigSynchronizer().Reset(store, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("读取本机服务配置失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(store->Item().has_value()) << "neither the old nor the new credential is left";
}

TEST(ConfigSynchronizer, ResetWhoseSaveFailsKeepsTheFileAndLeavesNoItem) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("config.json", R"({"widgetTokenHash":"previous"})");
  // The configuration names a file whose directory cannot be made.
  dir.WriteFile("blocker", "x");
  // The path passed to Reset is unusable, but the real config.json next to it must keep its
  // previous hash.
  const std::string bad = dir.Join("blocker/sub/config.json");
  auto store = std::make_shared<TestStore>();
  base::Error err = ConfigSynchronizer().Reset(store, bad);
  ASSERT_TRUE(err);
  EXPECT_FALSE(store->Item().has_value());
  EXPECT_EQ(HashInFile(path), "previous");
}

// The configuration reads as the defaults (there is none yet) but cannot be
// saved: nothing can be created in /proc/self.
TEST(ConfigSynchronizer, ResetWhoseSaveFailsGivesTheSaveError) {
  // Loading a missing file gives the defaults, so the load succeeds; only the save fails, which
  // gives the save error's wrapper.
  const std::string path = "/proc/self/config.json";
  ASSERT_TRUE(base::IsDir("/proc/self"));
  ASSERT_FALSE(config::Load(path).err) << "the configuration must load for its save to be what fails";
  const std::string prefix = "保存悬浮球凭据摘要失败: ";
  const std::string tail = "；清理未启用的新凭据失败: delete refused";
  const struct {
    const char* name;
    int fail_delete_from;  // 0: every delete works
    bool combined;
  } cases[] = {
      {"clean-up works", 0, false},
      {"clean-up fails too", 2, true},  // the old item goes, the new one stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<TestStore>();
    store->keychain_->Put(kKeychainService, kKeychainAccount, kValid);
    store->fail_delete_from_ = c.fail_delete_from;
    base::Error err = ConfigSynchronizer().Reset(store, path);
    ASSERT_TRUE(err);
    const std::string msg = err.message();
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    if (c.combined) {
      ASSERT_GT(msg.size(), tail.size());
      EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
      ASSERT_TRUE(store->Item().has_value());
      EXPECT_NE(*store->Item(), kValid);
    } else {
      // With a working clean-up the sync error is returned alone, with no separator.
      EXPECT_EQ(msg.find("；"), std::string::npos) << msg;
      EXPECT_FALSE(store->Item().has_value()) << "neither the old nor the new credential is left";
    }
  }
}

TEST(ConfigSynchronizer, ResetWithoutAnItemCreatesOne) {
  testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  auto store = std::make_shared<TestStore>();
  ASSERT_FALSE(store->Item().has_value());
  // Reset deletes first, and deleting an absent item does not fail, so it goes on to create one.
  ASSERT_FALSE(ConfigSynchronizer().Reset(store, path));
  ASSERT_TRUE(store->Item().has_value());
  EXPECT_FALSE(ValidateToken(*store->Item()));
  EXPECT_EQ(HashInFile(path), pairing::HashToken(*store->Item()));
}

TEST(ConfigSynchronizer, FailingCleanUpGivesTheCombinedMessage) {
  testing::TempDir dir;
  dir.WriteFile("file", "not a directory");
  auto store = std::make_shared<TestStore>();
  // Same as the save case, but the sync fails while reading; Combine keeps the sync message first
  // and appends the clean-up failure.
  store->fail_delete_from_ = 2;  // the old item goes, the new one stays
  base::Error err = ConfigSynchronizer().Reset(store, dir.Join("file/config.json"));
  ASSERT_TRUE(err);
  const std::string msg = err.message();
  const std::string tail = "；清理未启用的新凭据失败: delete refused";
  ASSERT_GT(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
  EXPECT_EQ(msg.rfind("读取本机服务配置失败: ", 0), 0u) << msg;
}

TEST(ConfigSynchronizer, ResetFailures) {
  testing::TempDir dir;
  auto undeletable = std::make_shared<TestStore>();
  undeletable->keychain_->FailDeletes(-1);
  // The first delete fails, so Reset stops before writing anything.
  EXPECT_EQ(ConfigSynchronizer().Reset(undeletable, dir.Join("config.json")).message(),
            "清理旧的悬浮球凭据失败: 删除密钥环（Secret Service）中的悬浮球凭据失败: 密钥环出错");
  auto unwritable = std::make_shared<TestStore>();
  unwritable->keychain_->FailWrites(-1);
  // The delete succeeds and the write fails, so the message is WriteNew's wrapper around the
  // store's error.
  EXPECT_EQ(ConfigSynchronizer().Reset(unwritable, dir.Join("config.json")).message(),
            "写入新的悬浮球凭据失败: 写入密钥环（Secret Service）中的悬浮球凭据失败: 密钥环出错");
}

TEST(ConfigSynchronizer, RotateRestoresTheOldCredentialWhenTheHashCannotBeWritten) {
  testing::TempDir dir;
  dir.WriteFile("file", "not a directory");
  auto store = std::make_shared<TestStore>();
  store->keychain_->Put(kKeychainService, kKeychainAccount, kValid);
  // The sync fails, and the valid old credential is written back.
  EXPECT_TRUE(ConfigSynchronizer().Rotate(store, dir.Join("file/config.json")));
  EXPECT_EQ(store->Item(), kValid);

  const std::string path = dir.Join("config.json");
  // With a usable path, the rotation keeps the new credential and its hash.
  ASSERT_FALSE(ConfigSynchronizer().Rotate(store, path));
  EXPECT_NE(*store->Item(), kValid);
  EXPECT_EQ(HashInFile(path), pairing::HashToken(*store->Item()));
}

// The hash cannot be written; what was there before is put back, or the new
// credential removed when nothing usable was there.
TEST(ConfigSynchronizer, RotateRollsBackOrSaysWhyNot) {
  testing::TempDir dir;
  dir.WriteFile("file", "not a directory");
  const std::string path = dir.Join("file/config.json");
  const std::string sync_failed = "读取本机服务配置失败: ";
  const struct {
    const char* name;
    std::optional<std::string> item;  // stored before
    int fail_write_from;              // 0: every write works
    std::string tail;                 // of the error's message
    bool new_item_left;
  } cases[] = {
      {"no item: the new one is removed", std::nullopt, 0, "not a directory", false},
      {"invalid item: not restored, the new one is removed", kValid + "=", 0, "not a directory", false},
      {"valid item that cannot be put back", kValid, 2, "；恢复原凭据失败: write refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<TestStore>();
    if (c.item) store->keychain_->Put(kKeychainService, kKeychainAccount, *c.item);
    store->fail_write_from_ = c.fail_write_from;
    base::Error err = ConfigSynchronizer().Rotate(store, path);
    ASSERT_TRUE(err);
    const std::string msg = err.message();
    EXPECT_EQ(msg.rfind(sync_failed, 0), 0u) << msg;
    ASSERT_GT(msg.size(), c.tail.size());
    EXPECT_EQ(msg.substr(msg.size() - c.tail.size()), c.tail) << msg;
    if (c.new_item_left) {
      ASSERT_TRUE(store->Item().has_value());
      EXPECT_NE(*store->Item(), *c.item);
      EXPECT_FALSE(ValidateToken(*store->Item()));
    } else {
      EXPECT_FALSE(store->Item().has_value());
    }
  }

  // An item that cannot be read is not replaced.
  auto unreadable = std::make_shared<TestStore>();
  unreadable->keychain_->Put(kKeychainService, kKeychainAccount, kValid);
  // A read error other than not-found or invalid makes Rotate stop before writing; the item and
  // the missing file prove that.
  unreadable->keychain_->FailReads(-25308);
  base::Error err = ConfigSynchronizer().Rotate(unreadable, dir.Join("config.json"));
  EXPECT_TRUE(base::Is(err, ErrKeychainUnauthorized));
  EXPECT_EQ(err.message(), "读取待替换的悬浮球凭据失败: 密钥环（Secret Service）拒绝了访问悬浮球凭据，请解锁密钥环后点击“重新授权”");
  EXPECT_EQ(unreadable->Item(), kValid);
  EXPECT_FALSE(base::PathExists(dir.Join("config.json")));
}

// A store that reports a missing item inside an error of its own.
TEST(ConfigSynchronizer, EnsureRecognisesAWrappedNotFound) {
  // A store that wraps every read error in its own message. Ensure finds ErrNotFound through
  // base::Is and still creates the item. With the default kUser asker, NeedsNewKeyring is never
  // called.
  class WrappingStore final : public SecretStore {
   public:
    TestStore inner;
    base::Error Delete() override { return inner.Delete(); }
    base::Result<std::string> Read() override {
      auto read = inner.Read();
      if (!read.ok()) return base::Error::Wrapf("secret service", read.err);
      return read;
    }
    base::Error Write(const std::string& token) override { return inner.Write(token); }
  };
  testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  auto store = std::make_shared<WrappingStore>();
  ASSERT_FALSE(ConfigSynchronizer().Ensure(store, path));
  ASSERT_TRUE(store->inner.Item().has_value());
  EXPECT_EQ(HashInFile(path), pairing::HashToken(*store->inner.Item()));
}

TEST(ConfigSynchronizer, NoStoreIsUnsupported) {
  ConfigSynchronizer sync;
  // Each method returns ErrUnsupported before taking the lock or touching the configuration.
  for (base::Error err : {sync.Ensure(nullptr, "x"), sync.Reset(nullptr, "x"), sync.Rotate(nullptr, "x")}) {
    EXPECT_TRUE(err == ErrUnsupported);
    EXPECT_EQ(err.message(), "当前平台不支持悬浮球凭据存储");
  }
}

// 8 threads of 10 calls: those with (t + i) % 3 == 0 are Resets, 27 of the 80 calls (4 when t is
// 0, 3 or 6; 3 otherwise). The shared process-wide mutex keeps the final item and the final hash
// in agreement across separate instances.
TEST(ConfigSynchronizer, ParallelEnsureAndResetEndConsistent) {
  testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  auto store = std::make_shared<TestStore>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ConfigSynchronizer sync;
      for (int i = 0; i < 10; ++i) {
        base::Error err = (t + i) % 3 == 0 ? sync.Reset(store, path) : sync.Ensure(store, path);
        EXPECT_FALSE(err) << err.message();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store->Item().has_value());
  EXPECT_EQ(HashInFile(path), pairing::HashToken(*store->Item()));
}

}  // namespace
}  // namespace larkspindle::widgetauth
