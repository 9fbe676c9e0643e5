/*
 * Keeps a credential in a SecretStore and its hash in the local service's configuration in step.
 * Ensure reads the credential, or creates it when missing, validates it, and syncs the hash. Reset
 * deletes the credential and writes a fresh one, while Rotate writes a fresh one but keeps the old
 * valid one for rollback. All three hold one process-wide mutex, and inside it SyncTokenHash takes
 * the configuration file's lock, so the store and file steps of concurrent calls never interleave.
 * When the hash cannot be written, Reset and Rotate undo their store change and return the sync
 * error, with any failed undo appended through Combine.
 */
#include "desktop-app/internal/widgetauth/config_synchronizer.h"

#include <mutex>

#include "desktop-app/internal/widgetauth/errors.h"
#include "desktop-app/internal/widgetauth/token.h"
#include "internal/config/config.h"
#include "internal/pairing/pairing.h"

namespace larkspindle::widgetauth {

namespace {

// One lock for the whole process: a start-up Ensure and a repair never
// interleave their store and configuration steps.
std::mutex& SyncMutex() {
  // A function-local static is initialised once, on first use, without races, and every
  // ConfigSynchronizer instance shares it.
  static std::mutex mu;
  return mu;
}

// "<first>；<context>: <second>", identifiable as first.
base::Error Combine(const base::Error& first, const std::string& context, const base::Error& second) {
  // The result wraps first, so base::Is matches first's kind; second adds only its text. For
  // example, a sync error S and a refused delete give "S；<context>: delete refused".
  return base::Error::Wrap(first.message() + "；" + context + ": " + second.message(), first);
}

// A new credential written to the store.
base::Result<std::string> WriteNew(SecretStore& store) {
  auto token = GenerateToken();
  // A generation failure is returned as it is; only a store write failure gets the wrapper below.
  if (!token.ok()) return token.err;
  if (base::Error err = store.Write(token.value)) return base::Error::Wrapf("写入新的悬浮球凭据失败", err);
  return token;
}

}  // namespace

namespace internal {

base::Error SyncTokenHash(const std::string& config_path, const std::string& token) {
  auto resolved = config::ResolvePath(config_path);
  if (!resolved.ok()) return base::Error::Wrapf("读取本机服务配置失败", resolved.err);
  // file_lock lives until the function returns, covering the load, the comparison and the save as
  // one step.
  auto file_lock = config::LockFile(resolved.value);
  config::LoadResult loaded = config::Load(resolved.value);
  if (loaded.err) return base::Error::Wrapf("读取本机服务配置失败", loaded.err);
  const std::string hash = pairing::HashToken(token);
  // An unchanged hash skips the save, so the file's bytes and modification time stay as they were.
  if (loaded.config.widget_token_hash == hash) return {};
  loaded.config.widget_token_hash = hash;
  if (base::Error err = config::Save(loaded.path, loaded.config)) {
    return base::Error::Wrapf("保存悬浮球凭据摘要失败", err);
  }
  return {};
}

}  // namespace internal

base::Error ConfigSynchronizer::Ensure(const std::shared_ptr<SecretStore>& store, const std::string& config_path,
                                       Asker asker) const {
  if (!store) return ErrUnsupported;
  std::lock_guard lock(SyncMutex());
  auto token = store->Read();
  // Only an unauthorized read triggers an unlock, with one retry of the read; if that read fails
  // again, its error falls through to the wrapper.
  if (!token.ok() && base::Is(token.err, ErrKeychainUnauthorized)) {
    // Locked: its own prompt asks the user to unlock it.
    if (base::Error err = store->Unlock()) return base::Error::Wrapf("准备悬浮球凭据失败", err);
    token = store->Read();
  }
  // A start-up call with no stored item stops before Write when the store would first need a new
  // keyring. A user's call goes on, because kUser short-circuits before NeedsNewKeyring is called.
  if (!token.ok() && base::Is(token.err, ErrNotFound) && asker == Asker::kProgram && store->NeedsNewKeyring()) {
    return base::Error::Wrapf("准备悬浮球凭据失败", ErrKeyringNotSetUp);
  }
  // base::Is also matches an ErrNotFound wrapped by the store. If either generating or writing the
  // credential fails, token holds that error instead of a credential.
  if (!token.ok() && base::Is(token.err, ErrNotFound)) {
    auto created = GenerateToken();
    if (created.ok()) {
      if (base::Error err = store->Write(created.value)) {
        created = err;
      }
    }
    token = std::move(created);
  }
  if (!token.ok()) return base::Error::Wrapf("准备悬浮球凭据失败", token.err);
  // A stored credential that is invalid is reported here and left in the store.
  if (base::Error err = ValidateToken(token.value)) return base::Error::Wrapf("准备悬浮球凭据失败", err);
  return internal::SyncTokenHash(config_path, token.value);
}

base::Error ConfigSynchronizer::Reset(const std::shared_ptr<SecretStore>& store, const std::string& config_path) const {
  if (!store) return ErrUnsupported;
  std::lock_guard lock(SyncMutex());
  // The old item goes first. An unauthorized delete gets one unlock and one more delete; any
  // remaining failure aborts before anything new is written.
  base::Error deleted = store->Delete();
  if (base::Is(deleted, ErrKeychainUnauthorized)) {
    if (base::Error err = store->Unlock()) return base::Error::Wrapf("清理旧的悬浮球凭据失败", err);
    deleted = store->Delete();
  }
  if (deleted) return base::Error::Wrapf("清理旧的悬浮球凭据失败", deleted);
  auto token = WriteNew(*store);
  if (!token.ok()) return token.err;
  base::Error sync = internal::SyncTokenHash(config_path, token.value);
  // Only a failed sync continues: the new credential is deleted so the store never holds one whose
  // hash is not in the configuration.
  if (!sync) return {};
  if (base::Error err = store->Delete()) return Combine(sync, "清理未启用的新凭据失败", err);
  return sync;
}

base::Error ConfigSynchronizer::Rotate(const std::shared_ptr<SecretStore>& store,
                                       const std::string& config_path) const {
  if (!store) return ErrUnsupported;
  std::lock_guard lock(SyncMutex());
  auto old = store->Read();
  // The old credential is put back only if it was read and passes validation. A missing or invalid
  // item still allows the rotation, and any other read error aborts before the store is touched.
  const bool restorable = old.ok() && !ValidateToken(old.value);
  if (!old.ok() && !base::Is(old.err, ErrNotFound) && !base::Is(old.err, ErrInvalidToken)) {
    return base::Error::Wrapf("读取待替换的悬浮球凭据失败", old.err);
  }
  auto token = WriteNew(*store);
  if (!token.ok()) return token.err;
  base::Error sync = internal::SyncTokenHash(config_path, token.value);
  if (!sync) return {};
  // Rollback restores the old credential when there is a valid one; otherwise it removes the new
  // one.
  base::Error rollback = restorable ? store->Write(old.value) : store->Delete();
  if (rollback) return Combine(sync, "恢复原凭据失败", rollback);
  return sync;
}

}  // namespace larkspindle::widgetauth
