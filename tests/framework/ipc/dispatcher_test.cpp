// The IPC machinery every command set shares: reading arguments into typed
// structs with the framework's texts, supplied values before arguments, the
// three ways of answering, exactly one answer per call, and handlers that
// throw.
#include "framework/ipc/dispatcher.hpp"
#include "support/reply.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvrin::fw::ipc {
namespace {

using nlohmann::json;
using test::Reply;
using test::request;

// The label and address set here come back in answers built from CallingWindow and Caller, so a
// change shows in the expected values below. Clearing window makes a caller that belongs to no
// window.
Caller local_main() {
    Caller c;
    c.window = c.webview = "main";
    c.url = "halvrin://localhost/index.html";
    c.local = true;
    return c;
}

// One member for each kind the binder treats differently: required plain values, optionals that
// may be left out or sent as null, and a record that is checked but not taken apart.
struct Sample {
    std::string text;
    std::uint32_t count = 0;
    std::optional<bool> flag;
    std::optional<json> extra;
    std::optional<std::vector<std::string>> names;
    // Must be sent as a JSON object. Its members are not read one by one: the object is kept whole
    // in value, and the name in the template argument is what error texts call the type.
    Unread<"Thing"> thing;
    // The order of this tuple is the order of reading, and the first failure ends it: with text
    // sent as 1 and count as "x", only text is reported.
    static constexpr auto fields =
        std::tuple{field("text", &Sample::text),   field("count", &Sample::count), field("flag", &Sample::flag),
                   field("extra", &Sample::extra), field("names", &Sample::names), field("thing", &Sample::thing)};
};

TEST(Binding, ReadsInFieldOrderWithTheFrameworksTexts) {
    // The last member says whether the argument may be left out, which holds for the std::optional
    // fields. The type names come from the member types, or from the given name for Unread.
    EXPECT_EQ(describe_args<Sample>(),
              (std::vector<ArgInfo>{{"text", "string", false},
                                    {"count", "u32", false},
                                    {"flag", "boolean", true},
                                    {"extra", "JSON value", true},
                                    {"names", "list of strings", true},
                                    {"thing", "Thing", false}}));
    EXPECT_TRUE(describe_args<NoArgs>().empty());

    const json thing = {{"a", 1}};
    struct Case {
        json payload;
        bool bytes;
        std::string error;  // empty: read
    };
    // A braced list becomes a JSON object only when each element is a pair that starts with a
    // string; so {"a", false} and {1, 2} here are arrays. Elements count from 0, which makes the
    // false after "a" element 1. A binary value gets the bytes text even when the bytes flag is
    // false, and an array is not matched to fields by position: its text counts as missing.
    const Case cases[] = {
        {{{"text", "t"}, {"count", 2}, {"thing", thing}}, false, ""},
        {{{"text", "t"}, {"count", 2}, {"thing", thing}, {"flag", nullptr}, {"extra", nullptr}}, false, ""},
        {{{"count", 2}}, false, "command sample missing required key text"},
        {{{"text", 1}, {"count", "x"}}, false, "invalid args `text` for command `sample`: expected a string, found integer `1`"},
        {{{"text", "t"}, {"count", -1}, {"thing", thing}}, false, "invalid args `count` for command `sample`: u32 out of range: -1"},
        {{{"text", "t"}, {"count", 1}, {"flag", "yes"}, {"thing", thing}}, false,
         "invalid args `flag` for command `sample`: expected a boolean, found a string"},
        {{{"text", "t"}, {"count", 1}, {"names", {"a", false}}, {"thing", thing}}, false,
         "invalid args `names` for command `sample`: element 1: expected a string, found boolean `false`"},
        {{{"text", "t"}, {"count", 1}, {"thing", {1, 2}}}, false,
         "invalid args `thing` for command `sample`: expected Thing as an object, found a list"},
        {{{"text", "t"}, {"count", 1}, {"thing", nullptr}}, false,
         "invalid args `thing` for command `sample`: expected Thing as an object, found null"},
        // A missing record is an argument error around the missing-key text;
        // a missing plain value is the bare text.
        {{{"text", "t"}, {"count", 1}}, false,
         "invalid args `thing` for command `sample`: command sample missing required key thing"},
        {{{"text", "t"}, {"thing", thing}}, false, "command sample missing required key count"},
        {{{"text", "t"}, {"count", 1}}, true,
         "command sample expected a value for key text but the IPC call used a bytes payload"},
        {json::binary({1}), false, "command sample expected a value for key text but the IPC call used a bytes payload"},
        {json::array({"t", 1}), false, "command sample missing required key text"},
    };
    for (const auto& c : cases) {
        auto r = bind_args<Sample>("sample", c.payload, c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.payload.dump() << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.payload.dump();
            EXPECT_EQ(r.error(), c.error);
        }
    }
    auto read = bind_args<Sample>("sample", {{"text", "t"}, {"count", 7}, {"flag", false}, {"extra", {1}}, {"thing", thing}}, false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "t");
    EXPECT_EQ(read->count, 7u);
    EXPECT_EQ(read->flag, false);
    // Both sides are the array [1], since a one-element list is not turned into the bare number.
    EXPECT_EQ(read->extra, json({1}));
    EXPECT_FALSE(read->names);
    EXPECT_EQ(read->thing.value, thing);
    // A command without arguments reads any payload, bytes too.
    EXPECT_TRUE(bind_args<NoArgs>("none", json::binary({1}), true));
}

// Kept in a StateStore and found there by its type, so its value carries over from one call to the
// next.
struct Counter {
    int value = 0;
};

struct TextArgs {
    std::string text;
    static constexpr auto fields = std::tuple{field("text", &TextArgs::text)};
};

// Both parameters are taken by value because the coroutine frame keeps its own copies of them.
// References would dangle once the task waits and the caller's objects are gone.
rt::Task<Result<json>> wait_then_answer(std::shared_ptr<rt::StopSignal> release, std::string tag) {
    co_await release->wait();
    co_return json(tag);
}

TEST(Dispatcher, SyncOnTheCallingThreadAsyncDetachedOnAWorker) {
    Dispatcher d;
    const auto caller_thread = std::this_thread::get_id();
    // The answer itself is the check: true only if the handler runs on the thread that called
    // invoke.
    ASSERT_TRUE(d.add(Sync<NoArgs>{"here"}, [&](const NoArgs&) -> Result<json> {
        return std::this_thread::get_id() == caller_thread;
    }));
    auto release = std::make_shared<rt::StopSignal>();
    // This lambda is not a coroutine; it hands its capture and the text on to one. The waiting
    // task then holds the signal and tag in its own frame and does not depend on the closure.
    ASSERT_TRUE(d.add(Async<TextArgs>{"later"}, [release](TextArgs a) { return wait_then_answer(release, a.text); }));

    Reply here;
    auto req = request("here", json::object(), local_main());
    ASSERT_TRUE(d.invoke("here", req, here.responder()));
    EXPECT_EQ(here.answers(), 1);  // before invoke returned
    EXPECT_EQ(here.get(), std::pair(true, json(true)));

    // Two calls of one command wait at the same time, which shows that each task keeps its own
    // arguments.
    Reply first, second;
    auto a = request("later", {{"text", "INBOX"}}, local_main());
    auto b = request("later", {{"text", "Sent"}}, local_main());
    ASSERT_TRUE(d.invoke("later", a, first.responder()));
    ASSERT_TRUE(d.invoke("later", b, second.responder()));
    // Neither task can finish before the release: the dispatcher did not wait.
    EXPECT_EQ(first.answers() + second.answers(), 0);
    // Both tasks wait on the same signal, so one stop lets both go on. Their answers come from
    // tasks, hence the wait before each is read.
    release->stop();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.get().second, "INBOX");
    EXPECT_EQ(second.get().second, "Sent");

