/*
 * Serves org.freedesktop.Notifications on a GLib main loop that runs on a thread of its own. The
 * constructor makes the context and loop, starts Serve on the thread and blocks until state_
 * leaves kStarting, signalled through mu_ and cv_. Serve connects, registers the object and asks
 * for the name; the name callbacks move state_, and OnCall runs on the same thread for each method
 * call. OnCall appends each Notify to received_, which readers copy under mu_. The destructor
 * queues a quit on the loop's context, joins the thread and only then frees the loop and context.
 */
#pragma once

// A notification server (org.freedesktop.Notifications) of a test's own, on
// a session bus the test made (dbus-run-session): it takes every Notify and
// keeps what it was given. Needs GIO; header-only so that only the tests
// that use it link GIO.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspindle::testing {

class FakeNotificationServer {
 public:
  struct Received {
    std::string app_name, icon, summary, body, desktop_entry;
    int urgency = -1;
  };

  // address: the bus to serve on; empty: the session bus of the environment.
  explicit FakeNotificationServer(std::string address = "") : address_(std::move(address)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::kStarting; });
  }
  ~FakeNotificationServer() {
    // The loop runs on the server thread, so the quit is handed to that thread's context rather
    // than called from here.
    g_main_context_invoke(context_, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Whether it holds the server's name on the bus.
  bool serving() const {
    std::lock_guard lock(mu_);
    return state_ == State::kServing;
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  enum class State { kStarting, kServing, kFailed };

  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  void Set(State s) {
    std::lock_guard lock(mu_);
    // After leaving kStarting only kFailed may overwrite the state: losing the name after serving
    // reports failure, but nothing turns kFailed back into kServing.
    if (state_ == State::kStarting || s == State::kFailed) state_ = s;
    cv_.notify_all();
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The & forms borrow strings from params, which lives for the call, and they are copied into
      // Received below. The nullptr skips the actions array, and @ hands hints over as a new
      // reference that is dropped after the lookups.
      g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints,
                    &timeout);
      Received r{app, icon, summary, body, "", -1};
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
      guchar urgency = 0;
      if (g_variant_lookup(hints, "urgency", "y", &urgency)) r.urgency = urgency;
      g_variant_unref(hints);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mu_);
        self->received_.push_back(std::move(r));
        // The id is the 1-based position in received_, so the third Notify gets 3; the replaces id
        // is never used.
        id = static_cast<guint32>(self->received_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "larkspindle", "1", "1.2"));
    } else {
      // CloseNotification, and any other method, is answered with no return values.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void Serve() {
    // Making the context this thread's default ties the connection and the name-ownership
    // callbacks to loop_, so they are dispatched on this thread.
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    // With no address given, a failed lookup of the session bus leaves address null, so bus stays
    // null and the state becomes kFailed.
    gchar* address = address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                                      : g_strdup(address_.c_str());
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &err)
                : nullptr;
    g_free(address);
    if (err) g_error_free(err);
    guint owner = 0, object = 0;
    GDBusNodeInfo* info = nullptr;
    if (bus) {
      info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable kVTable = {OnCall, nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                 &kVTable, this, nullptr, nullptr);
      // With DO_NOT_QUEUE, a name already held elsewhere calls the lost callback at once instead
      // of waiting in line, so the constructor sees kFailed.
      owner = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<FakeNotificationServer*>(data)->Set(State::kServing);
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<FakeNotificationServer*>(data)->Set(State::kFailed);
          },
          this, nullptr);
    } else {
      Set(State::kFailed);
    }
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Sources queued by the teardown above are run before the context stops being this thread's
    // default.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  const std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // It is mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kStarting;
  std::vector<Received> received_;
};

}  // namespace larkspindle::testing
