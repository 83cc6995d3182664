/*
 * Holds the fixed list of permissions for the local pages and turns it into the table of commands
 * they may call. build_resolved_grants goes through build_allowed_command_table, which resolves
 * application_capability against the caller's catalogue, so the catalogue has to exist first.
 * portal_capability stands apart: it makes a grant for one remote origin and returns it
 * unresolved.
 */
#include "app/config/capability.hpp"

#include "app/config/manifests.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace halvrin::app::config {

fw::Capability application_capability() {
    fw::Capability c;
    c.windows = {"hub", "main"};
    c.permissions = {
        // The core's default names the default sets of all nine areas.
        "core:default",
        "core:event:default",
        "core:event:allow-emit",
        "core:event:allow-listen",
        "core:event:allow-unlisten",
        "core:webview:default",
        "core:webview:allow-create-webview-window",
        "core:window:default",
        "core:window:allow-close",
        "core:window:allow-create",
        "core:window:allow-hide",
        "core:window:allow-maximize",
        "core:window:allow-minimize",
        "core:window:allow-set-focus",
        "core:window:allow-set-fullscreen",
        "core:window:allow-set-title",
        "core:window:allow-show",
        "core:window:allow-unmaximize",
        "core:window:allow-unminimize",
        "autostart:default",
        "autostart:allow-enable",
        "autostart:allow-disable",
        "autostart:allow-is-enabled",
        "notification:default",
        "notification:allow-is-permission-granted",
        "notification:allow-notify",
        "notification:allow-request-permission",
        "shell:default",
        "shell:allow-open",
        "store:default",
        "store:allow-get",
        "store:allow-load",
        "store:allow-save",
        "store:allow-set",
        "window-state:default",
    };
    return c;
}

fw::CommandTable build_allowed_command_table(const fw::ManifestCatalogue& catalogue) {
    fw::CommandTable allowed;
    fw::CommandTable denied;
    auto st = fw::resolve_capability(catalogue, application_capability(), allowed, denied);
    // Both inputs are constants of the build; a failure is a defect of it and
    // ends the context's construction.
    if (!st) throw std::logic_error(st.error());
    // Only the allowed table is returned, so a denied entry would be lost without this check. It
    // also lets build_resolved_grants leave its own denied table untouched.
    if (!denied.empty()) throw std::logic_error("the application capability denies commands");
    return allowed;
}

fw::ResolvedGrants build_resolved_grants(const fw::ManifestCatalogue& catalogue) {
    fw::ResolvedGrants g;
    g.allowed = build_allowed_command_table(catalogue);
    g.has_app_acl = false;
    return g;
}

fw::Capability portal_capability(std::size_t index, std::string_view window_label, std::string_view origin) {
    fw::Capability c;
    c.identifier = fmt::format("local-actions-portal-{}", index);
    c.windows = {std::string(window_label)};
    c.remote_urls = {fmt::format("{}/*", origin)};
    // The references are derived from the command list, so a command added to
    // local_actions_commands() is granted to the portal with no edit here.
    for (auto cmd : local_actions_commands()) {
        c.permissions.push_back(fmt::format("{}:{}", "local-actions", permission_identifier("allow-", cmd)));
    }
    return c;
}

}  // namespace halvrin::app::config
