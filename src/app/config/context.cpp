/*
 * Assembles everything the application starts from: configuration, assets, window icon, package
 * description, page scripts and the command authority. The manifest catalogue feeds both the
 * grants and the plug-in scripts and is then moved into the authority, so any step that reads it
 * must come before that move. The plug-in scripts need the global object and its invoke function,
 * which is why the core script is placed first.
 */
#include "app/config/context.hpp"

#include "app/config/capability.hpp"
#include "app/config/manifests.hpp"
#include "core/log.hpp"
#include "framework/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace halvrin::app::config {

std::uint32_t icon_dimension(int reported) { return reported > 0 ? static_cast<std::uint32_t>(reported) : 32; }

const std::vector<std::string_view>& global_api_plugins() {
    static const std::vector<std::string_view> p = {"autostart", "deep-link", "dialog",      "notification",
                                                    "shell",     "store",     "window-state"};
    return p;
}

namespace {

// Drops each '_' or '-' and capitalises the character after it: "window-state" becomes
// "windowState".
std::string camel(std::string_view snake) {
    std::string out;
    bool up = false;
    for (char c : snake) {
        if (c == '_' || c == '-') {
            up = true;
        } else {
            out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            up = false;
        }
    }
    return out;
}

}  // namespace

std::string plugin_api_script(std::string_view plugin, const fw::PermissionManifest& manifest) {
    // Each command once, in the manifest's byte order of its permissions.
    std::vector<std::string> commands;
    for (const auto& [id, p] : manifest.permissions) {
        for (const auto& c : p.allow) {
            if (std::find(commands.begin(), commands.end(), c) == commands.end()) commands.push_back(c);
        }
    }
    std::string body;
    for (const auto& c : commands) {
        // The page sees the camel-case name, but invoke receives the command as the manifest
        // spells it. Each entry ends in a comma, and the last one is removed after the loop.
        body += fmt::format("{}:function(a){{return h.core.invoke(\"plugin:{}|{}\",a||{{}});}},", camel(c), plugin, c);
    }
    if (!body.empty()) body.pop_back();
    // Doubled braces are literal ones to fmt. The script does nothing when the global object is
    // missing or already has this property, so running it twice is harmless.
    return fmt::format("(function(){{var h=window.__HALVRIN__;if(!h||h[\"{0}\"])return;"
                       "Object.defineProperty(h,\"{0}\",{{value:Object.freeze({{{1}}}),enumerable:true}});}})();\n",
                       camel(plugin), body);
}

AppContext generated_context(fw::InterfaceAssets assets, const IconLoader& load_icon, int icon_width,
                             int icon_height) {
    AppContext ctx;
    ctx.config = build_config_record();
    ctx.assets = std::make_shared<const fw::InterfaceAssets>(std::move(assets));

    auto w = icon_dimension(icon_width);
    auto h = icon_dimension(icon_height);
    if (load_icon) ctx.default_window_icon = load_icon(w, h);
    // An empty loader and a loader that returns nothing both end here: the context is built
    // without an icon, and only a warning is logged.
    if (!ctx.default_window_icon) {
        log::warn(log::kAppTarget, "default window icon not available ({}x{})", w, h);
    }

    ctx.package = build_package_description();
    auto catalogue = build_manifest_catalogue();
    auto grants = build_resolved_grants(catalogue);

    ctx.global_api_scripts.push_back({"core", std::string(fw::api_script())});
    for (auto p : global_api_plugins()) {
        ctx.global_api_scripts.push_back({std::string(p), plugin_api_script(p, catalogue.at(std::string(p)))});
    }
    ctx.authority = std::make_shared<fw::Authority>(std::move(catalogue), std::move(grants));
    ctx.pattern = Pattern::brownfield;
    return ctx;
}

}  // namespace halvrin::app::config
