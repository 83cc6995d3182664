/*
 * Builds the application context from empty assets and checks that its parts are wired together:
 * configuration, package data, window icon, API scripts and command authority. The icon comes from
 * a loader callback that the tests replace, so no image file is needed. The last test looks at the
 * text of one generated plugin script by itself.
 */
#include "app/config/context.hpp"

#include <gtest/gtest.h>

namespace cfg = halvrin::app::config;
namespace fw = halvrin::fw;

namespace {

TEST(AppContext, Members) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    // Records each request and returns a buffer of four bytes per pixel. Widening the width first
    // makes the whole product a size_t instead of a 32-bit value.
    auto loader = [&](std::uint32_t w, std::uint32_t h) -> std::optional<cfg::RgbaImage> {
        asked.emplace_back(w, h);
        return cfg::RgbaImage{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xff), w, h};
    };
    auto ctx = cfg::generated_context(fw::InterfaceAssets{}, loader, 0, 48);
    EXPECT_EQ(ctx.config.windows.size(), 2u);
    EXPECT_EQ(ctx.package.version, *cfg::parse_semver("1.6.15"));
    EXPECT_FALSE(ctx.app_icon);
    EXPECT_FALSE(ctx.tray_icon);
    // Each dimension is decided by itself: 0 or less becomes 32.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(32u, 48u));
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    // 32 x 48 pixels at 4 bytes each is 6144 bytes, so the loader's buffer arrives whole.
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 48u * 4u);
    ASSERT_TRUE(ctx.assets);
    EXPECT_EQ(ctx.pattern, cfg::Pattern::brownfield);

    std::vector<std::string> names;
    for (const auto& s : ctx.global_api_scripts) names.push_back(s.name);
    // The order matters: "core" comes first, because a plugin script returns without effect when
    // window.__HALVRIN__ does not exist yet.
    EXPECT_EQ(names, (std::vector<std::string>{"core", "autostart", "deep-link", "dialog", "notification", "shell",
                                               "store", "window-state"}));
    EXPECT_NE(ctx.global_api_scripts[0].text.find("__HALVRIN__"), std::string::npos);

    ASSERT_TRUE(ctx.authority);
    // The same 142 keys that the allowed-command table holds in the permission tests.
    EXPECT_EQ(ctx.authority->allowed_keys().size(), 142u);
    fw::Caller main{"main", "main", "halvrin://localhost/", true, true};
    EXPECT_TRUE(ctx.authority->check("plugin:store|get", main));
    EXPECT_FALSE(ctx.authority->check("plugin:dialog|open", main));
}

TEST(AppContext, IconMissingIsNoError) {
    EXPECT_EQ(cfg::icon_dimension(-3), 32u);
    EXPECT_EQ(cfg::icon_dimension(16), 16u);
    // Without a loader, and below with one that returns nothing, the context is still built and
    // merely has no window icon.
    auto none = cfg::generated_context(fw::InterfaceAssets{});
    EXPECT_FALSE(none.default_window_icon);
    auto failing = cfg::generated_context(
        fw::InterfaceAssets{}, [](std::uint32_t, std::uint32_t) -> std::optional<cfg::RgbaImage> { return {}; });
    EXPECT_FALSE(failing.default_window_icon);
    EXPECT_EQ(failing.global_api_scripts.size(), 8u);
}

TEST(AppContext, PluginScriptsAddOnlyToAnExistingApiObject) {
    fw::PermissionManifest m;
    // Allow and deny entries for the same command must yield one function. The deny entry allows
    // nothing and so adds none to the script.
    m.permissions["allow-get-store"] = {"allow-get-store", {"get_store"}, {}};
    m.permissions["deny-get-store"] = {"deny-get-store", {}, {"get_store"}};
    m.permissions["allow-set"] = {"allow-set", {"set"}, {}};
    auto s = cfg::plugin_api_script("window-state", m);
    // Names turn to camel case only on the page side: window-state becomes windowState and
    // get_store becomes getStore, while the invoked command keeps its original spelling. The guard
    // at the start leaves an already defined property alone.
    EXPECT_EQ(s,
              "(function(){var h=window.__HALVRIN__;if(!h||h[\"windowState\"])return;"
              "Object.defineProperty(h,\"windowState\",{value:Object.freeze({"
              "getStore:function(a){return h.core.invoke(\"plugin:window-state|get_store\",a||{});},"
              "set:function(a){return h.core.invoke(\"plugin:window-state|set\",a||{});}}),enumerable:true});})();\n");
}

}  // namespace
