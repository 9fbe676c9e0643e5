/*
 * Keeps one running instance per config directory by owning a session-bus name. ClaimName opens a
 * private connection and registers an org.freedesktop.Application object under a fresh main
 * context. It then asks the bus for the name without queueing. On success, a thread runs that
 * context's loop so the object's calls reach on_activate, and the Impl destructor stops that
 * thread before giving the name back. When the name is taken, ClaimName can call Activate on the
 * holder with its own startup id and report a hand-over.
 */
#include "desktop-app/internal/platform/single_instance.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop-app/internal/platform/session_bus.h"
#include "internal/base/crypto.h"

namespace larkspindle::platform {

namespace {

// NameFor appends a hash-derived element to this prefix.
constexpr const char* kNamePrefix = "app.larkspindle.Desktop";
constexpr const char* kObjectPath = "/app/larkspindle/Desktop";
constexpr const char* kInterface = "org.freedesktop.Application";
// A running instance answers at once; one that does not is not waited for long.
constexpr int kActivateTimeoutMs = 10000;
// org.freedesktop.DBus.RequestName: flags and replies.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Introspection data for the three methods. OnCall reads only the platform_data argument of each.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='Open'><arg type='as' name='uris' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' name='action_name' direction='in'/>"
    "<arg type='av' name='parameter' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// A null platform_data, or one without a desktop-startup-id string, leaves startup_id empty.
Activation ActivationOf(GVariant* platform_data) {
  Activation a;
  const gchar* id = nullptr;
  // &s borrows the string from the variant, so it is copied into a.startup_id before the caller
  // releases platform_data.
  if (platform_data && g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id)) a.startup_id = id;
  return a;
}

// An empty startup id gives an empty dictionary. The floating result is consumed by the
// g_variant_new call that wraps it.
GVariant* PlatformData(const Activation& own) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (!own.startup_id.empty()) {
    g_variant_builder_add(&b, "{sv}", "desktop-startup-id", g_variant_new_string(own.startup_id.c_str()));
  }
  return g_variant_builder_end(&b);
}

}  // namespace

// The name's holder: a connection of its own whose messages are dispatched
// on a thread of its own, so that every face (with or without GTK) answers.
struct SingleInstance::Impl {
  // Owned context. The object's calls are dispatched wherever this context runs, which is thread
  // once that has started.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  // Registration id, or 0 when registration did not happen.
  guint object = 0;
  // Runs loop on context. It is started only after the name is owned.
  std::thread thread;
  ActivateFunc on_activate;

  // The loop is stopped and its thread joined before the object is unregistered and the connection
  // closed, so no call runs against released state.
  ~Impl() {
    if (loop) {
      // The quit is queued on the loop's own context because the thread is blocked inside
      // g_main_loop_run.
      g_main_context_invoke(context, [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop);
    }
    if (thread.joinable()) thread.join();
    if (bus) {
      if (object) g_dbus_connection_unregister_object(bus, object);
      // Closing the connection gives the name back.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (info) g_dbus_node_info_unref(info);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // Runs on the dispatch thread, so on_activate is called there and not on the thread that called
  // ClaimName.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    GVariant* platform_data = nullptr;
    if (name == "Activate") {
      g_variant_get(params, "(@a{sv})", &platform_data);
    } else if (name == "Open") {
      // Null pointers skip the arguments that are not needed. @a{sv} hands out a reference, which
      // is released below.
      g_variant_get(params, "(as@a{sv})", nullptr, &platform_data);
    } else if (name == "ActivateAction") {
      g_variant_get(params, "(sav@a{sv})", nullptr, nullptr, &platform_data);
    }
    const Activation activation = ActivationOf(platform_data);
    if (platform_data) g_variant_unref(platform_data);
    // Answered first: the later launch ends without waiting for the window.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Each of the three methods produces one on_activate call, after its reply.
    if (self->on_activate) self->on_activate(activation);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() = default;

// For example, a config_dir gives "app.larkspindle.Desktop.i" followed by the first 16 hex digits
// of its SHA-256.
std::string SingleInstance::NameFor(const std::string& config_dir) {
  // A bus name element may not start with a digit.
  return std::string(kNamePrefix) + ".i" + base::Sha256Hex(config_dir).substr(0, 16);
}

SingleInstance::Claim SingleInstance::ClaimName(const std::string& name, ActivateFunc on_activate,
                                                const Activation& own, bool hand_over) {
  Claim claim;
  std::string why;
  auto impl = std::make_unique<Impl>();
  impl->on_activate = std::move(on_activate);
  impl->context = g_main_context_new();
  // The object is registered before the name is taken, from the thread
  // that will dispatch its calls.
  g_main_context_push_thread_default(impl->context);
  // The context is thread default during this call, so the connection dispatches its messages
  // there.
  impl->bus = ConnectSessionBus(&why);
  if (impl->bus) {
    impl->info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable kVTable = {Impl::OnCall, nullptr, nullptr, {}};
    // impl.get() is the user data that OnCall casts back. The Impl is not moved, so the pointer
    // stays valid.
    impl->object = g_dbus_connection_register_object(impl->bus, kObjectPath, impl->info->interfaces[0], &kVTable,
                                                     impl.get(), nullptr, nullptr);
  }
  g_main_context_pop_thread_default(impl->context);
  // Without a bus, the claim returns before outcome becomes kAlone, with only detail set.
  if (!impl->bus) {
    claim.detail = "没有会话总线（" + why + "）";
    return claim;
  }
  // From here on, every return that neither owns the name nor hands over reports kAlone.
  claim.outcome = Outcome::kAlone;

  // Twice at most: a holder that ended between the two calls leaves the
  // name free for the second round.
  for (int round = 0; round < 2; ++round) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &err);
    if (reply == nullptr) {
      claim.detail = "无法占用会话总线名称（" + TakeErrorMessage(err, "RequestName failed") + "）";
      return claim;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // kAlreadyOwner is accepted as ownership too.
    if (result == kPrimaryOwner || result == kAlreadyOwner) {
      Impl* raw = impl.get();
      // The loop and thread are created only once the name is owned. Claims that return earlier
      // leave them null, which the destructor checks.
      raw->loop = g_main_loop_new(raw->context, FALSE);
      raw->thread = std::thread([raw] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
      });
      claim.outcome = Outcome::kFirst;
      // impl moves into the instance. raw stays valid because the Impl object itself does not
      // move.
      claim.instance = std::shared_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
      return claim;
    }
    // Without hand_over, a taken name is reported at once and no Activate is sent.
    if (!hand_over) {
      claim.detail = "另一个实例正在运行";
      return claim;
    }
    // Taken: the holder shows itself.
    reply = g_dbus_connection_call_sync(impl->bus, name.c_str(), kObjectPath, kInterface, "Activate",
                                        g_variant_new("(@a{sv})", PlatformData(own)), nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, &err);
    if (reply != nullptr) {
      g_variant_unref(reply);
      claim.outcome = Outcome::kHandedOver;
      return claim;
    }
    // Only a vanished holder allows another round. For example, the holder exits after
    // RequestName, Activate fails with ServiceUnknown, and round two finds the name free.
    const bool gone = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    why = TakeErrorMessage(err, "Activate failed");
    // Any other error, such as no answer within 10 s, ends the loop.
    if (!gone) break;
  }
  // Reached after a non-vanishing error, or after both rounds found the holder gone.
  claim.detail = "正在运行的实例没有应答（" + why + "）";
  return claim;
}

}  // namespace larkspindle::platform
