/*
 * Implements the keychain on the session's Secret Service through libsecret, and maps its errors
 * to keychain statuses and user-facing text. Each public method connects afresh and builds the
 * two-attribute service/account lookup. Any GError becomes a KeychainOutcome through StatusCode
 * and DescribeKeyringError. Read fetches by D-Bus object path without unlocking; Delete and Unlock
 * search every match, locked or not, via SearchAll; Write stores into the default collection. The
 * deleter structs give each GLib object a unique_ptr owner, so every early return frees what was
 * obtained.
 */
#include "desktop-app/internal/platform/secret_service_keychain.h"

// The lookup by object path (secret-paths.h) has been part of libsecret since
// its first releases; it is still marked as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>

namespace larkspindle::platform {

namespace {

// This is one deleter per GLib free function, so unique_ptr releases each object on every return
// path.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ListFree {
  // Frees the list and drops the reference held on each item in it.
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ListFree>;

struct StrvFree {
  // g_strfreev frees each string and the null-terminated array itself.
  void operator()(gchar** v) const { g_strfreev(v); }
};
using PathsPtr = std::unique_ptr<gchar*, StrvFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The status a failure of the Secret Service stands for.
int StatusCode(const GError* err) {
  // A failure with no GError still maps to a failing status, never to success.
  if (err == nullptr) return kKeychainInternal;
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED) return kKeychainInteractionNotAllowed;
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_NO_SUCH_OBJECT) return kKeychainItemNotFound;
  // A prompt the user dismissed.
  if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_CANCELLED) return kKeychainInteractionNotAllowed;
  // Access and authentication failures are told apart. Every other bus error counts as the service
  // being unreachable.
  if (err->domain == G_DBUS_ERROR) {
    if (err->code == G_DBUS_ERROR_ACCESS_DENIED || err->code == G_DBUS_ERROR_AUTH_FAILED) return kKeychainAuthFailed;
    return kKeychainNotAvailable;
  }
  // No bus to reach at all.
  if (err->domain == G_IO_ERROR) return kKeychainNotAvailable;
  return kKeychainInternal;
}

// The status and the reason of a failure.
KeychainOutcome OutcomeOf(const GError* err) {
  if (err == nullptr) return {kKeychainInternal, DescribeKeychainStatus(kKeychainInternal)};
  // A missing message is passed as empty, so the description has no brackets.
  return {StatusCode(err), DescribeKeyringError(err->domain, err->code, err->message ? err->message : "")};
}

// The session's Secret Service with a session open for secrets; status
// kKeychainNotAvailable (with why) when none answers.
ServicePtr Connect(KeychainOutcome* outcome) {
  GError* raw = nullptr;
  // SECRET_SERVICE_OPEN_SESSION opens the secret-transfer session up front, which the later
  // get_secret and store calls use.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (service == nullptr) {
    *outcome = {kKeychainNotAvailable,
                err ? DescribeKeyringError(err->domain, err->code, err->message ? err->message : "")
                    : DescribeKeychainStatus(kKeychainNotAvailable)};
    return nullptr;
  }
  *outcome = {};
  return ServicePtr(service);
}

AttributesPtr Attributes(const std::string& service, const std::string& account) {
  // The table g_free's its keys and values, hence the g_strdup copies.
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attrs, g_strdup("account"), g_strdup(account.c_str()));
  return AttributesPtr(attrs);
}

// Every item of (service, account), locked or not, without unlocking
// anything; the status tells whether the first one is locked.
struct Found {
  // kKeychainSuccess unless the search failed, found nothing, or the first item is locked.
  KeychainOutcome outcome;
  // Owns the whole result list. item points into it and is valid only as long as this list is.
  ItemsPtr items;
  // The first match, or null when the search failed or found nothing.
  SecretItem* item = nullptr;
};

Found SearchAll(SecretService* service, const std::string& svc, const std::string& account) {
  Found found;
  AttributesPtr attrs = Attributes(svc, account);
  GError* raw = nullptr;
  // SECRET_SEARCH_ALL returns every match rather than only the first. Without
  // SECRET_SEARCH_UNLOCK, nothing is unlocked or prompted for.
  GList* items = secret_service_search_sync(service, nullptr, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr err(raw);
  // The list is owned before the error is checked, so a result returned alongside an error is
  // still freed.
  found.items.reset(items);
  if (err) {
    found.outcome = OutcomeOf(err.get());
    return found;
  }
  if (items == nullptr) {
    // Set from a bare status, so the reason stays empty.
    found.outcome = kKeychainItemNotFound;
    return found;
  }
  found.item = SECRET_ITEM(items->data);
  // Only the first item's lock state is checked here; Delete and Unlock check each item
  // themselves.
  if (secret_item_get_locked(found.item)) {
    found.outcome = {kKeychainInteractionNotAllowed, DescribeKeychainStatus(kKeychainInteractionNotAllowed)};
  }
  return found;
}

}  // namespace

