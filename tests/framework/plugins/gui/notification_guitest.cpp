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
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The stand-in service, on a connection and main context of its own thread.
struct Service {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> shown;  // summary, body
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
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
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
    Responder r([&](bool ok, nlohmann::json v) { answer.set_value({ok, std::move(v)}); });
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
    Responder r2([&](bool ok, nlohmann::json v) { refused.set_value({ok, std::move(v)}); });
    InvokeRequest req2{"plugin:notification|notify", {{"title", "x"}}, {}, std::nullopt};
    ASSERT_TRUE(plugin.commands.invoke("notify", req2, r2));
    auto second = refused.get_future().get();
    EXPECT_FALSE(second.first);
    EXPECT_TRUE(second.second.is_string());
}

}  // namespace
}  // namespace halvrin::fw::plugins
