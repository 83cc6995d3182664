// The road of a call: caller derivation from what the engine reports, the
// reading of a call, the permission check, command/plug-in/event routing,
// exactly one answer per call, and event delivery to listening web views.
#include "framework/acl.hpp"
#include "framework/bridge.hpp"
#include "framework/router.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace halvrin::fw {
namespace {

// Takes calls along their road: frame facts become a Caller, a name and a payload become a
// request, and a router with a real Authority answers it. The Bridge tests use the free functions
// alone. The RouterFixture tests share a setup of permission check, command handler, one plug-in
// and an emitter, made anew for each test; they send requests through its call(), which has
// recorder() write the outcome into an Answer. Listeners stay in the router between the calls of
// one test, so the order of those calls matters there.
struct Answer {
    int count = 0;
    bool ok = false;
    nlohmann::json value;
    std::string text;  // as the page gets it
};

// The lambda keeps a reference to `a`, so the Answer must outlive every copy of the Responder that
// may still answer.
Responder recorder(Answer& a) {
    return Responder([&a](bool ok, JsonText v) {
        ++a.count;
        a.ok = ok;
        a.value = v.value();
        // Comes last because take() gives the text away; value() has to be read before it.
        a.text = std::move(v).take();
    });
}

// One label serves as window and web view, so a test that says "hub" gets both.
Caller local_caller(std::string window = "main") {
    return {window, window, "halvrin://localhost/index.html", true, true};
}
// Differs from local_caller() only in the address and the flag for own pages, so a different
// answer to the same command comes from that alone.
Caller remote_caller(std::string window = "main") {
    return {window, window, "https://portal.example.org/x", false, true};
}

TEST(Bridge, CallerComesFromWhatTheEngineReports) {
    struct Case {
        const char* name;
        // An absent, an empty and a "null" origin all lead to an empty URL and a caller that is
        // not local, even when the frame address looks like an own page.
        std::optional<std::string> origin;
        std::optional<std::string> frame_url;
        // When this is absent the caller does not count as the main frame.
        std::optional<bool> main_frame;
        std::string url;
        bool local;
        bool is_main;
        // Rows that leave this out have no frames above. That is normal for a main frame, but a
        // subframe without any loses its local standing. One foreign or opaque origin in the list
        // is enough to lose it too, whatever the other entries are.
        std::vector<std::string> ancestors = {};
    };
    const Case cases[] = {
        {"own page", "halvrin://localhost", "halvrin://localhost/hub/index.html", true,
         "halvrin://localhost/hub/index.html", true, true},
        {"remote page", "https://portal.example.org", "https://portal.example.org/app?x=1", true,
         "https://portal.example.org/app?x=1", false, true},
        // A remote frame inside an own page stays remote.
        {"remote frame", "http://127.0.0.1:8080", "http://127.0.0.1:8080/f.html", false,
         "http://127.0.0.1:8080/f.html", false, false},
        // An address of another origin than the frame's is not its address.
        {"odd address", "https://a.example", "https://b.example/p", true, "https://a.example/", false, true},
        {"HTTPS default port", "HTTPS://Portal.Example.org:443", std::nullopt, std::nullopt,
         "https://portal.example.org/", false, false},
        // A sandboxed frame has an opaque origin, whatever its address says.
        {"opaque origin", "null", "halvrin://localhost/index.html", false, "", false, false},
        {"no origin", std::nullopt, "halvrin://localhost/index.html", true, "", false, true},
        {"blob frame", "", "blob:halvrin://localhost/1234", false, "", false, false},
        // Every frame above must show an app page too.
        {"own page in own page", "halvrin://localhost", "halvrin://localhost/f.html", false,
         "halvrin://localhost/f.html", true, false, {"halvrin://localhost", "halvrin://localhost"}},
        {"own page in a remote frame", "halvrin://localhost", "halvrin://localhost/f.html", false,
         "halvrin://localhost/f.html", false, false, {"https://evil.example", "halvrin://localhost"}},
        {"own page framed by a remote page", "halvrin://localhost", "halvrin://localhost/f.html", false,
         "halvrin://localhost/f.html", false, false, {"http://127.0.0.1:8080"}},
        {"own page in an opaque frame", "halvrin://localhost", "halvrin://localhost/f.html", false,
         "halvrin://localhost/f.html", false, false, {"null", "halvrin://localhost"}},
        // A frame taken out of its page has no frames above it any more.
        {"removed frame", "halvrin://localhost", "halvrin://localhost/f.html", false, "halvrin://localhost/f.html",
         false, false},
    };
    for (const auto& c : cases) {
        RequestFacts facts;
        facts.window = facts.webview = "main";
        facts.origin = c.origin;
        facts.frame_url = c.frame_url;
        // The view shows an own page in every row, so the remote rows prove that a frame does not
        // become local through the view around it.
        facts.view_uri = "halvrin://localhost/index.html";
        facts.main_frame = c.main_frame;
        facts.ancestors = c.ancestors;
        Caller caller = caller_from(facts);
        EXPECT_EQ(caller.url, c.url) << c.name;
        EXPECT_EQ(caller.local, c.local) << c.name;
        EXPECT_EQ(caller.main_frame, c.is_main) << c.name;
        EXPECT_EQ(caller.window, "main") << c.name;
    }
}

// The third argument of read_call() chooses the reading of the payload: false parses it as JSON
// into `args`, true decodes it from Base64 into `raw`. Errors name the command, so the page can
// tell which call failed.
TEST(Bridge, ReadingACall) {
    auto call = read_call("plugin:event|listen", R"({"event":"x","handler":1})", false, local_caller());
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->command, "plugin:event|listen");
    EXPECT_EQ(call->args["handler"], 1);
    EXPECT_FALSE(call->raw);

