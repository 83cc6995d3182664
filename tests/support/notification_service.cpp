/*
 * Answers desktop notification calls on a bus from a private GLib main loop and keeps what it was
 * asked to show and close. The constructor starts serve() on a new thread and waits until its
 * setup is over; from then on GDBus runs on_call() on that thread. shown_ and closed_ are shared
 * with the test's thread, so both sides take mu_. The destructor stops the loop, after which
 * serve() releases what it created.
 */
#include "notification_service.hpp"

#include <string_view>

namespace halvrin::test {

namespace {

// GDBus checks incoming calls against this description, so on_call() gets only the four methods
// declared here, with arguments of these types.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

NotificationService::NotificationService(std::string address) : address_(std::move(address)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    // `ready` lives on this stack, and the destructor needs context_ and loop_, which serve() sets
    // before it signals.
    started.wait();
}

NotificationService::~NotificationService() {
    // The quit is queued as a source on context_, so it runs inside the loop. If serve() has not
    // yet entered g_main_loop_run(), the source waits there, whereas a direct g_main_loop_quit()
    // could come too early and be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
}

std::vector<NotificationService::Shown> NotificationService::shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

std::vector<std::uint32_t> NotificationService::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void NotificationService::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* service = static_cast<NotificationService*>(self);
    const std::string_view m(method);
    if (m == "Notify") {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // "&s" lends pointers into params; the strings in Shown take copies that outlive the call.
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        std::lock_guard lock(service->mu_);
        service->shown_.push_back({summary, body});
        // Still under the lock, so the size is the position of the entry just added: with two kept
        // before, the reply is 3. The call's second argument is not read, so an update also adds
        // an entry.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(service->shown_.size())));
    } else if (m == "GetCapabilities") {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(params, "(u)", &id);
        std::lock_guard lock(service->mu_);
        service->closed_.push_back(id);
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    }
}

void NotificationService::serve(std::promise<void>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this has to come first.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                                      : g_strdup(address_.c_str());
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus != nullptr) {
        static const GDBusInterfaceVTable vtable = {&NotificationService::on_call, nullptr, nullptr, {}};
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // Registered before the name is requested, so a caller that sees the name owned also finds
        // the object.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
    }
    // Reached with or without a bus connection; otherwise the constructor would wait forever.
    ready.set_value();
    g_main_loop_run(loop_);
    if (bus != nullptr) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

}  // namespace halvrin::test