    // A new handler does not change a task that already started, and the
    // task outlives the dispatcher that spawned it.
    auto later = std::make_shared<rt::StopSignal>();
    Reply third;
    {
        Dispatcher scoped;
        ASSERT_TRUE(scoped.add(Async<TextArgs>{"later"}, [later](TextArgs t) { return wait_then_answer(later, t.text); }));
        auto c = request("later", {{"text", "Drafts"}}, local_main());
        ASSERT_TRUE(scoped.invoke("later", c, third.responder()));
        // The third call is still waiting when its handler is replaced. If the task looked its
        // handler up again on waking, the answer would be "new" instead of "Drafts".
        ASSERT_TRUE(scoped.add(Async<TextArgs>{"later"}, [](TextArgs) -> rt::Task<Result<json>> { co_return json("new"); }));
    }
    later->stop();
    ASSERT_TRUE(third.wait());
    EXPECT_EQ(third.get().second, "Drafts");
}

// What a handler answers reaches the page as its text stands: a record's
// written text byte for byte, ordered JSON in insertion order, plain JSON
// with sorted keys; from the main thread and from a task alike.
TEST(Dispatcher, AnswersKeepTheOrderTheyWereMadeIn) {
    const std::string written = R"({"zeta":1,"alpha":{"b":"\u0001","a":[true,null]},"mid":"\u00e9/"})";
    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    ordered["zeta"] = 1;
    ordered["alpha"] = {{"b", 2}, {"a", 3}};
    const json sorted = {{"zeta", 1}, {"alpha", 2}};
    Dispatcher d;
    ASSERT_TRUE(d.add(Sync<NoArgs>{"written"}, [&](const NoArgs&) -> Result<JsonText> { return JsonText::written(written); }));
    ASSERT_TRUE(d.add(Sync<NoArgs>{"ordered"}, [&](const NoArgs&) -> Result<nlohmann::ordered_json> { return ordered; }));
    ASSERT_TRUE(d.add(Sync<NoArgs>{"sorted"}, [&](const NoArgs&) -> Result<json> { return sorted; }));
    // A coroutine lambda reads its captures through the closure, which must live until the body
    // has run. The loop below waits for each answer before the dispatcher and the captured values
    // go out of scope.
    ASSERT_TRUE(d.add(Async<NoArgs>{"written_later"},
                      [&](NoArgs) -> rt::Task<Result<JsonText>> { co_return JsonText::written(written); }));
    ASSERT_TRUE(d.add(Async<NoArgs>{"ordered_later"},
                      [&](NoArgs) -> rt::Task<Result<nlohmann::ordered_json>> { co_return ordered; }));
    // A failure reaches the page as JSON too: the message becomes a JSON string, so its inner
    // quotes come back escaped.
    ASSERT_TRUE(d.add(Async<NoArgs>{"refused_later"},
                      [](NoArgs) -> rt::Task<Result<JsonText>> { co_return fail("Kein \"Eintrag\""); }));
    const std::pair<const char*, std::string> cases[] = {
        {"written", written},
        {"ordered", R"({"zeta":1,"alpha":{"b":2,"a":3}})"},
        {"sorted", R"({"alpha":2,"zeta":1})"},
        {"written_later", written},
        {"ordered_later", R"({"zeta":1,"alpha":{"b":2,"a":3}})"},
        {"refused_later", R"("Kein \"Eintrag\"")"},
    };
    for (const auto& [name, text] : cases) {
        Reply r;
        auto req = request(name, json::object(), local_main());
        ASSERT_TRUE(d.invoke(name, req, r.responder()));
        ASSERT_TRUE(r.wait());
        // The raw text is compared because parsed JSON objects would be equal whatever order their
        // keys were written in.
        EXPECT_EQ(r.text(), text) << name;
    }
}

