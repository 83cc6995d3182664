/*
 * Pins what the config builders return, value by value, so that an edited default shows up as a
 * failed comparison. Each test builds its own objects and shares nothing with the others. Some
 * values are also followed into the code that consumes them: windows go through the JSON writer,
 * the deep-link settings through their two readers, and the security policy through the composer
 * that adds script hashes. The version tests cover parsing and ordering separately.
 */
#include "app/config/config_record.hpp"
#include "framework/assets.hpp"

#include <gtest/gtest.h>

#include <set>

namespace cfg = halvrin::app::config;
namespace fw = halvrin::fw;

namespace {

TEST(ConfigRecord, IdentityAndBundle) {
    auto c = cfg::build_config_record();
    EXPECT_EQ(c.product_name, "Halvrin Dorv");
    EXPECT_EQ(c.version, "1.6.15");
    EXPECT_EQ(c.identifier, "example.halvrin.dorv");
    EXPECT_TRUE(c.with_global_api);
    EXPECT_FALSE(c.tray_icon);
    EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    // Vector equality also fixes the order of the icons, so reordering the list fails here just as
    // a missing file name does.
    EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.png",
                                                        "icons/icon.ico", "icons/icon.icns"}));
    EXPECT_EQ(c.bundle.bundle_type, "msi");
    EXPECT_FALSE(c.security.dev_csp);
    EXPECT_FALSE(c.security.freeze_prototype);
    EXPECT_FALSE(c.security.asset_protocol.enable);
    EXPECT_TRUE(c.security.asset_protocol.scope.empty());
    EXPECT_FALSE(c.security.isolation_pattern);
    EXPECT_TRUE(c.security.capabilities.empty());
    EXPECT_FALSE(c.security.headers);
    EXPECT_FALSE(c.security.disable_csp_modification);
}

TEST(ConfigRecord, TwoStartWindowsThatDifferOnlyWhereIntended) {
    auto c = cfg::build_config_record();
    // Fatal, because the two references below index the vector directly.
    ASSERT_EQ(c.windows.size(), 2u);
    const auto& main = c.windows[0];
    const auto& hub = c.windows[1];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(hub.label, "hub");
    // Compares addresses: the lookup must hand out the element stored in the record, not a copy,
    // so the pointer is good only while that vector lives unchanged. An unknown label gives a null
    // pointer instead of a failure.
    EXPECT_EQ(c.window("hub"), &hub);
    EXPECT_EQ(c.window("chat"), nullptr);

    auto jm = cfg::window_config_json(main);
    auto jh = cfg::window_config_json(hub);
    // Equal sizes make the one-way comparison below sufficient: if each key of the first object is
    // found in the second and both have 63, the second can have no extra key.
    ASSERT_EQ(jm.size(), 63u);
    ASSERT_EQ(jh.size(), 63u);
    // The writer must keep insertion order. In an object sorted by name, "alwaysOnTop" would come
    // before "label".
    EXPECT_EQ(jm.begin().key(), "label");
    EXPECT_EQ((--jm.end()).key(), "generalAutofillEnabled");

    std::set<std::string> differ;
    for (auto it = jm.begin(); it != jm.end(); ++it) {
        // at() throws when the hub lacks the key, so a missing setting cannot pass as an equal
        // one.
        if (*it != jh.at(it.key())) differ.insert(it.key());
    }
    // A new difference between the windows has to be added here on purpose. Both sides are sets,
    // so the order of the names does not matter.
    EXPECT_EQ(differ, (std::set<std::string>{"label", "url", "title", "width", "height", "dragDropEnabled",
                                             "visible"}));

    EXPECT_EQ(jm["url"], "index.html");
    EXPECT_EQ(jh["url"], "hub/index.html");
    EXPECT_EQ(jm["title"], "Halvrin.Dorv");
    EXPECT_EQ(jh["title"], "Halvrin Hub");
    EXPECT_EQ(jm["width"], 1280.0);
    EXPECT_EQ(jm["height"], 800.0);
    EXPECT_EQ(jh["width"], 1100.0);
    EXPECT_EQ(jh["height"], 750.0);
    EXPECT_EQ(jm["dragDropEnabled"], false);
    EXPECT_EQ(jh["dragDropEnabled"], true);
    EXPECT_EQ(jm["visible"], true);
    EXPECT_EQ(jh["visible"], false);

    // Shared values of both windows.
    for (const auto* j : {&jm, &jh}) {
        EXPECT_EQ((*j)["create"], true);
        EXPECT_EQ((*j)["center"], true);
        EXPECT_EQ((*j)["minWidth"], 800.0);
        EXPECT_EQ((*j)["minHeight"], 600.0);
        // These settings are written out as explicit nulls and count towards the 63 keys. The
        // object is const here, so a lookup cannot create a missing entry; a name added to these
        // lists must already exist in the output.
        for (auto key : {"x", "y", "maxWidth", "maxHeight", "userAgent", "preventOverflow", "theme", "parent",
                         "proxyUrl", "devtools", "backgroundColor", "dataDirectory", "dataStoreIdentifier"}) {
            EXPECT_TRUE((*j)[key].is_null()) << key;
        }
        for (auto key : {"resizable", "maximizable", "minimizable", "closable", "focus", "focusable", "decorations",
                         "shadow", "allowLinkPreview", "generalAutofillEnabled"}) {
            EXPECT_EQ((*j)[key], true) << key;
        }
        for (auto key : {"fullscreen", "transparent", "maximized", "alwaysOnTop", "skipTaskbar", "incognito",
                         "useHttpsScheme", "javascriptDisabled", "zoomHotkeysEnabled"}) {
            EXPECT_EQ((*j)[key], false) << key;
        }
        EXPECT_EQ((*j)["titleBarStyle"], "visible");
        EXPECT_EQ((*j)["scrollBarStyle"], "default");
    }
}

