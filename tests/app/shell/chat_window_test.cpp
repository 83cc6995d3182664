// The chat window: who may use the chat vault (the chat window's bundled
// page, checked with the URL parser), the chat page's address, the target
// comparison, and the window steps on the application handle.
#include "app/shell/chat_window.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace halvrin::app::shell {
namespace {

// Checks who may reach the chat vault, how the chat page's address is built and compared, and
// which window operations opening the chat performs. The first three are tables of inputs with
// exact results. The last runs against FakeApp, whose list of operations shows both their order
// and the point where an error ends the sequence. The parts build on each other: the relative
// address that build_chat_url yields is what same_chat_target compares with a window's full
// address, and that comparison decides between showing the window and replacing it.
const std::string kNotChat = "Tresor nur fuer das Chat-Fenster";
// Given when the window is the right one but its address or frame is not; a wrong window gets the
// text above, whatever its address is.
const std::string kNotBundled = "Tresor nur fuer den gebuendelten Chat-Client";

// Window and webview get the same label, and the call counts as coming from the main frame unless
// a row says otherwise.
fw::Caller caller(std::string window, std::string url, bool main_frame = true) {
    fw::Caller c;
    c.window = c.webview = std::move(window);
    c.url = std::move(url);
    c.main_frame = main_frame;
    return c;
}

// Each row is one caller. The window label is compared first and exactly, so "Chat" is refused
// even on the bundled address.
TEST(ChatCaller, OnlyTheChatWindowOnTheBundledOrigin) {
    struct Case {
        std::string window, url;
        bool main_frame;
        std::optional<std::string> want;  // nullopt: accepted
    };
    const Case cases[] = {
        {"chat", "halvrin://localhost/chat/index.html", true, std::nullopt},
        {"chat", "halvrin://localhost:1234/x", true, std::nullopt},
        {"chat", "HALVRIN://localhost/chat/", true, std::nullopt},
        {"chat", "https://halvrin.localhost/chat/index.html?base=a.b#f", true, std::nullopt},
        {"chat", "http://halvrin.localhost/chat/", true, std::nullopt},
        {"chat", "https://HALVRIN.LOCALHOST/chat/", true, std::nullopt},
        {"chat", "https://halvrin.localhost:443/chat/", true, std::nullopt},
        {"chat", "http://halvrin.localhost:80/chat/", true, std::nullopt},
        {"main", "halvrin://localhost/index.html", true, kNotChat},
        {"Chat", "halvrin://localhost/chat/", true, kNotChat},
        {"main", "https://evil.example/", true, kNotChat},
        {"chat", "halvrin://localhost/chat/", false, kNotBundled},
        {"chat", "https://halvrin.localhost:8443/chat/", true, kNotBundled},
        {"chat", "http://halvrin.localhost:443/chat/", true, kNotBundled},
        {"chat", "https://localhost/chat/", true, kNotBundled},
        {"chat", "halvrin://halvrin.localhost/chat/", true, kNotBundled},
        {"chat", "halvrin://LOCALHOST/chat/", true, kNotBundled},
        {"chat", "https://halvrin.localhost.evil.example/", true, kNotBundled},
        {"chat", "https://evil.example/?x=https://halvrin.localhost/", true, kNotBundled},
        {"chat", "https://halvrin.localhost@evil.example/", true, kNotBundled},
        {"chat", "https://evil.example\\@halvrin.localhost/", true, kNotBundled},
        {"chat", "ftp://halvrin.localhost/", true, kNotBundled},
        {"chat", "halvrin:/localhost/chat/", true, kNotBundled},
        {"chat", "about:blank", true, kNotBundled},
        {"chat", "", true, kNotBundled},
        // What the URL parser reads differently from a plain split, and what
        // the engine never reports.
        {"chat", "https://user@halvrin.localhost/chat/", true, kNotBundled},
        {"chat", "https://:pw@halvrin.localhost/chat/", true, kNotBundled},
        {"chat", "halvrin://user@localhost/chat/", true, kNotBundled},
        // A backslash ends a web address's host, in the engine as here.
        {"chat", "https://halvrin.localhost\\.evil.example/", true, std::nullopt},
        {"chat", "https://evil.example#@halvrin.localhost/", true, kNotBundled},
        {"chat", "https://evil.example?@halvrin.localhost/", true, kNotBundled},
        {"chat", "https://halvrin.localhost%2F@evil.example/", true, kNotBundled},
        {"chat", "https://halvrin.localhost:0443/chat/", true, std::nullopt},
        {"chat", "https://halvrin.localhost:65536/chat/", true, kNotBundled},
        {"chat", "https://halvrin.localhost.:443/chat/", true, kNotBundled},
        {"chat", "https://127.0.0.1/chat/", true, kNotBundled},
        {"chat", "https://[::1]/chat/", true, kNotBundled},
        {"chat", "halvrin://local%68ost/chat/", true, kNotBundled},
        {"chat", "https://halvrin.local\nhost/chat/", true, kNotBundled},
        {"chat", " halvrin://localhost/chat/", true, kNotBundled},
        {"chat", "blob:halvrin://localhost/1234", true, kNotBundled},
        {"chat", "halvrin-x://localhost/chat/", true, kNotBundled},
        {"chat", "https://halvrin.localhost/chat/", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = check_chat_caller(caller(c.window, c.url, c.main_frame));
        if (!c.want) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a success.
            EXPECT_TRUE(r) << c.window << " " << c.url << ": " << r.error();
        } else {
            // Fatal, because the next line reads the error, which exists only for a refusal.
            ASSERT_FALSE(r) << c.window << " " << c.url;
            EXPECT_EQ(r.error(), *c.want) << c.window << " " << c.url;
        }
    }
}

// The base is trimmed, lower-cased and loses its final dot before it goes into the query; the
// tenant is trimmed and lower-cased, and a blank one counts as none.
TEST(ChatWindow, BuildChatUrl) {
    struct Case {
        std::string base;
        std::optional<std::string> tenant;
        std::string want;  // address, or the rejection text
        bool ok;
    };
    // The rejection texts quote differently: " a_b " is reported trimmed, while " bad " keeps its
    // blanks. A base with "&x=1" is refused, so a caller cannot add parameters through it.
    const Case cases[] = {
        {" Example.ORG. ", std::nullopt, "chat/index.html?base=example.org", true},
        {"example.org", "  Team-A ", "chat/index.html?base=example.org&tenant=team-a", true},
        {"example.org", "   ", "chat/index.html?base=example.org", true},
        {"example.org", "", "chat/index.html?base=example.org", true},
        {"example.org", "a_b", "ungueltiger Mandant: a_b", false},
        {"example.org", " a_b ", "ungueltiger Mandant: a_b", false},
        {" bad ", "team", "ungueltige Basis-Domain:  bad ", false},
        {"example.org&x=1", std::nullopt, "ungueltige Basis-Domain: example.org&x=1", false},
    };
    for (const auto& c : cases) {
        auto r = build_chat_url(c.base, c.tenant);
        ASSERT_EQ(r.ok(), c.ok) << c.base;
        // Picking by c.ok is valid only because the ASSERT above has shown that the result agrees
        // with it.
        EXPECT_EQ(c.ok ? *r : r.error(), c.want);
    }
}

// Compares what the queries mean, not their text, since the window reports a full address and the
// target is relative.
TEST(ChatWindow, SameChatTarget) {
    const std::string want = "chat/index.html?base=example.org&tenant=team-a";
    // Order does not matter, unknown parameters are ignored and values are decoded, so
    // "example%2Eorg" equals "example.org". Of two "base" values the first counts, which is why
    // the later "other.org" changes nothing. A missing tenant is a difference, and a query after
    // "#" belongs to the fragment and is not read.
    const std::pair<std::string, bool> cases[] = {
        {"halvrin://localhost/chat/index.html?base=example.org&tenant=team-a", true},
        {"https://halvrin.localhost/chat/index.html?tenant=team-a&base=example.org", true},
        {"halvrin://localhost/chat/index.html?x=1&base=example%2Eorg&tenant=team-a&base=other.org#frag", true},
        {"halvrin://localhost/chat/index.html?base=example.org", false},
        {"halvrin://localhost/chat/index.html?base=example.org&tenant=team-b", false},
        {"halvrin://localhost/chat/index.html?base=other.org&tenant=team-a", false},
        {"halvrin://localhost/chat/index.html#?base=example.org&tenant=team-a", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [url, same] : cases) EXPECT_EQ(same_chat_target(url, want), same) << url;
    // Both sides decode to "a b", one from a plus sign and one from %20.
    EXPECT_TRUE(same_chat_target("halvrin://localhost/chat/index.html?base=a+b", "chat/index.html?base=a%20b"));
    // A tenant missing on both sides counts as equal.
    EXPECT_TRUE(same_chat_target("halvrin://localhost/chat/index.html?base=example.org",
                                 "chat/index.html?base=example.org"));
}

// Each row gives the state before the call, one operation to fail, and the exact operations
// expected.
TEST(ChatWindow, OpenChatWindowSteps) {
    using Ops = std::vector<std::string>;
    const std::string here = "halvrin://localhost/chat/index.html?base=example.org&tenant=team-a";
    struct Case {
        std::string label;
        std::optional<std::string> existing;  // the chat window's address; nullopt: no window
        std::optional<std::string> tenant;
        std::string fail_op;
        Ops want_ops;
        std::string want_error;  // empty: succeeds
    };
    // With "Team-A" the target becomes tenant=team-a and matches the open window, so it is shown,
    // unminimized and focused. Any other target closes the window and creates a new one. A failed
    // "url" is treated like a different target and is not reported, whereas every other failure in
    // the table ends the sequence with its text. A bad tenant is found before the first window
    // operation, so the list stays empty.
    const Case cases[] = {
        {"no window", std::nullopt, "team-a", "", {"create", "focus"}, ""},
        {"same target", here, "Team-A", "", {"url", "show", "unminimize", "focus"}, ""},
        {"other tenant", here, "team-b", "", {"url", "close", "create", "focus"}, ""},
        {"window has a tenant, call has none", here, std::nullopt, "", {"url", "close", "create", "focus"}, ""},
        {"unreadable address", here, "team-a", "url", {"url", "close", "create", "focus"}, ""},
        {"show fails", here, "team-a", "show", {"url", "show"}, "window error: show"},
        {"close fails", here, "team-b", "close", {"url", "close"}, "window error: close"},
        {"create fails", std::nullopt, "team-a", "create", {"create"}, "window error: create"},
        {"focus fails", std::nullopt, "team-a", "focus", {"create", "focus"}, "window error: focus"},
        {"bad tenant", here, "a_b", "", {}, "ungueltiger Mandant: a_b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::FakeApp app;
        if (c.existing) {
            fw::WindowSpec chat;
            chat.label = "chat";
            chat.url = *c.existing;
            ASSERT_TRUE(app.create_window(chat).ok());
            // Setting up the existing window logged a "create" that does not belong to the call
            // under test.
            app.ops.clear();
        }
        // Set only after the setup, so that it acts on open_chat_window alone.
        app.fail_op = c.fail_op;
        auto r = open_chat_window(app, "example.org", c.tenant);
        EXPECT_EQ(app.ops, c.want_ops);
        if (c.want_error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.want_error);
        }
    }
    // A fresh handle without windows or failures, to look at the specification the new window is
    // created from.
    test::FakeApp app;
    ASSERT_TRUE(open_chat_window(app, "example.org", std::nullopt));
    // at() throws if the window is absent. The reference stays valid as long as the window remains
    // in the map.
    const auto& built = app.windows.at("chat").spec;
    EXPECT_EQ(built.url, "chat/index.html?base=example.org");
    EXPECT_EQ(built.title, "Halvrin Chat");
    EXPECT_TRUE(built.center);
    // Comparing the four sizes as one vector prints all of them when one differs.
    EXPECT_EQ(std::vector<double>({built.width, built.height, *built.min_width, *built.min_height}),
              std::vector<double>({1100, 760, 640, 480}));
    // A newly created window gets its focus by a separate step, exactly once.
    EXPECT_EQ(app.windows.at("chat").focused, 1);
}

}  // namespace
}  // namespace halvrin::app::shell