TEST(Dispatcher, SuppliedValuesInOrderThenArguments) {
    // Declared before the dispatcher, which keeps a pointer to it, and so destroyed after it.
    StateStore store;
    Dispatcher d;
    // The null first source stands for an application handle that was not set; the "app" command
    // at the end relies on that.
    d.set_sources({nullptr, &store});
    // The template names the arguments first and then the supplied values, but the handler gets
    // the supplied values first, in the listed order, and the arguments last.
    ASSERT_TRUE(d.add(Sync<TextArgs, CallingWindow, State<Counter, "Counter">, Caller>{"count"},
                      [](const CallingWindow& w, std::shared_ptr<Counter> counter, const Caller& c, const TextArgs& a)
                          -> Result<json> { return json({w.label, ++counter->value, c.url, a.text}); }));
    ASSERT_TRUE(d.add(Sync<NoArgs, AppHandle>{"app"}, [](AppHandle&, const NoArgs&) -> Result<json> { return json(1); }));
    // commands() lists "count" first, as it was added, although "app" sorts before it. A state
    // value goes by the name given in its template argument.
    EXPECT_EQ(d.commands()[0].supplied, (std::vector<std::string_view>{"window", "Counter", "caller"}));

    // These commands are synchronous, so the one answer is there when invoke returns. EXPECT is
    // used because ASSERT returns without a value and cannot stand in a lambda that returns one.
    auto call = [&](std::string name, json args, Caller caller) {
        Reply r;
        auto req = request(name, std::move(args), std::move(caller));
        EXPECT_TRUE(d.invoke(name, req, r.responder()));
        EXPECT_EQ(r.answers(), 1);
        return r.get();
    };
    // Three calls with empty arguments fail for three different reasons: no window, then no state,
    // then the missing text. Each failure shows only once the one before it is mended, which fixes
    // the order of the checks.
    Caller detached = local_main();
    detached.window.clear();
    EXPECT_EQ(call("count", json::object(), detached), std::pair(false, json("current webview is not a WebviewWindow")));
    EXPECT_EQ(call("count", json::object(), local_main()),
              std::pair(false, json("state not managed for field `state` on command `count`. You must call "
                                    "`.manage()` before using this command")));
    // The state is added after set_sources, so the store has to be searched at each call and not
    // when the command is added.
    store.manage(std::make_shared<Counter>());
    EXPECT_EQ(call("count", json::object(), local_main()), std::pair(false, json("command count missing required key text")));
    // The counter stands at 1 because the call before it failed while its arguments were read, and
    // its handler never ran.
    EXPECT_EQ(call("count", {{"text", "x"}}, local_main()),
              std::pair(true, json({"main", 1, "halvrin://localhost/index.html", "x"})));
    // The handler would answer 1, but a missing source ends the call before it.
    EXPECT_EQ(call("app", json::object(), local_main()), std::pair(false, json("the application handle is not set")));
}