TEST(ConfigRecord, ContentSecurityPolicy) {
    auto c = cfg::build_config_record();
    // Compared as exact text, including the order of sources, the single space after each
    // semicolon and the closing semicolon that the loop below depends on.
    EXPECT_EQ(c.security.csp,
              "default-src 'self' https://*.halvrin.example wss://*.halvrin.example; "
              "script-src 'self' 'wasm-unsafe-eval' https://*.halvrin.example; "
              "style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data: blob: https: http:; "
              "media-src 'self' blob:; "
              "connect-src 'self' https://*.halvrin.example wss://*.halvrin.example https://halvrin.example "
              "https://*.halvrin-id.example https://halvrin-id.example; "
              "frame-src 'self' blob: data: https://*.halvrin.example;");

    // Eight directives; only connect-src names the second service domain.
    std::vector<std::string> names;
    // A view into the record's own string, so the record must stay alive and unchanged while the
    // loop cuts pieces off the front.
    std::string_view rest = c.security.csp;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        // Each directive, the last one included, must end in a semicolon. Stopping here also keeps
        // the loop finite: npos + 1 wraps to 0, and the remainder would never get shorter.
        ASSERT_NE(semi, std::string_view::npos);
        auto d = rest.substr(0, semi);
        // The name runs up to the first space: "font-src 'self'" gives "font-src". A directive
        // without sources would be taken whole, as substr accepts npos for the length.
        names.emplace_back(d.substr(0, d.find(' ')));
        if (d.find(cfg::kSecondServiceDomain) != std::string_view::npos) {
            EXPECT_EQ(names.back(), "connect-src");
        }
        rest = rest.substr(semi + 1);
        // After the last semicolon nothing is left and the loop ends. Otherwise exactly one space
        // is removed; a second one would make the next name empty.
        if (!rest.empty()) {
            ASSERT_EQ(rest.front(), ' ');
            rest.remove_prefix(1);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "font-src", "img-src",
                                               "media-src", "connect-src", "frame-src"}));
}

TEST(ConfigRecord, DeepLinkSettings) {
    auto c = cfg::build_config_record();
    ASSERT_EQ(c.plugins.size(), 1u);
    const auto& s = c.plugins.at("deep-link");
    auto desktop = cfg::desktop_protocol(s);
    // The message calls error() only when the check fails, so it is never asked for on a
    // successful result.
    ASSERT_TRUE(desktop) << desktop.error();
    EXPECT_EQ(desktop->schemes, std::vector<std::string>{"halvrindorv"});
    auto mobile = cfg::associated_domains(s);
    ASSERT_TRUE(mobile) << mobile.error();
    ASSERT_EQ(mobile->size(), 2u);
    EXPECT_EQ((*mobile)[0].host, std::string(cfg::kWebAppHost));
    EXPECT_EQ((*mobile)[0].pathPrefix, std::vector<std::string>{"/app"});
    // The second entry carries a scheme but no host, whereas the first is tied to a host and a
    // path prefix.
    EXPECT_FALSE((*mobile)[1].host);
    EXPECT_EQ((*mobile)[1].scheme, std::vector<std::string>{"halvrindorv"});
}

