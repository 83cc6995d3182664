// The portal window: origin, run-time capability, initialisation script,
// and the scripts compiled in being the files the hub serves.
#include "local_actions/portal.hpp"
#include "local_actions/scripts.hpp"
#include "stand_ins.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace halvrin::local_actions {
namespace {

using testing::AuditLines;

// EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning void.
// The cases therefore have to pass addresses that parse.
url::Url parse(std::string_view s) {
    auto u = url::Url::parse(s);
    EXPECT_TRUE(u.ok()) << s;
    return std::move(u).value();
}

// Opened in binary mode so that no line ending is translated and the comparison is truly byte for
// byte. The path is built from the source directory given at compile time, so the test does not
// depend on the working directory.
std::string source_file(const char* rel) {
    std::ifstream in(std::string(HALVRIN_SOURCE_DIR) + "/" + rel, std::ios::binary);
    EXPECT_TRUE(in.good()) << rel;
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Portal, ScriptsAreTheServedFilesByteForByte) {
    EXPECT_EQ(core_script(), source_file("web/hub/local-actions-core.js"));
    EXPECT_EQ(bridge_script(), source_file("web/hub/local-actions-bridge.js"));
    // Equality alone would also hold between two empty texts.
    EXPECT_FALSE(core_script().empty());
}

// An origin is scheme, host and port only: path and query go, and so does the default port 443,
// while 8443 stays. An IPv6 host keeps its brackets. Plain http has no portal origin at all.
TEST(Portal, Origins) {
    EXPECT_EQ(portal_origin(parse("https://dorv.example.org/")), std::optional<std::string>("https://dorv.example.org"));
    EXPECT_EQ(portal_origin(parse("HTTPS://Dorv.Example.ORG:443/x?y")), std::optional<std::string>("https://dorv.example.org"));
    EXPECT_EQ(portal_origin(parse("https://dorv.example.org:8443/")),
              std::optional<std::string>("https://dorv.example.org:8443"));
    EXPECT_EQ(portal_origin(parse("https://[::1]:9/")), std::optional<std::string>("https://[::1]:9"));
    EXPECT_EQ(portal_origin(parse("http://dorv.example.org/")), std::nullopt);
}

// The marker goes first so that the core and the bridge already find the origin when they run. As
// neither writable nor configurable, it cannot be changed by later page code, and the catch
// swallows the TypeError raised if the property already exists with another value.
TEST(Portal, InitScriptIsMarkerCoreAndBridge) {
    const std::string script = portal_init_script("https://dorv.example.org");
    const std::string marker =
        "(function(){try{Object.defineProperty(window,'__HALVRIN_LOCAL_ACTIONS_ORIGIN__',{value:"
        "\"https://dorv.example.org\",writable:false,configurable:false});}catch(e){}})();\n";
    EXPECT_EQ(script, marker + std::string(core_script()) + "\n" + std::string(bridge_script()) + "\n");
    // The origin is a JSON string literal whatever it holds.
    EXPECT_NE(portal_init_script("a\"b\\c\n").find("{value:\"a\\\"b\\\\c\\n\",writable:false"), std::string::npos);
}

// Stands in for the window system's capability call: it records what is granted, or returns the
// text in refuse as the error and records nothing.
struct Grants {
    std::vector<PortalCapability> added;
    std::optional<std::string> refuse;
    AddCapability fn() {
        // Captures this, so the Grants object must outlive every callback made from it. refuse is
        // read at the time of the call.
        return [this](const PortalCapability& c) -> Status {
            if (refuse) return fail(*refuse);
            added.push_back(c);
            return {};
        };
    }
};

// Follows one state through three calls: a new origin, the same origin again, and a second origin
// after a change of base domain.
TEST(Portal, FirstWindowGetsCapabilityZero) {
    LocalActionsState state(true, {});
    Grants g;
    auto script = prepare_portal_window(&state, "app-dorv", parse("https://dorv.example.org/"), "example.org", g.fn());
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script, portal_init_script("https://dorv.example.org"));
    ASSERT_EQ(g.added.size(), 1u);
    const auto& c = g.added[0];
    // Numbers follow the origins already recorded: the first gets 0, and the second, further down,
    // gets 1.
    EXPECT_EQ(c.identifier, "local-actions-portal-0");
    // The grant is narrowed to this origin's pages, to the one window label and to the five named
    // permissions. A new command needs its permission in this list as well.
    EXPECT_EQ(c.remote_urls, std::vector<std::string>{"https://dorv.example.org/*"});
    EXPECT_EQ(c.windows, std::vector<std::string>{"app-dorv"});
    EXPECT_EQ(c.permissions,
              (std::vector<std::string>{"local-actions:allow-status", "local-actions:allow-open-url",
                                        "local-actions:allow-save-text-file", "local-actions:allow-open-file",
                                        "local-actions:allow-reveal-download"}));
    EXPECT_EQ(state.portal_origins, std::vector<std::string>{"https://dorv.example.org"});
    EXPECT_EQ(state.current_base_domain(), std::optional<std::string>("example.org"));