TEST(Dispatcher, DeferredAnswersWhenItCan) {
    Dispatcher d;
    std::optional<Responder> kept;
    // The handler owns its responder. It may answer before returning, or move the responder out
    // and so keep the call open after it has returned.
    ASSERT_TRUE(d.add(Deferred<TextArgs>{"ask"}, [&](TextArgs a, Responder r) {
        if (a.text == "now") return r.resolve("at once");
        kept = std::move(r);
    }));
    Reply now, later, bad;
    auto a = request("ask", {{"text", "now"}}, local_main());
    auto b = request("ask", {{"text", "later"}}, local_main());
    auto c = request("ask", {{"text", 5}}, local_main());
    ASSERT_TRUE(d.invoke("ask", a, now.responder()));
    ASSERT_TRUE(d.invoke("ask", b, later.responder()));
    ASSERT_TRUE(d.invoke("ask", c, bad.responder()));
    EXPECT_EQ(now.get(), std::pair(true, json("at once")));
    EXPECT_EQ(later.answers(), 0);
    // Arguments that cannot be read are answered by the dispatcher without running the handler, so
    // kept still holds the responder of the "later" call.
    EXPECT_EQ(bad.get(), std::pair(false, json("invalid args `text` for command `ask`: expected a string, found integer `5`")));
    ASSERT_TRUE(kept);
    kept->resolve("closed");
    // Dropping a responder that has answered must not answer again; the count of 1 below covers
    // this.
    kept.reset();
    EXPECT_EQ(later.get(), std::pair(true, json("closed")));
    EXPECT_EQ(later.answers(), 1);
}