TEST(PackageDescription, Values) {
    auto p = cfg::build_package_description();
    EXPECT_EQ(p.name, "Halvrin Dorv");
    EXPECT_EQ(p.version, (cfg::SemVer{1, 6, 15, "", ""}));
    EXPECT_TRUE(p.version.pre.empty());
    // Needs its own check, because version equality ignores build metadata: 1.6.15+a equals
    // 1.6.15+b, so the comparison above would not notice a stray build part.
    EXPECT_TRUE(p.version.build.empty());
    EXPECT_EQ(p.description, "Halvrin.Dorv - Nativer Client fuer Desktop und Mobile");
    EXPECT_EQ(p.package_name, "halvrin-desktop");
    EXPECT_FALSE(p.authors.empty());
}

TEST(SemVer, ParseAndOrder) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused texts cover too few and too many numbers, a leading zero, a non-number, an empty
    // pre-release or build part, and a numeric pre-release field with a leading zero ("01").
    for (auto [text, ok] : std::vector<Case>{{"1.6.15", true},
                                             {"0.0.0", true},
                                             {"1.6.15-rc.1+build.5", true},
                                             {"1.6", false},
                                             {"1.6.15.0", false},
                                             {"01.6.15", false},
                                             {"1.6.x", false},
                                             {"1.6.15-", false},
                                             {"1.6.15-01", false},
                                             {"1.6.15+", false},
                                             {"", false}}) {
        EXPECT_EQ(cfg::parse_semver(text).ok(), ok) << text;
    }
    // Dereferences the result unchecked, so it is only for texts that are known to parse.
    auto v = [](const char* t) { return *cfg::parse_semver(t); };
    // Precedence rules, one per line: a pre-release sorts before its release, fewer fields before
    // more, numeric fields by value (2 before 10, though text order would reverse them), and
    // numeric fields before words.
    EXPECT_LT(v("1.6.15-rc.1"), v("1.6.15"));
    EXPECT_LT(v("1.6.15-alpha"), v("1.6.15-alpha.1"));
    EXPECT_LT(v("1.6.15-alpha.2"), v("1.6.15-alpha.10"));
    EXPECT_LT(v("1.6.15-1"), v("1.6.15-alpha"));
    EXPECT_LT(v("1.6.9"), v("1.6.15"));
    EXPECT_EQ(v("1.6.15+a"), v("1.6.15+b"));
}

TEST(ContentSecurityPolicy, ServedPagesGainTheScriptHashes) {
    // As the asset scheme composes the header of an HTML page: script hashes
    // in list order (duplicates kept) go to script-src; style-src keeps
    // 'unsafe-inline' because there are no style hashes.
    auto own = cfg::content_security_policy();
    // The second hash is repeated to show that the composer does not merge equal entries.
    const fw::PolicyHash hashes[] = {{fw::HashKind::script, "'sha256-AAAA'"}, {fw::HashKind::script, "'sha256-BBBB'"},
                                     {fw::HashKind::script, "'sha256-BBBB'"}};
    auto header = fw::compose_csp(own, hashes);
    // The hashes land behind the configured sources of script-src, and the other seven directives
    // come out unchanged.
    EXPECT_EQ(header,
              "default-src 'self' https://*.halvrin.example wss://*.halvrin.example; "
              "script-src 'self' 'wasm-unsafe-eval' https://*.halvrin.example 'sha256-AAAA' 'sha256-BBBB' "
              "'sha256-BBBB'; "
              "style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data: blob: https: http:; "
              "media-src 'self' blob:; "
              "connect-src 'self' https://*.halvrin.example wss://*.halvrin.example https://halvrin.example "
              "https://*.halvrin-id.example https://halvrin-id.example; "
              "frame-src 'self' blob: data: https://*.halvrin.example;");
    // Without hashes the header is the configured policy itself.
    EXPECT_EQ(fw::compose_csp(own, {}), own);
}

}  // namespace