    // Again: the script, no second capability, the base domain stored anew.
    EXPECT_EQ(prepare_portal_window(&state, "app-dorv", parse("https://dorv.example.org/"), "example.org", g.fn()),
              script);
    // The origin is already in portal_origins, so nothing is granted twice, yet the script is
    // returned again.
    EXPECT_EQ(g.added.size(), 1u);

    // A new origin (the base domain changed) gets the next number.
    auto other = prepare_portal_window(&state, "app-dorv", parse("https://dorv.example.net/"), "example.net", g.fn());
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(g.added.size(), 2u);
    EXPECT_EQ(g.added[1].identifier, "local-actions-portal-1");
    // The newest base domain replaces the old one, whereas origins add up: both stay recorded.
    EXPECT_EQ(state.current_base_domain(), std::optional<std::string>("example.net"));
    EXPECT_EQ(state.portal_origins.size(), 2u);
}

// Three reasons for no script: the feature is off, there is no state, or the portal is not https.
// None of them may grant a capability.
TEST(Portal, NothingWhenOffOrNotHttps) {
    Grants g;
    LocalActionsState off(false, {});
    EXPECT_EQ(prepare_portal_window(&off, "app-dorv", parse("https://dorv.example.org/"), "example.org", g.fn()),
              std::nullopt);
    // With the feature off the call ends before the base domain is stored.
    EXPECT_FALSE(off.current_base_domain().has_value());
    EXPECT_EQ(prepare_portal_window(nullptr, "app-dorv", parse("https://dorv.example.org/"), "example.org", g.fn()),
              std::nullopt);

    LocalActionsState on(true, {});
    EXPECT_EQ(prepare_portal_window(&on, "app-dorv", parse("http://dorv.example.org/"), "example.org", g.fn()),
              std::nullopt);
    EXPECT_TRUE(g.added.empty());
    EXPECT_TRUE(on.portal_origins.empty());
}

TEST(Portal, FailedCapabilityIsLoggedAndRetriedUnderTheSameNumber) {
    LocalActionsState state(true, {});
    Grants g;
    g.refuse = "Permission local-actions:allow-status not found";
    // The filter must let warnings of this target through before the capture starts, or the
    // message checked below would be missing from it.
    log::configure("halvrin_desktop_lib::local_actions=warn", "never");
    log::Capture cap;
    EXPECT_EQ(prepare_portal_window(&state, "app-dorv", parse("https://dorv.example.org/"), "example.org", g.fn()),
              std::nullopt);
    EXPECT_NE(cap.text().find("local-actions: Capability nicht angelegt: Permission local-actions:allow-status not found"),
              std::string::npos);
    // An origin is recorded only once its capability exists. Recorded earlier, it would be taken
    // for known on the next call and never get its grant.
    EXPECT_TRUE(state.portal_origins.empty());
    // The base domain is stored all the same.
    EXPECT_EQ(state.current_base_domain(), std::optional<std::string>("example.org"));

    g.refuse.reset();
    EXPECT_TRUE(prepare_portal_window(&state, "app-dorv", parse("https://dorv.example.org/"), "example.org", g.fn()));
    // The refused attempt used up no number, so the retry is still capability 0.
    ASSERT_EQ(g.added.size(), 1u);
    EXPECT_EQ(g.added[0].identifier, "local-actions-portal-0");
}

}  // namespace
}  // namespace halvrin::local_actions