    // An empty payload is no JSON error: it reads as an object, so a command without arguments can
    // be called with nothing.
    auto empty = read_call("get_system_info", "", false, local_caller());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->args.is_object());

    auto bytes = read_call("x", "AAEC", true, local_caller());
    ASSERT_TRUE(bytes.ok());
    // AAEC decodes to the bytes 0, 1 and 2. The length is given because a string made from the
    // bare literal would end at its first byte, the NUL.
    EXPECT_EQ(*bytes->raw, std::string("\0\1\2", 3));

    auto bad = read_call("x", "{not json", false, local_caller());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid args for command `x`: the payload is not JSON");
    auto bad_bytes = read_call("x", "**", true, local_caller());
    ASSERT_FALSE(bad_bytes.ok());
    EXPECT_EQ(bad_bytes.error(), "invalid args for command `x`: the bytes payload is not Base64");
    // The empty payload was accepted above, so it is the empty name that is refused here.
    EXPECT_FALSE(read_call("", "", false, local_caller()).ok());
}

// The strings a page passes may hold what UTF-8 cannot carry; the web
// process then hands over their UTF-16 code units.
TEST(Bridge, PageTextsAreTakenWholeOrNotAtAll) {
    struct Case {
        PageText text;
        std::optional<std::string> clean;
        std::string shown;
    };
    // In DBFF DBFF DFFF the first unit is followed by another high surrogate, so it has no partner
    // and is escaped; the second pairs with DFFF to U+10FFFF, the bytes F4 8F BF BF. The length 19
    // counts 15 letters, the NUL and `zzz`; without it the text would end at the NUL.
    const Case cases[] = {
        {PageText("get_system_info"), "get_system_info", "get_system_info"},
        {PageText::from_units(u"get_system_info"), "get_system_info", "get_system_info"},
        {PageText::from_units(u"a\u00fc\U0001F600"), "a\xC3\xBC\xF0\x9F\x98\x80", "a\xC3\xBC\xF0\x9F\x98\x80"},
        {PageText::from_units(std::u16string(u"get_system_info\0zzz", 19)), std::nullopt, "get_system_info\\u0000zzz"},
        {PageText::from_units(u"x\xD800"), std::nullopt, "x\\ud800"},
        {PageText::from_units(u"\xDC00x"), std::nullopt, "\\udc00x"},
        {PageText::from_units(u"\xDBFF\xDBFF\xDFFF"), std::nullopt, "\\udbff\xF4\x8F\xBF\xBF"},
        {PageText::from_units(u"\xDFFF\xD800"), std::nullopt, "\\udfff\\ud800"},
        {PageText(std::string("a\0b", 3)), std::nullopt, std::string("a\0b", 3)},
        {PageText("bad\xFF"), std::nullopt, "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_text(c.text), c.clean) << c.shown;
        EXPECT_EQ(shown_text(c.text), c.shown);
    }
}

// A damaged name is answered as a command that is not found, a damaged payload as invalid
// arguments. Nothing is cut at the NUL: the part before it is the name of another command, which
// the page did not ask for.
TEST(Bridge, CallsThatAreNotWholeTextOrNestTooDeepAreRefusedWhole) {
    const auto nul_name = PageText::from_units(std::u16string(u"get_system_info\0zzz", 19));
    EXPECT_EQ(read_call(nul_name, "{}", false, local_caller()).error(), "Command get_system_info\\u0000zzz not found");
    EXPECT_EQ(read_call(PageText::from_units(u"plugin:store|get\xD800"), "{}", false, local_caller()).error(),
              "Command plugin:store|get\\ud800 not found");
    const std::string refused_body =
        "invalid args for command `plugin:store|set`: the payload holds a NUL character or an unpaired surrogate";
    // The first 11 units are a complete JSON object, followed by a NUL and `{}`, 14 in all. A
    // reader that stopped at the NUL would take the call as good.
    for (const auto& body : {PageText::from_units(std::u16string(u"{\"key\":\"k\"}\0{}", 14)),
                             PageText::from_units(u"{\"key\":\"\xD800\"}")}) {
        EXPECT_EQ(read_call("plugin:store|set", body, false, local_caller()).error(), refused_body);
        // The same message with the bytes flag set shows that the text is checked before any
        // Base64 decoding.
        EXPECT_EQ(read_call("plugin:store|set", body, true, local_caller()).error(), refused_body);
    }
    // The payload's own object is the first of the 127 levels.
    auto nested = [](int depth) { return "{\"v\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    // 126 arrays inside the object make 127 levels, the deepest that is accepted.
    auto fits = read_call("plugin:store|set", nested(126), false, local_caller());
    ASSERT_TRUE(fits.ok()) << fits.error();
    // The payload opens with five characters before the brackets, so bracket 127, which opens
    // level 128, stands in column 5 + 127 = 132. With 100000 brackets the column is the same:
    // parsing ends at the first level too many, and the depth of the input costs no further stack.
    for (int depth : {127, 100000}) {
        EXPECT_EQ(read_call("plugin:store|set", nested(depth), false, local_caller()).error(),
                  "invalid args for command `plugin:store|set`: recursion limit exceeded at line 1 column 132");
    }
}

// encode_value() gives JSON text, so a string comes back with its quotes, and a byte that is not
// UTF-8 is replaced instead of failing the reply. event_script() puts event name, listener ids and
// payload into one object; the `&&` before the call makes the script do nothing in a page that
// lacks the receiving function.
TEST(Bridge, RepliesAndEventScriptsAreSafeJson) {
    EXPECT_EQ(encode_value("Command x not found"), R"("Command x not found")");
    EXPECT_EQ(encode_value(std::string("a\xFF")), "\"a\xEF\xBF\xBD\"");
    const std::uint64_t ids[] = {3, 9};
    EXPECT_EQ(event_script("mail-new", nlohmann::json{{"t", "</script>'\""}}, ids),
              R"(window.__HALVRIN_EVENT__ && window.__HALVRIN_EVENT__({"event":"mail-new","ids":[3,9],"payload":{"t":"</script>'\""}});)");
    // A payload the core wrote goes in as it stands, members in its order.
    EXPECT_EQ(event_script("mail-new", JsonText::written(R"({"type":"ready","accountId":"a","uids":[]})"), ids),
              R"(window.__HALVRIN_EVENT__ && window.__HALVRIN_EVENT__({"event":"mail-new","ids":[3,9],"payload":{"type":"ready","accountId":"a","uids":[]}});)");
    // A JSON library object would sort its members by key and give `a` first; written text keeps
    // `b` first.
    EXPECT_EQ(encode_value(JsonText::written(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

// A router with the real permission authority: one plug-in key granted to
// local pages of "main", event commands to local pages of "main" and "hub".
struct RouterFixture : ::testing::Test {
    // The router's check shares this object, so a capability that a test adds later counts for the
    // next call.
    std::shared_ptr<Authority> authority;
    // Optional because it can be built only in SetUp(), once the authority exists.
    std::optional<Router> router;
    // Names of the handlers that ran, in order; a refused call must leave no entry.
    std::vector<std::string> handled;
    // Target, event name and payload of each emitted event, in order; the target is absent for
    // `emit`.
    std::vector<std::tuple<std::optional<std::string>, std::string, nlohmann::json>> emitted;

    void SetUp() override {
        // A label given here matches as a whole: the grant for `main` does not cover the window
        // `main2`.
        auto grant = [](std::vector<std::string> windows) {
            CommandGrant g;
            for (auto& w : windows) g.windows.push_back(*LabelPattern::compile(w));
            return g;
        };
        ResolvedGrants grants;
        grants.allowed["plugin:store|get"] = {grant({"main"})};
        for (auto c : {"listen", "unlisten", "emit", "emit_to"}) {
            grants.allowed[std::string("plugin:event|") + c] = {grant({"hub", "main"})};
        }
        authority = std::make_shared<Authority>(ManifestCatalogue{}, std::move(grants));
        // Captures the shared pointer by value, so the authority lives at least as long as the
        // check that uses it.
        router.emplace([a = authority](std::string_view cmd, const Caller& c) { return a->check(cmd, c); });
        // The return value says whether the handler claims the command. On false the router itself
        // answers that the command was not found.
        router->set_command_handler([this](InvokeRequest& req, const Responder& res) {
            if (req.command == "sync_cmd") {
                handled.push_back(req.command);
                res.resolve(1);
                return true;
            }
            // Nothing resolves this call, yet the page gets a refusal, `the command ended without
            // an answer`, once the responder is gone. That is the one answer call() asks for.
            if (req.command == "silent_cmd") {
                handled.push_back(req.command);
                return true;  // claims it but drops the responder
            }
            return false;
        });
        ipc::Dispatcher store;
        (void)store.add(ipc::Sync<ipc::NoArgs>{"get"}, [this](const ipc::NoArgs&) -> Result<nlohmann::json> {
            handled.push_back("store:get");
            return "value";
        });
        // The full address is put together from two places: `store` is named here and `get` in the
        // dispatcher, which gives plugin:store|get.
        router->add_plugin("store", store);
        router->set_emitter([this](std::optional<std::string> target, std::string event, JsonText payload) {
            emitted.emplace_back(std::move(target), std::move(event), payload.value());
        });
    }

    // Sends one request through the router and hands back its answer. The Answer is a local
    // variable, so the answer must arrive before dispatch() returns; a count of 1 proves that it
    // did and that no second one came with it.
    Answer call(std::string command, nlohmann::json args, Caller caller) {
        Answer a;
        router->dispatch({std::move(command), std::move(args), std::move(caller), std::nullopt}, recorder(a));
        EXPECT_EQ(a.count, 1);
        return a;
    }
};

// Permission is decided before existence: `no_such` from a remote page is refused as not allowed,
// so such a page cannot learn which commands there are. Own pages pass the check for plain
// commands and are then told `not found`. Names are compared exactly, so a capital letter or a
// trailing space makes another command.
TEST_F(RouterFixture, RoutesAndRefusesWithExactTexts) {
    struct Case {
        const char* command;
        Caller caller;
        bool ok;
        nlohmann::json value;
    };
    const Case cases[] = {
        {"sync_cmd", local_caller("chat"), true, 1},  // own commands answer any window's own pages
        {"Sync_cmd", local_caller(), false, "Command Sync_cmd not found"},
        {"sync_cmd ", local_caller(), false, "Command sync_cmd  not found"},
        {"sync_cmd", remote_caller(), false, "Command sync_cmd not allowed by ACL"},
        {"no_such", remote_caller(), false, "Command no_such not allowed by ACL"},
        {"plugin:store|get", local_caller(), true, "value"},
        {"plugin:store|get", local_caller("chat"), false, "Command plugin:store|get not allowed by ACL"},
        {"plugin:store|get", local_caller("main2"), false, "Command plugin:store|get not allowed by ACL"},
        {"plugin:store|get", remote_caller(), false, "Command plugin:store|get not allowed by ACL"},
        {"plugin:STORE|get", local_caller(), false, "Command plugin:STORE|get not allowed by ACL"},
        {"plugin:local-actions|status", local_caller(), false, "Command plugin:local-actions|status not allowed by ACL"},
        {"silent_cmd", local_caller(), false, "the command ended without an answer"},
    };
    for (const auto& c : cases) {
        // The braces make a null JSON value, not an empty object; the plug-in command without
        // arguments accepts it.
        auto a = call(c.command, {}, c.caller);
        EXPECT_EQ(a.ok, c.ok) << c.command;
        EXPECT_EQ(a.value, c.value) << c.command;
    }
    // Refused calls never reach a handler.
    EXPECT_EQ(handled, (std::vector<std::string>{"sync_cmd", "store:get", "silent_cmd"}));
}

// Adding a capability must leave the grants from SetUp() in force, and registering `store` again
// with nothing in it takes the place of the first registration. The call therefore passes the
// permission check and fails only at the lookup, which gives `not found` and not `not allowed`.
TEST_F(RouterFixture, GrantedKeyOfAPluginThatIsNotThereIsNotFound) {
    Capability cap;
    cap.windows = {"main"};
    ASSERT_TRUE(authority->add_capability(cap).ok());
    router->add_plugin("store", {});
    auto a = call("plugin:store|get", {}, local_caller());
    EXPECT_EQ(a.value, "Command plugin:store|get not found");
}

// The steps build on each other: listeners are added, counted, removed and then brought to the
// limit. `listen` answers with the handler number it was given, and `unlisten` takes that number
// back as `eventId`.
TEST_F(RouterFixture, EventCommandsRecordListenersPerWebView) {
    EXPECT_EQ(call("plugin:event|listen", {{"event", "mail-new"}, {"handler", 4}}, local_caller()).value, 4);
    EXPECT_EQ(call("plugin:event|listen", {{"event", "mail-new"}, {"handler", 7}}, local_caller("hub")).value, 7);
    EXPECT_EQ(call("plugin:event|listen", {{"event", "deep-link"}, {"handler", 5}}, local_caller()).value, 5);

    // A remote page and a window without the grant register nothing.
    EXPECT_FALSE(call("plugin:event|listen", {{"event", "mail-new"}, {"handler", 1}}, remote_caller()).ok);
    EXPECT_FALSE(call("plugin:event|listen", {{"event", "mail-new"}, {"handler", 1}}, local_caller("chat")).ok);

    // One target per web view, with the ids for this event only: handler 5 of `main` listens to
    // another event and is left out. `hub` comes first although `main` listened first.
    auto targets = router->events().targets("mail-new");
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].webview, "hub");
    EXPECT_EQ(targets[1].webview, "main");
    EXPECT_EQ(targets[1].ids, std::vector<std::uint64_t>{4});
    EXPECT_EQ(router->events().targets("mail-new", "hub").size(), 1u);
    EXPECT_TRUE(router->events().targets("mail-outbox").empty());

    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "mail-new"}, {"eventId", 4}}, local_caller()).ok);
    EXPECT_EQ(router->events().targets("mail-new").size(), 1u);
    // Drops all that `main` listens to, whatever the event. The loop below relies on it: with a
    // listener left over, its last call would already be over the limit.
    router->events().forget("main");
    EXPECT_TRUE(router->events().targets("deep-link").empty());

    // A page cannot make the listeners grow without end.
    for (std::uint64_t id = 0; id < EventHub::kMaxListenersPerView; ++id) {
        ASSERT_TRUE(call("plugin:event|listen", {{"event", id % 2 ? "a" : "b"}, {"handler", id}}, local_caller()).ok);
    }
    // The loop gave handler 1 to `a`, so this adds nothing and passes although the view is full.
    EXPECT_TRUE(call("plugin:event|listen", {{"event", "a"}, {"handler", 1}}, local_caller()).ok);  // held already
    auto full = call("plugin:event|listen", {{"event", "a"}, {"handler", 5000}}, local_caller());
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.value, "too many listeners");
    // The limit is counted for each web view, so a full `main` takes no room from `hub`.
    EXPECT_TRUE(call("plugin:event|listen", {{"event", "a"}, {"handler", 5000}}, local_caller("hub")).ok);
    // Frees one place, which the same call that was refused above can then take.
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "a"}, {"eventId", 1}}, local_caller()).ok);
    EXPECT_TRUE(call("plugin:event|listen", {{"event", "a"}, {"handler", 5000}}, local_caller()).ok);
    // Sent from `hub` because `main` is full again; the refusal can then come only from the name,
    // one character over the limit.
    auto named = call("plugin:event|listen", {{"event", std::string(EventHub::kMaxEventName + 1, 'e')}, {"handler", 1}},
                      local_caller("hub"));
    EXPECT_EQ(named.value, "invalid args `event` for command `listen`: event name too long");
}