Keychain::ReadResult SecretServiceKeychain::Read(const std::string& service, const std::string& account) {
  KeychainOutcome connected;
  ServicePtr ss = Connect(&connected);
  // A connection failure already carries the not-available status and its reason.
  if (!ss) return {connected.status, "", connected.reason};
  // By object path: no item proxy is made, which would cost a round of calls
  // on the bus before the secret is asked for. Unlocked matches come first.
  AttributesPtr attrs = Attributes(service, account);
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  GError* raw = nullptr;
  // The matching paths come back split into an unlocked list and a locked list.
  const gboolean searched = secret_service_search_for_dbus_paths_sync(ss.get(), nullptr, attrs.get(), nullptr,
                                                                      &unlocked_raw, &locked_raw, &raw);
  ErrorPtr err(raw);
  PathsPtr unlocked(unlocked_raw);
  PathsPtr locked(locked_raw);
  if (!searched) {
    const KeychainOutcome failed = OutcomeOf(err.get());
    return {failed.status, "", failed.reason};
  }
  // Either list may be null or an empty null-terminated array; both count as empty.
  if (unlocked == nullptr || unlocked.get()[0] == nullptr) {
    if (locked != nullptr && locked.get()[0] != nullptr) {
      // Only locked matches exist, so the result is reported as locked rather than raising a
      // prompt.
      return {kKeychainInteractionNotAllowed, "", DescribeKeychainStatus(kKeychainInteractionNotAllowed)};
    }
    // No match at all is reported as not-found with no reason text.
    return {kKeychainItemNotFound, "", ""};
  }
  GError* raw_get = nullptr;
  // Only the first unlocked path is read; any other matches are ignored.
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(ss.get(), unlocked.get()[0], nullptr, &raw_get));
  ErrorPtr get_err(raw_get);
  if (get_err) {
    const KeychainOutcome failed = OutcomeOf(get_err.get());
    return {failed.status, "", failed.reason};
  }
  gsize length = 0;
  const gchar* data = value ? secret_value_get(value.get(), &length) : nullptr;
  // A missing value and a zero-length value both count as undecodable, so an empty secret is never
  // read back as success.
  if (data == nullptr || length == 0) return {kKeychainDecode, "", DescribeKeychainStatus(kKeychainDecode)};
  // The length comes from the value, so bytes after an embedded NUL are kept.
  return {kKeychainSuccess, std::string(data, length), ""};
}

KeychainOutcome SecretServiceKeychain::Write(const std::string& service, const std::string& account,
                                            const std::string& value) {
  KeychainOutcome connected;
  ServicePtr ss = Connect(&connected);
  if (!ss) return connected;
  AttributesPtr attrs = Attributes(service, account);
  // The size is passed explicitly, so the value is stored byte for byte and need not be
  // NUL-terminated.
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  // A failure to build the secret value maps to the allocation status.
  if (!secret) return kKeychainAllocate;
  GError* raw = nullptr;
  // The Secret Service replaces an item with the same attributes in place.
  const gboolean ok =
      secret_service_store_sync(ss.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, "", secret.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (!ok) return OutcomeOf(err.get());
  return {};
}

KeychainOutcome SecretServiceKeychain::Delete(const std::string& service, const std::string& account) {
  KeychainOutcome connected;
  ServicePtr ss = Connect(&connected);
  if (!ss) return connected;
  Found found = SearchAll(ss.get(), service, account);
  // Not-found, or a locked first item, ends here before anything is deleted.
  if (found.outcome.status != kKeychainSuccess) return found.outcome;
  // Every match goes: a second copy left by another program must not survive.
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    // A locked item found later stops the loop; the matches before it stay deleted.
    if (secret_item_get_locked(item)) {
      return {kKeychainInteractionNotAllowed, DescribeKeychainStatus(kKeychainInteractionNotAllowed)};
    }
    GError* raw = nullptr;
    const gboolean ok = secret_item_delete_sync(item, nullptr, &raw);
    ErrorPtr err(raw);
    // The first failed delete ends the loop and returns its own status.
    if (!ok) return OutcomeOf(err.get());
  }
  return {};
}

namespace {

struct CollectionUnref {
  void operator()(SecretCollection* c) const { g_object_unref(c); }
};
using CollectionPtr = std::unique_ptr<SecretCollection, CollectionUnref>;

// The default collection, or none when the alias leads nowhere.
CollectionPtr DefaultCollection(SecretService* service, KeychainOutcome* outcome) {
  GError* raw = nullptr;
  SecretCollection* c =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
  ErrorPtr err(raw);
  *outcome = err ? OutcomeOf(err.get()) : KeychainOutcome{};
  // A null collection with no error means the default alias leads nowhere.
  return CollectionPtr(c);
}

}  // namespace