TEST(Dispatcher, FailuresAndExceptionsAnswerOnce) {
    Dispatcher d;
    ASSERT_TRUE(d.add(Sync<NoArgs>{"refuse"}, [](const NoArgs&) -> Result<json> { return fail("Kein Eintrag gefunden"); }));
    // The text of an exception does not reach the page. The answer names the command and says only
    // that there was an internal error, while a text given to fail goes out unchanged.
    ASSERT_TRUE(d.add(Sync<NoArgs>{"throw"}, [](const NoArgs&) -> Result<json> { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(d.add(Async<NoArgs>{"throw_later"}, [](NoArgs) -> rt::Task<Result<json>> {
        // The co_return below is not reached, but it makes the lambda a coroutine. Without it the
        // exception would leave a plain function before any task existed, and the task's path
        // would go untested.
        throw std::runtime_error("boom");
        co_return json(nullptr);
    }));
    // The responder parameter is destroyed as the exception leaves the handler, and still the call
    // gets exactly one answer, with the internal error text.
    ASSERT_TRUE(d.add(Deferred<NoArgs>{"throw_deferred"}, [](NoArgs, Responder) { throw std::runtime_error("boom"); }));
    // A null value is a success, distinct from a failure and from no answer.
    ASSERT_TRUE(d.add(Sync<NoArgs>{"null"}, [](const NoArgs&) -> Result<json> { return json(nullptr); }));
    const std::pair<const char*, std::pair<bool, json>> cases[] = {
        {"refuse", {false, "Kein Eintrag gefunden"}},
        {"throw", {false, "throw: interner Fehler"}},
        {"throw_later", {false, "throw_later: interner Fehler"}},
        {"throw_deferred", {false, "throw_deferred: interner Fehler"}},
        {"null", {true, nullptr}},
    };
    for (const auto& [name, want] : cases) {
        Reply r;
        auto req = request(name, json::object(), local_main());
        ASSERT_TRUE(d.invoke(name, req, r.responder()));
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(r.get(), want) << name;
        EXPECT_EQ(r.answers(), 1) << name;
    }
}

TEST(Dispatcher, UnknownNamesAndOtherDeclarations) {
    Dispatcher d;
    EXPECT_TRUE(d.empty());
    ASSERT_TRUE(d.add(Sync<TextArgs>{"get"}, [](const TextArgs& a) -> Result<json> { return a.text; }));
    Reply r;
    auto responder = r.responder();
    auto req = request("Get", {{"text", "x"}}, local_main());
    // Names match by case. For an unknown one invoke returns false, gives no answer and leaves the
    // arguments in the request, so the caller can still use both the request and the responder.
    EXPECT_FALSE(d.invoke("Get", req, responder));
    EXPECT_EQ(r.answers(), 0);
    EXPECT_EQ(req.args, json({{"text", "x"}}));
    // A name keeps its declaration: another one is refused, the same one
    // takes a new handler.
    auto other = d.add(Sync<NoArgs>{"get"}, [](const NoArgs&) -> Result<json> { return 1; });
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "get is declared with other arguments");
    // The argument type is the same here, but being synchronous or asynchronous is part of the
    // declaration as well.
    EXPECT_FALSE(d.add(Async<TextArgs>{"get"}, [](TextArgs) -> rt::Task<Result<json>> { co_return 1; }));
    // A null handler is refused, and the name is not left behind as a command.
    EXPECT_FALSE(d.add(Sync<TextArgs>{"empty"}, nullptr));
    ASSERT_TRUE(d.add(Sync<TextArgs>{"get"}, [](const TextArgs&) -> Result<json> { return "replaced"; }));
    EXPECT_EQ(d.commands().size(), 1u);
    EXPECT_TRUE(d.has("get"));
    EXPECT_FALSE(d.has("empty"));
}

TEST(StateStore, ManagesOneObjectPerType) {
    StateStore store;
    EXPECT_TRUE(store.manage(std::make_shared<int>(5)));
    // The second object of a type is refused and the first one stays, as the 5 below shows.
    EXPECT_FALSE(store.manage(std::make_shared<int>(6)));
    // An empty pointer is refused too, so double still counts as not managed.
    EXPECT_FALSE(store.manage(std::shared_ptr<double>()));
    EXPECT_EQ(*store.get<int>(), 5);
    EXPECT_EQ(store.get<double>(), nullptr);
    // Where get answers a missing type with null, require returns an error that names the field
    // and command passed to it.
    auto missing = store.require<double>("state", "vpn_status");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "state not managed for field `state` on command `vpn_status`. You must call `.manage()` before using "
              "this command");
}

}  // namespace
}  // namespace halvrin::fw::ipc
