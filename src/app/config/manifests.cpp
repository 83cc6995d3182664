/*
 * Turns fixed lists of plug-in commands into the permission catalogue. Most plug-ins are rows of
 * manifest_data; build_manifest_catalogue walks them, gives each command an allow and a deny
 * permission through add_pair, and names the default commands in the manifest's default set. Two
 * manifests do not fit a row and are added by hand afterwards: dialog, where several permissions
 * share a command, and core, which has a default set but no permissions. Default sets refer to
 * permissions by text alone, so a default must be spelled exactly like a command of the same
 * plug-in.
 */
#include "app/config/manifests.hpp"

#include <algorithm>

namespace halvrin::app::config {

namespace {

using Names = std::vector<std::string_view>;

// The views point at string literals, which live as long as the program, so a row owns no text. A
// row without defaults differs from one with an empty list: the first leaves the manifest's
// default set untouched, the second would give it a set with no members.
struct ManifestData {
    std::string_view key;
    Names commands;                   // in declared order
    std::optional<Names> defaults;    // commands whose "allow-" permission is in the default set
};

// Built on the first call and shared by reference from then on. Each row's key becomes a key of
// the catalogue, so keys must stay distinct, also from "dialog" and "core", which are added later.
const std::vector<ManifestData>& manifest_data() {
    static const std::vector<ManifestData> data = [] {
        std::vector<ManifestData> d;
        d.push_back({"autostart", {"enable", "disable", "is_enabled"}, Names{"enable", "disable", "is_enabled"}});

        Names app_default = {"version", "name", kFrameworkVersionCommand, "identifier", "bundle_type",
                             "register_listener", "remove_listener", "supports_multiple_windows"};
        // The copy is taken before the other commands are appended, so the defaults stay a subset
        // of the full list. The appended ones still get permissions: "exit" yields allow-exit and
        // deny-exit, but the default set does not hold allow-exit.
        Names app = app_default;
        for (auto c : {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
                       "remove_data_store", "set_app_theme", "set_dock_visibility"}) {
            app.push_back(c);
        }
        d.push_back({"core:app", app, app_default});

        Names event = {"listen", "unlisten", "emit", "emit_to"};
        d.push_back({"core:event", event, event});

        Names image = {"new", "from_bytes", "from_path", "rgba", "size"};
        d.push_back({"core:image", image, image});

        Names menu = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                      "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                      "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                      "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
        d.push_back({"core:menu", menu, menu});

        Names path = {"resolve_directory", "resolve", "normalize", "join",
                      "dirname", "extname", "basename", "is_absolute"};
        d.push_back({"core:path", path, path});

        d.push_back({"core:resources", {"close"}, Names{"close"}});

        Names tray = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                      "set_show_menu_on_left_click"};
        d.push_back({"core:tray", tray, tray});

        // Only these four of the area's 18 commands are in its default set; a name moved up from
        // the loop below would widen what the default grants.
        Names webview_default = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
        Names webview = webview_default;
        for (auto c : {"create_webview_window", "clear_all_browsing_data", "create_webview", "print", "reparent",
                       "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                       "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                       "webview_hide", "webview_show"}) {
            webview.push_back(c);
        }
        d.push_back({"core:webview", webview, webview_default});

        // The same split as above: 28 defaults, then 51 more commands, 79 in all. Note that
        // internal_toggle_maximize is a default while toggle_maximize is not; they are separate
        // commands with separate permissions.
        Names window_default = {
            "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
            "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
            "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
            "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
            "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
        Names window = window_default;
        for (auto c : {"close", "create", "hide", "maximize", "minimize", "set_focus", "set_fullscreen",
                       "set_title", "show", "unmaximize", "unminimize", "center", "destroy",
                       "request_user_attention", "set_always_on_bottom", "set_always_on_top",
                       "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
                       "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
                       "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focusable",
                       "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
                       "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
                       "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
                       "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title_bar_style",
                       "set_visible_on_all_workspaces", "start_dragging", "start_resize_dragging",
                       "toggle_maximize"}) {
            window.push_back(c);
        }
        d.push_back({"core:window", window, window_default});

        d.push_back({"deep-link", {"get_current", "is_registered", "register", "unregister"}, Names{"get_current"}});
        // The dialog plug-in is built apart below: "ask" and "confirm" are
        // permission names for its `message` command.
        Names notification = {"is_permission_granted", "request_permission", "notify", "register_action_types",
                              "register_listener", "remove_listener", "cancel", "get_pending", "remove_active",
                              "get_active", "check_permissions", "show", "batch", "list_channels",
                              "delete_channel", "create_channel", "permission_state"};
        d.push_back({"notification", notification, notification});
        // Only "open" is a default; running, feeding or killing a process needs its own allow
        // permission.
        d.push_back({"shell", {"open", "execute", "kill", "spawn", "stdin_write"}, Names{"open"}});
        Names store = {"load", "get_store", "set", "get", "has", "delete", "clear",
                       "reset", "keys", "values", "entries", "length", "reload", "save"};
        d.push_back({"store", store, store});
        Names window_state = {"filename", "restore_state", "save_window_state"};
        d.push_back({"window-state", window_state, window_state});
        // No default set here: the five commands get their permission pairs, but nothing is
        // granted through a default.
        d.push_back({"local-actions", local_actions_commands(), std::nullopt});
        // The defaults repeat the names of edr_commands in another order. A command added there
        // gets its permissions at once, but joins the default set only when it is also added here.
        d.push_back({"halvrin-edr", edr_commands(),
                     Names{"status", "enroll", "unenroll", "run_now", "request_device_admin"}});
        return d;
    }();
    return data;
}

// The field order carries the meaning: the allowed commands come second and the denied ones third,
// so swapping the lists would turn a grant into a refusal.
fw::Permission allow_permission(std::string id, std::string_view command) {
    return fw::Permission{std::move(id), {std::string(command)}, {}};
}
fw::Permission deny_permission(std::string id, std::string_view command) {
    return fw::Permission{std::move(id), {}, {std::string(command)}};
}

// The stem gives the permission its name, while the command is what the permission covers. They
// are the same for ordinary commands and differ only for permissions that stand for another
// command.
void add_pair(fw::PermissionManifest& m, std::string_view stem_command, std::string_view command) {
    auto allow = permission_identifier("allow-", stem_command);
    auto deny = permission_identifier("deny-", stem_command);
    m.permissions.emplace(allow, allow_permission(allow, command));
    m.permissions.emplace(deny, deny_permission(deny, command));
}

// Members must be full identifiers, such as "allow-save" or "core:path:default"; no prefix is
// added here.
fw::PermissionSet default_set(const std::vector<std::string>& members) {
    return fw::PermissionSet{"default", "", members};
}

}  // namespace

// manifest_data takes its row from this list, so a command added here gets its allow and deny
// permission without a second edit.
const std::vector<std::string_view>& local_actions_commands() {
    static const std::vector<std::string_view> c = {"status", "open_url", "save_text_file", "open_file",
                                                    "reveal_download"};
    return c;
}

const std::vector<std::string_view>& edr_commands() {
    static const std::vector<std::string_view> c = {"enroll", "unenroll", "status", "run_now",
                                                    "request_device_admin"};
    return c;
}

// Only the command part is rewritten; the prefix is kept as given. "allow-" with "is_enabled"
// gives "allow-is-enabled". Two commands that differ only in '_' against '-' would get the same
// identifier.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

fw::ManifestCatalogue build_manifest_catalogue() {
    fw::ManifestCatalogue catalogue;
    for (const auto& d : manifest_data()) {
        fw::PermissionManifest m;
        for (auto c : d.commands) add_pair(m, c, c);
        if (d.defaults) {
            std::vector<std::string> members;
            // Uses the same prefix and rewriting as add_pair, so the member text equals the
            // permission's key: "get_current" becomes "allow-get-current" in both places.
            for (auto c : *d.defaults) members.push_back(permission_identifier("allow-", c));
            m.default_set = default_set(members);
        }
        catalogue.emplace(std::string(d.key), std::move(m));
    }

    fw::PermissionManifest dialog;
    for (auto c : {"message", "save", "open"}) add_pair(dialog, c, c);
    // These permissions carry their own names but cover "message": allow-ask permits that command
    // and deny-ask refuses it. No command called "ask" enters the manifest.
    add_pair(dialog, "ask", "message");
    add_pair(dialog, "confirm", "message");
    // allow-ask and allow-confirm are left out without loss, since allow-message already covers
    // the command they stand for.
    dialog.default_set = default_set({"allow-message", "allow-save", "allow-open"});
    catalogue.emplace("dialog", std::move(dialog));

    // The core's own manifest only gathers the default sets of its areas.
    fw::PermissionManifest core;
    // Each member is the key of a row above followed by ":default". All nine "core:" rows appear
    // here; a new area must be added to both lists for the core default to include it.
    core.default_set = default_set({"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"});
    catalogue.emplace("core", std::move(core));
    return catalogue;
}

}  // namespace halvrin::app::config
