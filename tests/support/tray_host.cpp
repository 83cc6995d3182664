/*
 * Exports a minimal StatusNotifierWatcher object from a private GLib main loop on its own thread,
 * and separately offers client calls that read and click the items registered there. The
 * constructor returns once that thread has exported the object and asked for the name; the
 * destructor stops the loop and joins before it releases what the thread uses. Registrations are
 * written on the loop's thread and read through item() on the caller's, so a mutex guards the
 * list. The free functions share no state with the host: they reach an item only through the
 * TrayCall they are given.
 */
#include "tray_host.hpp"

#include <future>
#include <string_view>

namespace halvrin::test {

namespace {

// GDBus checks incoming calls against this description before it dispatches them, so on_call sees
// only the two methods here, each with one string argument, and on_get only these three
// properties.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// The returned variants are floating references that GDBus takes over, so nothing is released
// here.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
    std::string_view p(prop);
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

void TrayHost::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* s = nullptr;
        // "&s" lends a pointer into params instead of copying. It must be copied into the list
        // before the reply below, which gives up the invocation that keeps params alive.
        g_variant_get(params, "(&s)", &s);
        std::lock_guard lock(host->mu_);
        host->registered_.push_back({sender ? sender : "", s});
    }
    // Both methods get an empty reply. A host registration is acknowledged but leaves no record.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

TrayHost::TrayHost(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
        // Calls to the watcher are dispatched where it was registered: here.
        g_main_context_push_thread_default(context_);
        static const GDBusInterfaceVTable vtable = {&TrayHost::on_call, &on_get, nullptr, {}};
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // The object is exported before the name is requested, so a client that sees the name
        // appear finds the object already there. Passing `this` ties the registration to the
        // host's lifetime.
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                    nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // This only sends the request; the bus's answer is handled by the loop below.
        owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
        ready.set_value();
        g_main_loop_run(loop_);
        // Teardown runs on the thread that did the registration. The non-blocking iterations then
        // run what is still queued in the context, while the host's members still exist.
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
}

TrayHost::~TrayHost() {
    // Quitting makes g_main_loop_run return on the worker, which then cleans up using bus_ and
    // context_. Only after the join may these references be dropped.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(bus_);
}

std::optional<TrayHost::Item> TrayHost::item(const std::string& sender) const {
    std::lock_guard lock(mu_);
    // The search runs from newest to oldest, so an item that registers again replaces its earlier
    // entry. From sender ":1.5", "/a/b" gives {":1.5", "/a/b"}, while "org.x.Item" gives
    // {"org.x.Item", "/StatusNotifierItem"}.
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it) {
        if (!sender.empty() && it->sender != sender) continue;
        // The item registers either its object path (its bus name is the
        // sender) or its bus name (at the default path).
        if (it->service.starts_with("/")) return Item{it->sender, it->service};
        return Item{it->service, "/StatusNotifierItem"};
    }
    return std::nullopt;
}

// The closure owns its copy of the name but only borrows `bus`, which must outlive it. A call
// waits at most 30000 ms; the error's text is dropped, and a reply belongs to the caller, who must
// unref it.
TrayCall direct_tray_call(GDBusConnection* bus, std::string name) {
    return [bus, name = std::move(name)](const std::string& path, const char* iface, const char* method,
                                         GVariant* params) -> GVariant* {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &e);
        if (e) g_error_free(e);
        return r;
    };
}

std::string tray_property(const TrayCall& call, const std::string& item_path, const char* name) {
    GVariant* r = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return "";
    GVariant* v = nullptr;
    // Get wraps its answer in a variant. "(v)" hands out a new reference to the inner value, so
    // both `v` and `r` need an unref, after the text has been copied out.
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

std::vector<std::pair<std::string, int>> tray_menu(const TrayCall& call, const std::string& menu_path) {
    const gchar* none[] = {nullptr};
    // Asks for everything below the root: parent id 0, depth -1 for no limit, and an empty name
    // list for all properties. The reply is a revision followed by the layout (id, properties,
    // children), hence child 1 and then child 2. Only the root's direct children are listed, not
    // submenus.
    GVariant* r = call(menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
    std::vector<std::pair<std::string, int>> items;
    if (!r) return items;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "type", "&s", &type);
        // dbusmenu leaves out properties that have their default value, and a failed lookup leaves
        // the variable untouched, so an entry without "visible" counts as visible.
        gboolean visible = TRUE;
        g_variant_lookup(props, "visible", "b", &visible);
        // label and type point into props, so the copy has to be made before props is released.
        if (visible) items.emplace_back(type && std::string_view(type) == "separator" ? "-" : (label ? label : ""), id);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return items;
}

// Reads the menu afresh to turn the label into its current id, and clicks the first match. True
// means that the item answered the event; a failed call gives false, like a missing label.
bool tray_click(const TrayCall& call, const std::string& menu_path, const std::string& label) {
    for (const auto& [l, id] : tray_menu(call, menu_path)) {
        if (l != label) continue;
        GVariant* r = call(menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
        return r != nullptr;
    }
    return false;
}

}  // namespace halvrin::test
