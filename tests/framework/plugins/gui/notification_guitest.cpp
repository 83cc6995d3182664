// Notifications reach the session's notification service: a small stand-in
// for org.freedesktop.Notifications on the test bus records what it is sent.
#include "framework/plugins/gui/notification.hpp"
#include "support/notification_service.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace halvrin::fw::plugins {
namespace {

// Calls one command and waits for its answer.
std::pair<bool, nlohmann::json> call(const Plugin& plugin, std::string_view command, nlohmann::json args) {
    // get() below blocks without turning a main loop, so this helper suits commands that answer
    // before invoke returns or from another thread. The responder refers to this local promise,
    // which is valid because the function does not return before the answer; a second answer would
    // make set_value throw.
    std::promise<std::pair<bool, nlohmann::json>> answer;
    Responder r([&](bool ok, JsonText v) { answer.set_value({ok, v.value()}); });
    InvokeRequest req{std::string(command), std::move(args), {}, std::nullopt};
    EXPECT_TRUE(plugin.commands.invoke(command, req, r)) << command;
    return answer.get_future().get();
}

// Chains the two steps a notify call goes through, binding the JSON arguments and then choosing
// the text, and passes on an error from either, so the cases below can compare values and messages
// alike.
Result<NotificationText> text_of(const nlohmann::json& args) {
    auto read = ipc::bind_args<NotifyArgs>("notify", args, false);
    if (!read) return fail(read.error());
    return notification_text(*read);
}

TEST(Notification, TextFromTheArguments) {
    EXPECT_EQ(text_of({{"title", "T"}, {"body", "B"}})->body, "B");
    // A title inside "options" wins over one beside it, and the body of the wrong type there does
    // not fail the call.
    EXPECT_EQ(text_of({{"options", {{"title", "T2"}, {"body", 5}}}, {"title", "T"}})->title, "T2");
    // "options" that is not an object is passed over and the outer title is used.
    EXPECT_EQ(text_of({{"options", "x"}, {"title", "T"}})->title, "T");
    EXPECT_EQ(text_of({{"body", "B"}}).error(), "command notify missing required key title");
    // Inside "options" a title of the wrong type counts as missing; the outer title in the next
    // case is reported as a type error instead.
    EXPECT_EQ(text_of({{"options", {{"title", 1}}}}).error(), "command notify missing required key title");
    EXPECT_EQ(text_of({{"title", 1}}).error(), "invalid args `title` for command `notify`: expected a string, found integer `1`");
    // Cut to 4096 bytes, never inside a character; a text that fits is whole.
    EXPECT_EQ(text_of({{"title", std::string(5000, 'x')}})->title.size(), 4096u);
    // "ä" takes two bytes in UTF-8: 4095 + 2 = 4097 is one too many, and a cut at 4096 would split
    // it, so the whole character goes and 4095 bytes stay.
    EXPECT_EQ(text_of({{"title", std::string(4095, 'x') + "ä"}})->title, std::string(4095, 'x'));
    // 4094 + 2 = 4096 fits exactly, so nothing is cut.
    EXPECT_EQ(text_of({{"title", std::string(4094, 'x') + "ä"}})->title, std::string(4094, 'x') + "ä");
    // "€" takes three bytes: 4094 + 3 = 4097, so the cut falls back by two bytes to 4094.
    EXPECT_EQ(text_of({{"title", std::string(4094, 'x') + "€"}})->title, std::string(4094, 'x'));
    EXPECT_EQ(text_of({{"title", "Café"}, {"body", "Grüße, Jörg ✓"}})->title, "Café");
    EXPECT_EQ(text_of({{"title", "Café"}, {"body", "Grüße, Jörg ✓"}})->body, "Grüße, Jörg ✓");
}

TEST(Notification, ShownThroughTheSessionService) {
    auto service = std::make_unique<test::NotificationService>();
    auto plugin = notification_plugin("Halvrin Dorv");
    std::promise<std::pair<bool, nlohmann::json>> answer;
    Responder r([&](bool ok, JsonText v) { answer.set_value({ok, v.value()}); });
    // The request carries the full prefixed command name, while invoke is given the bare one.
    InvokeRequest req{"plugin:notification|notify", {{"title", "Neue Mail"}, {"body", "von Anna"}}, {}, std::nullopt};
    ASSERT_TRUE(plugin.commands.invoke("notify", req, r));
    auto got = answer.get_future().get();
    EXPECT_TRUE(got.first) << got.second;
    ASSERT_EQ(service->shown().size(), 1u);
    EXPECT_EQ(service->shown()[0], (test::NotificationService::Shown{"Neue Mail", "von Anna"}));
    // Takes the service off the bus while the plug-in lives on, so the second half uses the same
    // plug-in without it.
    service.reset();

    // Without the service the call is refused with the bus's error, not lost.
    std::promise<std::pair<bool, nlohmann::json>> refused;
    Responder r2([&](bool ok, JsonText v) { refused.set_value({ok, v.value()}); });
    InvokeRequest req2{"plugin:notification|notify", {{"title", "x"}}, {}, std::nullopt};
    ASSERT_TRUE(plugin.commands.invoke("notify", req2, r2));
    auto second = refused.get_future().get();
    EXPECT_FALSE(second.first);
    // Only the kind of value is checked, as the wording of the error comes from the bus.
    EXPECT_TRUE(second.second.is_string());
}

// One plug-in instance serves the whole test, so its notifications and channels add up from step
// to step and the expected counts depend on the order of the calls.
TEST(Notification, PermissionActiveListAndChannelsWithTheLinuxMeaning) {
    using Json = nlohmann::json;
    auto plugin = notification_plugin("Halvrin Dorv");
    auto ok = [](Json v) { return std::pair<bool, Json>{true, std::move(v)}; };
    // No service on the bus: no permission, and nothing is kept.
    EXPECT_EQ(call(plugin, "is_permission_granted", Json::object()), ok(false));
    EXPECT_EQ(call(plugin, "request_permission", Json::object()), ok("denied"));

    auto service = std::make_unique<test::NotificationService>();
    EXPECT_EQ(call(plugin, "is_permission_granted", Json::object()), ok(true));
    EXPECT_EQ(call(plugin, "permission_state", Json::object()), ok("granted"));
    EXPECT_EQ(call(plugin, "check_permissions", Json::object()), ok({{"display", "granted"}}));
    // Without an id the plug-in assigns one, here 1, and answers with it; the next call brings its
    // own id 7 and gets that back.
    EXPECT_EQ(call(plugin, "show", {{"options", {{"title", "Eins"}, {"body", "b"}}}}), ok(1));
    EXPECT_EQ(call(plugin, "show", {{"options", {{"title", "Sieben"}, {"id", 7}}}}), ok(7));
    // A batch answers null instead of ids. Its two entries bring the active list to 1 + 1 + 2 = 4.
    EXPECT_EQ(call(plugin, "batch", {{"notifications", {{{"title", "Zwei"}}, {{"title", "Drei"}}}}}), ok(nullptr));
    auto active = call(plugin, "get_active", Json::object());
    ASSERT_TRUE(active.first);
    ASSERT_EQ(active.second.size(), 4u) << active.second;
    EXPECT_EQ(active.second[0], Json({{"id", 1}, {"title", "Eins"}, {"body", "b"}}));
    EXPECT_EQ(active.second[1]["id"], 7);
    // Entries may be a bare id or an object with an id, and the unknown 999 does not fail the
    // call. Two of the four go, so two remain.
    EXPECT_EQ(call(plugin, "remove_active", {{"notifications", {7, {{"id", 1}}, 999}}}), ok(nullptr));
    EXPECT_EQ(call(plugin, "get_active", Json::object()).second.size(), 2u);
    EXPECT_EQ(service->shown().size(), 4u);
    // The service's own ids of "Eins" and "Sieben".
    EXPECT_EQ(service->closed(), (std::vector<std::uint32_t>{2, 1}));
    // Bounds: a batch, the list of active ones.
    Json many = Json::array();
    for (int i = 0; i < 33; ++i) many.push_back({{"title", "x"}});
    EXPECT_EQ(call(plugin, "batch", {{"notifications", many}}),
              (std::pair<bool, Json>{false, "invalid args `notifications` for command `batch`: too many notifications"}));
    // All 70 calls succeed although the two left over plus these exceed the bound: it limits what
    // is remembered, not what may be shown.
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(call(plugin, "notify", {{"title", "n"}}).first);
    EXPECT_EQ(call(plugin, "get_active", Json::object()).second.size(), kMaxActiveNotifications);
    EXPECT_EQ(call(plugin, "show", {{"options", {{"body", "ohne"}}}}),
              (std::pair<bool, Json>{false, "command show missing required key title"}));
    service.reset();

    // The remaining commands run with the service gone and still answer, since pending
    // notifications, channels and action types do not need it.
    EXPECT_EQ(call(plugin, "get_pending", Json::object()), ok(Json::array()));
    EXPECT_EQ(call(plugin, "cancel", {{"notifications", {1}}}), ok(nullptr));
    EXPECT_EQ(call(plugin, "create_channel", {{"channel", {{"id", "mail"}, {"name", "Mail"}, {"importance", 3}}}}),
              ok(nullptr));
    EXPECT_EQ(call(plugin, "list_channels", Json::object()),
              ok(Json::array({{{"id", "mail"}, {"name", "Mail"}, {"importance", 3}}})));
    // A channel without a name and one with an overlong name are refused and must not take a
    // place, or the count below would not come out.
    EXPECT_FALSE(call(plugin, "create_channel", {{"channel", {{"id", "x"}}}}).first);
    EXPECT_FALSE(call(plugin, "create_channel", {{"channel", {{"id", "x"}, {"name", std::string(5000, 'n')}}}}).first);
    // "mail" and these 63 make 64 channels, which is the limit: the next one is refused.
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(call(plugin, "create_channel", {{"channel", {{"id", std::to_string(i)}, {"name", "c"}}}}), ok(nullptr));
    }
    EXPECT_EQ(call(plugin, "create_channel", {{"channel", {{"id", "one-more"}, {"name", "c"}}}}),
              (std::pair<bool, Json>{false, "too many channels"}));
    // Deleting "mail" takes the list from 64 to 63.
    EXPECT_EQ(call(plugin, "delete_channel", {{"id", "mail"}}), ok(nullptr));
    EXPECT_EQ(call(plugin, "list_channels", Json::object()).second.size(), 63u);
    EXPECT_EQ(call(plugin, "register_action_types", {{"types", {{{"id", "reply"}}}}}), ok(nullptr));
}

}  // namespace
}  // namespace halvrin::fw::plugins
