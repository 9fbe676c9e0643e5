/*
 * Sends desktop notifications through the freedesktop Notifications service, and records them in
 * memory for tests. DesktopNotifier opens a private session-bus connection for each call and packs
 * the notification, its urgency and an optional desktop-entry hint into one Notify call. It waits
 * up to three seconds for the reply, then closes the connection, so no bus state outlives a call.
 * FakeNotifier guards its list and its preset failure with one mutex, so Notify, Shown and Fail
 * may run on different threads.
 */
#include "desktop-app/internal/platform/notifier.h"

#include <utility>

#include "desktop-app/internal/platform/session_bus.h"

namespace larkspindle::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The server answers at once; a bus that hangs must not hold the caller.
constexpr int kCallTimeoutMs = 3000;

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name, std::string desktop_entry)
    : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}

base::Error DesktopNotifier::Notify(const Notification& n) {
  // A connection of its own: the shared one dispatches in whatever context
  // made it first, and this call may come from any thread.
  std::string why;
  GDBusConnection* bus = ConnectSessionBus(&why);
  if (bus == nullptr) return base::Error::New("没有会话总线: " + why);

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Urgency is sent as a byte, so the int is narrowed here; 2 goes out as the byte 2.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(n.urgency)));
  // An empty desktop entry leaves the hint out, so no empty id is sent.
  if (!desktop_entry_.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
  }
  // In order: app name, replaces-id 0 (a new notification), icon, summary, body, an empty action
  // list (null for as), the hints, and expire timeout -1 (the server's default).
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, n.icon.c_str(), n.summary.c_str(),
                                 n.body.c_str(), nullptr, &hints, -1);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &err);
  // The connection is closed and released before the reply is checked, so no path leaves it open.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // A null reply means the call failed or timed out. TakeErrorMessage also frees err.
  if (reply == nullptr) return base::Error::New("桌面通知未送达: " + TakeErrorMessage(err, "no answer"));
  g_variant_unref(reply);
  return {};
}

base::Error FakeNotifier::Notify(const Notification& notification) {
  std::lock_guard lock(mu_);
  // A preset failure returns before recording, so Shown lists only notifications that were
  // accepted.
  if (fail_) return fail_;
  shown_.push_back(notification);
  return {};
}

std::vector<Notification> FakeNotifier::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void FakeNotifier::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

}  // namespace larkspindle::platform
