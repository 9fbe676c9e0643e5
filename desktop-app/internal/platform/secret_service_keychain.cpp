#include "desktop-app/internal/platform/secret_service_keychain.h"

// The lookup by object path (secret-paths.h) has been part of libsecret since
// its first releases; it is still marked as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>

namespace larkspindle::platform {

namespace {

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
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ListFree>;

struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using PathsPtr = std::unique_ptr<gchar*, StrvFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The status a failure of the Secret Service stands for.
int StatusOf(const GError* err) {
  if (err == nullptr) return kKeychainInternal;
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED) return kKeychainInteractionNotAllowed;
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_NO_SUCH_OBJECT) return kKeychainItemNotFound;
  // A prompt the user dismissed.
  if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_CANCELLED) return kKeychainInteractionNotAllowed;
  if (err->domain == G_DBUS_ERROR) {
    if (err->code == G_DBUS_ERROR_ACCESS_DENIED || err->code == G_DBUS_ERROR_AUTH_FAILED) return kKeychainAuthFailed;
    return kKeychainNotAvailable;
  }
  // No bus to reach at all.
  if (err->domain == G_IO_ERROR) return kKeychainNotAvailable;
  return kKeychainInternal;
}

// The session's Secret Service with a session open for secrets; status
// kKeychainNotAvailable when none answers.
ServicePtr Connect(int* status) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (service == nullptr) {
    *status = kKeychainNotAvailable;
    return nullptr;
  }
  *status = kKeychainSuccess;
  return ServicePtr(service);
}

AttributesPtr Attributes(const std::string& service, const std::string& account) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attrs, g_strdup("account"), g_strdup(account.c_str()));
  return AttributesPtr(attrs);
}

// Every item of (service, account), locked or not, without unlocking
// anything; the status tells whether the first one is locked.
struct Found {
  int status = kKeychainSuccess;
  ItemsPtr items;
  SecretItem* item = nullptr;
};

Found SearchAll(SecretService* service, const std::string& svc, const std::string& account) {
  Found found;
  AttributesPtr attrs = Attributes(svc, account);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(service, nullptr, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr err(raw);
  found.items.reset(items);
  if (err) {
    found.status = StatusOf(err.get());
    return found;
  }
  if (items == nullptr) {
    found.status = kKeychainItemNotFound;
    return found;
  }
  found.item = SECRET_ITEM(items->data);
  if (secret_item_get_locked(found.item)) found.status = kKeychainInteractionNotAllowed;
  return found;
}

}  // namespace

Keychain::ReadResult SecretServiceKeychain::Read(const std::string& service, const std::string& account) {
  int status = 0;
  ServicePtr ss = Connect(&status);
  if (!ss) return {status, ""};
  // By object path: no item proxy is made, which would cost a round of calls
  // on the bus before the secret is asked for. Unlocked matches come first.
  AttributesPtr attrs = Attributes(service, account);
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  GError* raw = nullptr;
  const gboolean searched = secret_service_search_for_dbus_paths_sync(ss.get(), nullptr, attrs.get(), nullptr,
                                                                      &unlocked_raw, &locked_raw, &raw);
  ErrorPtr err(raw);
  PathsPtr unlocked(unlocked_raw);
  PathsPtr locked(locked_raw);
  if (!searched) return {StatusOf(err.get()), ""};
  if (unlocked == nullptr || unlocked.get()[0] == nullptr) {
    const bool any_locked = locked != nullptr && locked.get()[0] != nullptr;
    return {any_locked ? kKeychainInteractionNotAllowed : kKeychainItemNotFound, ""};
  }
  GError* raw_get = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(ss.get(), unlocked.get()[0], nullptr, &raw_get));
  ErrorPtr get_err(raw_get);
  if (get_err) return {StatusOf(get_err.get()), ""};
  if (!value) return {kKeychainDecode, ""};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (data == nullptr || length == 0) return {kKeychainDecode, ""};
  return {kKeychainSuccess, std::string(data, length)};
}

int SecretServiceKeychain::Write(const std::string& service, const std::string& account, const std::string& value) {
  int status = 0;
  ServicePtr ss = Connect(&status);
  if (!ss) return status;
  AttributesPtr attrs = Attributes(service, account);
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  if (!secret) return kKeychainAllocate;
  GError* raw = nullptr;
  // The Secret Service replaces an item with the same attributes in place.
  const gboolean ok =
      secret_service_store_sync(ss.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, "", secret.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (!ok) return StatusOf(err.get());
  return kKeychainSuccess;
}

int SecretServiceKeychain::Delete(const std::string& service, const std::string& account) {
  int status = 0;
  ServicePtr ss = Connect(&status);
  if (!ss) return status;
  Found found = SearchAll(ss.get(), service, account);
  if (found.status != kKeychainSuccess) return found.status;
  // Every match goes: a second copy left by another program must not survive.
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) return kKeychainInteractionNotAllowed;
    GError* raw = nullptr;
    const gboolean ok = secret_item_delete_sync(item, nullptr, &raw);
    ErrorPtr err(raw);
    if (!ok) return StatusOf(err.get());
  }
  return kKeychainSuccess;
}

}  // namespace larkspindle::platform
