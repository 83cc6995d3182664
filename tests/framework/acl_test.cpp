/*
 * Tests who may call which command, from the patterns up to the Authority that applies them. A
 * catalogue defines permissions and sets, add_capability resolves a capability's references into
 * grants per command key, and check compares the caller's labels and origin with those grants. In
 * the run-time test the capabilities pile up in one Authority, so each expectation depends on the
 * ones added before it, and a new capability in the middle can change later results.
 */
#include "framework/acl.hpp"

#include <gtest/gtest.h>

namespace fw = halvrin::fw;

namespace {

TEST(LabelPattern, Matching) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    // The whole label must match, and case counts. A star also takes nothing, so app-* accepts
    // app-, while a question mark takes exactly one character: sso-login-7 matches and
    // sso-login-12 does not. A bracket takes one character of its set.
    for (auto [p, l, m] : std::vector<Case>{{"main", "main", true},
                                            {"main", "main2", false},
                                            {"main", "Main", false},
                                            {"main", "", false},
                                            {"app-*", "app-dorv", true},
                                            {"app-*", "app-", true},
                                            {"app-*", "xapp-dorv", false},
                                            {"sso-login-?", "sso-login-7", true},
                                            {"sso-login-?", "sso-login-12", false},
                                            {"[hm]*", "hub", true},
                                            {"[hm]*", "chat", false}}) {
        auto pat = fw::LabelPattern::compile(p);
        ASSERT_TRUE(pat) << p;
        EXPECT_EQ(pat->matches(l), m) << p << " ~ " << l;
    }
    EXPECT_FALSE(fw::LabelPattern::compile(""));
    // An unclosed bracket is refused when the pattern is compiled, so it cannot turn into a rule
    // that silently matches nothing.
    EXPECT_FALSE(fw::LabelPattern::compile("main["));
}

TEST(UrlPattern, Matching) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    for (auto [p, u, m] : std::vector<Case>{
             {"https://dorv.example.org/*", "https://dorv.example.org/", true},
             {"https://dorv.example.org/*", "https://dorv.example.org", true},
             {"https://dorv.example.org/*", "https://dorv.example.org/#/x?y", true},
             {"https://dorv.example.org/*", "https://DORV.example.org:443/a", true},
             {"https://dorv.example.org/*", "HTTPS://dorv.example.org/a", true},
             {"https://dorv.example.org/*", "http://dorv.example.org/", false},
             {"https://dorv.example.org/*", "https://dorv.example.org:8443/", false},
             {"https://dorv.example.org/*", "https://dorv.example.org.evil.example/", false},
             {"https://dorv.example.org/*", "https://evil.example/https://dorv.example.org/", false},
             {"https://dorv.example.org/*", "https://dorv.example.org@evil.example/", false},
             {"https://dorv.example.org/*", "https://user@dorv.example.org/", false},
             {"https://dorv.example.org/*", "https://dorv.example.org\\@evil.example/", false},
             {"https://dorv.example.org/*", "wss://dorv.example.org/", false},
             {"https://dorv.example.org/*", "", false},
             {"https://dorv.example.org/app/*", "https://dorv.example.org/app/x", true},
             {"https://dorv.example.org/app/*", "https://dorv.example.org/other", false},
             {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/page", true},
             {"http://[::1]:8080/*", "http://[::1]:8080/page", true},
             {"http://[::1]:8080/*", "http://[::1]/page", false},
         }) {
        auto pat = fw::UrlPattern::compile(p);
        ASSERT_TRUE(pat) << p;
        EXPECT_EQ(pat->matches(u), m) << p << " ~ " << u;
    }
    // A pattern needs a scheme and a path, and its host must be literal, without wildcards or a
    // user part. An address without a path is therefore fine as a URL to match but not as a
    // pattern.
    for (auto bad : {"dorv.example.org/*", "https://dorv.example.org", "https://*.example.org/*",
                     "https://dorv.exa?ple.org/*", "https://u@dorv.example.org/*", "https://dorv.example.org/[x"}) {
        EXPECT_FALSE(fw::UrlPattern::compile(bad)) << bad;
    }
}

TEST(CommandKey, CoreAreasDropTheirPrefix) {
    // Only the core: prefix is dropped: core:window becomes window, while window-state stays
    // whole. The key is then plugin:, the area, a bar and the command.
    EXPECT_EQ(fw::command_key("core:window", "set_focus"), "plugin:window|set_focus");
    EXPECT_EQ(fw::command_key("window-state", "filename"), "plugin:window-state|filename");
    EXPECT_EQ(fw::command_key("local-actions", "open_url"), "plugin:local-actions|open_url");
}