// An empty `error` marks a call that must succeed. The event name is checked before the target:
// `emit_to` with a bad name and no target reports the name. For `handler`, the text "1" is refused
// for its type and -1 for its range.
TEST_F(RouterFixture, EventCommandArgumentsAreChecked) {
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    const Case cases[] = {
        {"plugin:event|listen", {{"handler", 1}}, "command listen missing required key event"},
        {"plugin:event|listen", {{"event", "x"}}, "command listen missing required key handler"},
        {"plugin:event|listen", {{"event", 3}, {"handler", 1}},
         "invalid args `event` for command `listen`: expected a string, found integer `3`"},
        {"plugin:event|listen", {{"event", "x"}, {"handler", "1"}},
         "invalid args `handler` for command `listen`: expected u64, found a string"},
        {"plugin:event|listen", {{"event", "x"}, {"handler", -1}},
         "invalid args `handler` for command `listen`: u64 out of range: -1"},
        {"plugin:event|unlisten", {{"event", "x"}}, "command unlisten missing required key eventId"},
        {"plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}},
         "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
         "`/`, `:` and `_`."},
        {"plugin:event|emit_to", {{"event", "x"}}, "command emit_to missing required key target"},
        {"plugin:event|emit_to", {{"event", "bad name!"}}, "invalid args `event` for command `emit_to`: Event name "
                                                           "must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
        {"plugin:event|emit", {{"event", "x"}}, ""},  // answered: nothing wrong
    };
    for (const auto& c : cases) {
        auto a = call(c.command, c.args, local_caller());
        if (c.error.empty()) {
            EXPECT_TRUE(a.ok) << c.command << ": " << a.value;
            continue;
        }
        EXPECT_FALSE(a.ok) << c.error;
        EXPECT_EQ(a.value, c.error);
    }
    // Two of the refused `listen` calls name the valid event `x` with a bad handler; neither may
    // leave a listener behind.
    EXPECT_TRUE(router->events().targets("x").empty());
}

// `emit` reaches the emitter without a target, `emit_to` with the label from its arguments. A
// payload that is left out arrives as JSON null, and the call still succeeds.
TEST_F(RouterFixture, PagesEmitThroughTheEmitter) {
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "a"}, {"payload", {1, 2}}}, local_caller()).ok);
    EXPECT_TRUE(call("plugin:event|emit_to", {{"event", "b"}, {"target", "hub"}}, local_caller()).ok);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(std::get<0>(emitted[0]), std::nullopt);
    EXPECT_EQ(std::get<2>(emitted[0]), nlohmann::json({1, 2}));
    EXPECT_EQ(std::get<0>(emitted[1]), "hub");
    EXPECT_EQ(std::get<2>(emitted[1]), nullptr);
}

// An address needs the prefix, a plug-in name, the bar and a command name, neither name empty.
// Text without the prefix, such as `get_system_info`, is no address but a plain command.
TEST(PluginAddress, Parsing) {
    auto a = parse_plugin_address("plugin:local-actions|open_url");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->plugin, "local-actions");
    EXPECT_EQ(a->command, "open_url");
    for (auto bad : {"plugin:", "plugin:x", "plugin:|y", "plugin:x|", "get_system_info"}) {
        EXPECT_FALSE(parse_plugin_address(bad)) << bad;
    }
}

}  // namespace
}  // namespace halvrin::fw
