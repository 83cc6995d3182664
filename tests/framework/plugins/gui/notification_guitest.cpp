// Notifications reach the session's notification service: a small stand-in
// for org.freedesktop.Notifications on the test bus records what it is sent.
#include "framework/plugins/gui/notification.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace halvrin::fw::plugins {
namespace {

constexpr const char* kXml = R"(<node>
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

// The stand-in service, on a connection and main context of its own thread.
struct Service {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> shown;  // summary, body
    std::vector<std::uint32_t> closed;                       // service ids
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::promise<void> ready;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* s = static_cast<Service*>(self);
        std::string_view m(method);
        if (m == "Notify") {
            const gchar *summary = nullptr, *body = nullptr;
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            std::lock_guard lock(s->mu);
            s->shown.emplace_back(summary, body);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(s->shown.size())));
        } else if (m == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            std::lock_guard lock(s->mu);
            s->closed.push_back(id);
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
        }
    }

    void start() {
        thread = std::thread([this] {
            ctx = g_main_context_new();
            g_main_context_push_thread_default(ctx);
            loop = g_main_loop_new(ctx, FALSE);
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
                address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
            static const GDBusInterfaceVTable vtable = {&Service::on_call, nullptr, nullptr, {}};
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
            if (r) g_variant_unref(r);
            ready.set_value();
            g_main_loop_run(loop);
            g_object_unref(bus);
            g_main_loop_unref(loop);
            g_main_context_pop_thread_default(ctx);
            g_main_context_unref(ctx);
        });
        ready.get_future().wait();
    }
    void stop() {
        g_main_context_invoke(ctx, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        thread.join();
    }
};

// Calls one command and waits for its answer.
std::pair<bool, nlohmann::json> call(const Plugin& plugin, std::string_view command, nlohmann::json args) {
    std::promise<std::pair<bool, nlohmann::json>> answer;
    Responder r([&](bool ok, JsonText v) { answer.set_value({ok, v.value()}); });
    InvokeRequest req{std::string(command), std::move(args), {}, std::nullopt};
    EXPECT_TRUE(plugin.commands.invoke(command, req, r)) << command;
    return answer.get_future().get();
}

Result<NotificationText> text_of(const nlohmann::json& args) {
    auto read = ipc::bind_args<NotifyArgs>("notify", args, false);
    if (!read) return fail(read.error());
    return notification_text(*read);
}

TEST(Notification, TextFromTheArguments) {
    EXPECT_EQ(text_of({{"title", "T"}, {"body", "B"}})->body, "B");
    EXPECT_EQ(text_of({{"options", {{"title", "T2"}, {"body", 5}}}, {"title", "T"}})->title, "T2");
    EXPECT_EQ(text_of({{"options", "x"}, {"title", "T"}})->title, "T");
    EXPECT_EQ(text_of({{"body", "B"}}).error(), "command notify missing required key title");
    EXPECT_EQ(text_of({{"options", {{"title", 1}}}}).error(), "command notify missing required key title");
    EXPECT_EQ(text_of({{"title", 1}}).error(), "invalid args `title` for command `notify`: expected a string, found integer `1`");
    // Cut to 4096 bytes, never inside a character; a text that fits is whole.
    EXPECT_EQ(text_of({{"title", std::string(5000, 'x')}})->title.size(), 4096u);
    EXPECT_EQ(text_of({{"title", std::string(4095, 'x') + "ä"}})->title, std::string(4095, 'x'));
    EXPECT_EQ(text_of({{"title", std::string(4094, 'x') + "ä"}})->title, std::string(4094, 'x') + "ä");
    EXPECT_EQ(text_of({{"title", std::string(4094, 'x') + "€"}})->title, std::string(4094, 'x'));
    EXPECT_EQ(text_of({{"title", "Café"}, {"body", "Grüße, Jörg ✓"}})->title, "Café");
    EXPECT_EQ(text_of({{"title", "Café"}, {"body", "Grüße, Jörg ✓"}})->body, "Grüße, Jörg ✓");
}

TEST(Notification, ShownThroughTheSessionService) {
    Service service;
    service.start();
    auto plugin = notification_plugin("Halvrin Dorv");
    std::promise<std::pair<bool, nlohmann::json>> answer;
    Responder r([&](bool ok, JsonText v) { answer.set_value({ok, v.value()}); });
    InvokeRequest req{"plugin:notification|notify", {{"title", "Neue Mail"}, {"body", "von Anna"}}, {}, std::nullopt};
    ASSERT_TRUE(plugin.commands.invoke("notify", req, r));
    auto got = answer.get_future().get();
    EXPECT_TRUE(got.first) << got.second;
    {
        std::lock_guard lock(service.mu);
        ASSERT_EQ(service.shown.size(), 1u);
        EXPECT_EQ(service.shown[0], (std::pair<std::string, std::string>{"Neue Mail", "von Anna"}));
    }
    service.stop();

    // Without the service the call is refused with the bus's error, not lost.
    std::promise<std::pair<bool, nlohmann::json>> refused;
    Responder r2([&](bool ok, JsonText v) { refused.set_value({ok, v.value()}); });
    InvokeRequest req2{"plugin:notification|notify", {{"title", "x"}}, {}, std::nullopt};
    ASSERT_TRUE(plugin.commands.invoke("notify", req2, r2));
    auto second = refused.get_future().get();
    EXPECT_FALSE(second.first);
    EXPECT_TRUE(second.second.is_string());
}

