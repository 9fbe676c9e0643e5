/*
 * Opens a private session-bus connection, and turns a GError into text while freeing it.
 */
#include "desktop-app/internal/platform/session_bus.h"

namespace larkspindle::platform {

std::string TakeErrorMessage(GError* err, const char* fallback) {
  // A null error, or one with no message, gives the fallback.
  std::string out = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return out;
}

GDBusConnection* ConnectSessionBus(std::string* why) {
  GError* err = nullptr;
  // The address is resolved separately so that a new connection is built rather than the
  // process-wide shared one.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    *why = TakeErrorMessage(err, "no session bus");
    return nullptr;
  }
  // MESSAGE_BUS_CONNECTION makes the connection register with the bus daemon, so it can call bus
  // services and own names.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  // The address is freed on both the success path and the failure path.
  g_free(address);
  if (bus == nullptr) *why = TakeErrorMessage(err, "cannot connect to the session bus");
  return bus;
}

}  // namespace larkspindle::platform