// A small catalogue: one plug-in with a default set, a nested set and a denial.
fw::ManifestCatalogue small_catalogue() {
    fw::ManifestCatalogue cat;
    fw::PermissionManifest m;
    // The first list holds the commands allowed, the second those denied, as deny-write below
    // shows.
    m.permissions["allow-read"] = {"allow-read", {"read"}, {}};
    m.permissions["allow-write"] = {"allow-write", {"write"}, {}};
    m.permissions["deny-write"] = {"deny-write", {}, {"write"}};
    // Inside a manifest a set can name its permissions without the plug-in prefix.
    m.permission_sets["rw"] = {"rw", "", {"allow-read", "allow-write"}};
    // allow-read is reached twice from here, once through rw and once by its full name; the grant
    // counts in the run-time test rest on that.
    m.default_set = fw::PermissionSet{"default", "", {"rw", "notes:allow-read"}};
    // This key is the prefix in references such as notes:allow-read and the area in
    // plugin:notes|read.
    cat["notes"] = std::move(m);
    return cat;
}

fw::Caller who(std::string window, bool local, std::string url = "", std::string webview = "") {
    fw::Caller c;
    // Copied, not moved, because the next line still needs the label when no web-view label is
    // given.
    c.window = window;
    c.webview = webview.empty() ? std::move(window) : std::move(webview);
    c.local = local;
    c.url = std::move(url);
    return c;
}

TEST(Authority, RunTimeCapabilities) {
    fw::Authority acl(small_catalogue(), {});
    // With no capability added, even a local page is refused a plug-in command.
    EXPECT_FALSE(acl.check("plugin:notes|read", who("main", true)));

    // Nested sets resolve; one grant per reference reached.
    ASSERT_TRUE(acl.add_capability({"c1", "", {"main"}, {}, {}, {"notes:default"}}));
    // Two paths lead to read: default to rw to allow-read, and default straight to
    // notes:allow-read. Write is reached only through rw, so it counts 1.
    EXPECT_EQ(acl.grant_count("plugin:notes|read"), 2u);
    EXPECT_EQ(acl.grant_count("plugin:notes|write"), 1u);
    EXPECT_TRUE(acl.check("plugin:notes|write", who("main", true)));

    // All or nothing: a bad reference or pattern adds no grant.
    auto bad_ref = acl.add_capability({"c2", "", {"hub"}, {}, {}, {"notes:allow-read", "notes:allow-delete"}});
    // The valid reference comes first, so a grant added while the list is still being resolved
    // would show up in the count below.
    ASSERT_FALSE(bad_ref);
    EXPECT_EQ(bad_ref.error(), "Permission notes:allow-delete not found");
    // The star in the host does not compile as a URL pattern, which rejects the whole capability.
    EXPECT_FALSE(acl.add_capability({"c3", "", {"hub"}, {}, {"https://*.x.example/*"}, {"notes:allow-read"}}));
    EXPECT_EQ(acl.grant_count("plugin:notes|read"), 2u);
    EXPECT_FALSE(acl.check("plugin:notes|read", who("hub", true)));

    // A web-view pattern admits a caller whose window label does not match.
    ASSERT_TRUE(acl.add_capability({"c4", "", {}, {"side-*"}, {}, {"notes:allow-read"}}));
    EXPECT_TRUE(acl.check("plugin:notes|read", who("other", true, "", "side-panel")));
    // c4 grants read alone, and the write grant from c1 is bound to the window main.
    EXPECT_FALSE(acl.check("plugin:notes|write", who("other", true, "", "side-panel")));

    // A matching denial wins over any grant.
    ASSERT_TRUE(acl.add_capability({"c5", "", {"main"}, {}, {}, {"notes:deny-write"}}));
    // The write grant from c1 is still there; the denial overrules it for main.
    auto st = acl.check("plugin:notes|write", who("main", true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Command plugin:notes|write not allowed by ACL");
    // The denial covers only its own command, so read stays open to the same window.
    EXPECT_TRUE(acl.check("plugin:notes|read", who("main", true)));

    // Remote grants admit only their origin, never local pages.
    ASSERT_TRUE(acl.add_capability({"c6", "", {"app-x"}, {}, {"https://x.example/*"}, {"notes:allow-read"}}));
    EXPECT_TRUE(acl.check("plugin:notes|read", who("app-x", false, "https://x.example/a")));
    // Same label and same address as above, but marked local: a capability with a URL list does
    // not cover local pages.
    EXPECT_FALSE(acl.check("plugin:notes|read", who("app-x", true, "https://x.example/a")));
    EXPECT_FALSE(acl.check("plugin:notes|read", who("app-x", false, "https://y.example/a")));
}

TEST(Authority, BareCommandsOnlyFromLocalPages) {
    fw::Authority acl(small_catalogue(), {});
    // A command without the plugin: prefix needs no grant and no particular window label; being a
    // local page is enough.
    EXPECT_TRUE(acl.check("mail_list_folders", who("anything", true)));
    // The label main does not help a remote page here.
    auto st = acl.check("mail_list_folders", who("main", false, "https://evil.example/"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Command mail_list_folders not allowed by ACL");
}

}  // namespace