TEST(Notification, PermissionActiveListAndChannelsWithTheLinuxMeaning) {
    using Json = nlohmann::json;
    auto plugin = notification_plugin("Halvrin Dorv");
    auto ok = [](Json v) { return std::pair<bool, Json>{true, std::move(v)}; };
    // No service on the bus: no permission, and nothing is kept.
    EXPECT_EQ(call(plugin, "is_permission_granted", Json::object()), ok(false));
    EXPECT_EQ(call(plugin, "request_permission", Json::object()), ok("denied"));

    Service service;
    service.start();
    EXPECT_EQ(call(plugin, "is_permission_granted", Json::object()), ok(true));
    EXPECT_EQ(call(plugin, "permission_state", Json::object()), ok("granted"));
    EXPECT_EQ(call(plugin, "check_permissions", Json::object()), ok({{"display", "granted"}}));
    EXPECT_EQ(call(plugin, "show", {{"options", {{"title", "Eins"}, {"body", "b"}}}}), ok(1));
    EXPECT_EQ(call(plugin, "show", {{"options", {{"title", "Sieben"}, {"id", 7}}}}), ok(7));
    EXPECT_EQ(call(plugin, "batch", {{"notifications", {{{"title", "Zwei"}}, {{"title", "Drei"}}}}}), ok(nullptr));
    auto active = call(plugin, "get_active", Json::object());
    ASSERT_TRUE(active.first);
    ASSERT_EQ(active.second.size(), 4u) << active.second;
    EXPECT_EQ(active.second[0], Json({{"id", 1}, {"title", "Eins"}, {"body", "b"}}));
    EXPECT_EQ(active.second[1]["id"], 7);
    EXPECT_EQ(call(plugin, "remove_active", {{"notifications", {7, {{"id", 1}}, 999}}}), ok(nullptr));
    EXPECT_EQ(call(plugin, "get_active", Json::object()).second.size(), 2u);
    {
        std::lock_guard lock(service.mu);
        EXPECT_EQ(service.shown.size(), 4u);
        // The service's own ids of "Eins" and "Sieben".
        EXPECT_EQ(service.closed, (std::vector<std::uint32_t>{2, 1}));
    }
    // Bounds: a batch, the list of active ones.
    Json many = Json::array();
    for (int i = 0; i < 33; ++i) many.push_back({{"title", "x"}});
    EXPECT_EQ(call(plugin, "batch", {{"notifications", many}}),
              (std::pair<bool, Json>{false, "invalid args `notifications` for command `batch`: too many notifications"}));
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(call(plugin, "notify", {{"title", "n"}}).first);
    EXPECT_EQ(call(plugin, "get_active", Json::object()).second.size(), kMaxActiveNotifications);
    EXPECT_EQ(call(plugin, "show", {{"options", {{"body", "ohne"}}}}),
              (std::pair<bool, Json>{false, "command show missing required key title"}));
    service.stop();

    EXPECT_EQ(call(plugin, "get_pending", Json::object()), ok(Json::array()));
    EXPECT_EQ(call(plugin, "cancel", {{"notifications", {1}}}), ok(nullptr));
    EXPECT_EQ(call(plugin, "create_channel", {{"channel", {{"id", "mail"}, {"name", "Mail"}, {"importance", 3}}}}),
              ok(nullptr));
    EXPECT_EQ(call(plugin, "list_channels", Json::object()),
              ok(Json::array({{{"id", "mail"}, {"name", "Mail"}, {"importance", 3}}})));
    EXPECT_FALSE(call(plugin, "create_channel", {{"channel", {{"id", "x"}}}}).first);
    EXPECT_FALSE(call(plugin, "create_channel", {{"channel", {{"id", "x"}, {"name", std::string(5000, 'n')}}}}).first);
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(call(plugin, "create_channel", {{"channel", {{"id", std::to_string(i)}, {"name", "c"}}}}), ok(nullptr));
    }
    EXPECT_EQ(call(plugin, "create_channel", {{"channel", {{"id", "one-more"}, {"name", "c"}}}}),
              (std::pair<bool, Json>{false, "too many channels"}));
    EXPECT_EQ(call(plugin, "delete_channel", {{"id", "mail"}}), ok(nullptr));
    EXPECT_EQ(call(plugin, "list_channels", Json::object()).second.size(), 63u);
    EXPECT_EQ(call(plugin, "register_action_types", {{"types", {{{"id", "reply"}}}}}), ok(nullptr));
}

}  // namespace
}  // namespace halvrin::fw::plugins