DefaultKeyring SecretServiceKeychain::DefaultKeyringState() {
  KeychainOutcome outcome;
  ServicePtr ss = Connect(&outcome);
  if (!ss) return DefaultKeyring::kUnlocked;  // nothing to create: the write says why
  CollectionPtr c = DefaultCollection(ss.get(), &outcome);
  // A failed alias lookup is treated the same as no service.
  if (outcome.status != kKeychainSuccess) return DefaultKeyring::kUnlocked;
  // kMissing comes only from an alias that resolved to nothing without an error.
  if (!c) return DefaultKeyring::kMissing;
  return secret_collection_get_locked(c.get()) ? DefaultKeyring::kLocked : DefaultKeyring::kUnlocked;
}

KeychainOutcome SecretServiceKeychain::Unlock(const std::string& service, const std::string& account) {
  KeychainOutcome outcome;
  ServicePtr ss = Connect(&outcome);
  if (!ss) return outcome;
  // What is locked: the items of (service, account), else the default collection.
  GList* objects = nullptr;
  // The search status is not consulted. An empty or failed search leaves objects empty and falls
  // through to the default collection.
  Found found = SearchAll(ss.get(), service, account);
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    // The list borrows the items from found, which lives until this method returns, so it is freed
    // later without unref.
    if (secret_item_get_locked(SECRET_ITEM(l->data))) objects = g_list_append(objects, l->data);
  }
  CollectionPtr collection;
  if (objects == nullptr) {
    collection = DefaultCollection(ss.get(), &outcome);
    if (outcome.status != kKeychainSuccess) return outcome;
    // No default collection means there is nothing to unlock.
    if (!collection) return {kKeychainNoKeyring, DescribeKeychainStatus(kKeychainNoKeyring)};
    // An already unlocked default collection needs no prompt.
    if (!secret_collection_get_locked(collection.get())) return {};
    // The collection is borrowed as well; collection keeps its reference until return.
    objects = g_list_append(objects, collection.get());
  }
  GError* raw = nullptr;
  GList* unlocked = nullptr;
  // Blocks while the keyring shows its prompt. unlocked receives its own references to whatever
  // was actually unlocked.
  secret_service_unlock_sync(ss.get(), objects, nullptr, &unlocked, &raw);
  ErrorPtr err(raw);
  // The lengths are taken before both lists are freed. For example, two locked items with one
  // unlocked gives got 1 < wanted 2, which is reported as still locked.
  const guint wanted = g_list_length(objects), got = g_list_length(unlocked);
  g_list_free(objects);
  g_list_free_full(unlocked, g_object_unref);
  if (err) return OutcomeOf(err.get());
  // A prompt the user dismissed unlocks nothing and answers no error.
  if (got < wanted) return {kKeychainInteractionNotAllowed, "密钥环仍处于锁定状态（解锁窗口已被关闭）"};
  return {};
}

std::string DescribeKeyringError(unsigned domain, int code, const std::string& message) {
  // This generic description is kept when no domain and code below match.
  std::string what = "密钥环出错";
  if (domain == SECRET_ERROR) {
    if (code == SECRET_ERROR_IS_LOCKED) what = "密钥环已锁定，需要先解锁";
    if (code == SECRET_ERROR_NO_SUCH_OBJECT) what = "密钥环中没有这一项";
    if (code == SECRET_ERROR_PROTOCOL) what = "密钥环服务的应答无法识别";
    if (code == SECRET_ERROR_ALREADY_EXISTS) what = "密钥环中已有同名的一项";
    if (code == SECRET_ERROR_INVALID_FILE_FORMAT) what = "密钥环文件无法读取";
  } else if (domain == G_IO_ERROR) {
    // Any other I/O code reads as a bus connection failure, and a timeout overrides that on the
    // next line.
    what = code == G_IO_ERROR_CANCELLED ? "密钥环窗口被取消" : "无法连接会话总线";
    if (code == G_IO_ERROR_TIMED_OUT) what = "密钥环服务没有应答";
  } else if (domain == G_DBUS_ERROR) {
    switch (code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_FAILED:
        what = "会话中没有可用的密钥环服务（Secret Service）";
        break;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        what = "密钥环拒绝了访问";
        break;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        what = "密钥环服务没有应答";
        break;
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
        what = "无法连接会话总线";
        break;
      default:
        break;
    }
  }
  std::string reason = message;
  // The bus's own error name says nothing to a user.
  if (reason.rfind("GDBus.Error:", 0) == 0) {
    // For example, "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not
    // activatable" keeps only "The name is not activatable". Without ": ", the message is kept
    // whole.
    const size_t colon = reason.find(": ");
    if (colon != std::string::npos) reason = reason.substr(colon + 2);
  }
  // An empty message yields the description alone, without brackets.
  return reason.empty() ? what : what + "（" + reason + "）";
}

}  // namespace larkspindle::platform
