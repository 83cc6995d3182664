/*
 * Checks the permission system from its catalogue to the final decision. Manifests name
 * permissions, references such as "dialog:allow-open" resolve to them, the resolved grants form a
 * table keyed by command, and the authority answers each caller from those grants plus
 * capabilities added at run time. The exact counts are deliberate tripwires: adding a permission
 * or a grant changes them and has to be confirmed here. Refusals are tested as thoroughly as
 * approvals, since a grant that is too wide would break nothing else.
 */
#include "app/config/capability.hpp"
#include "app/config/manifests.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace cfg = halvrin::app::config;
namespace fw = halvrin::fw;

namespace {

// Flattens a reference into "manifest:identifier" strings in resolution order. An unresolvable
// reference is reported as a failure and gives an empty list, so an empty list without a failure
// means a valid reference that grants nothing.
std::vector<std::string> resolved_ids(const fw::ManifestCatalogue& cat, const char* ref) {
    auto r = fw::resolve_reference(cat, ref);
    // Non-fatal, because a fatal assertion needs a function returning void; the check of r below
    // therefore guards the access.
    EXPECT_TRUE(r) << ref << ": " << (r ? "" : r.error());
    std::vector<std::string> out;
    if (r) {
        for (const auto& p : *r) out.push_back(p.manifest + ":" + p.permission->identifier);
    }
    return out;
}

TEST(Manifests, CatalogueShape) {
    auto cat = cfg::build_manifest_catalogue();
    // The numbers count allow and deny entries together, so they are even: 6 for autostart means
    // three pairs.
    const std::map<std::string, std::size_t> permissions = {
        {"autostart", 6},      {"core", 0},         {"core:app", 32},     {"core:event", 8},
        {"core:image", 10},    {"core:menu", 44},   {"core:path", 16},    {"core:resources", 2},
        {"core:tray", 24},     {"core:webview", 36}, {"core:window", 158}, {"deep-link", 8},
        {"dialog", 10},        {"halvrin-edr", 10}, {"local-actions", 10}, {"notification", 34},
        {"shell", 10},         {"store", 28},       {"window-state", 6}};
    // Together with the lookup in the loop, this proves that the key sets are equal: 19 keys, each
    // of them among the 19 expected.
    ASSERT_EQ(cat.size(), 19u);
    std::size_t total = 0;
    for (const auto& [key, m] : cat) {
        ASSERT_TRUE(permissions.count(key)) << key;
        EXPECT_EQ(m.permissions.size(), permissions.at(key)) << key;
        EXPECT_EQ(m.default_set.has_value(), key != "local-actions") << key;
        EXPECT_TRUE(m.permission_sets.empty()) << key;
        EXPECT_FALSE(m.global_scope_schema) << key;
        total += m.permissions.size();
        for (const auto& [id, p] : m.permissions) {
            // Exactly one command per permission, named after it; each stem has both sides.
            ASSERT_EQ(p.allow.size() + p.deny.size(), 1u) << key << ":" << id;
            EXPECT_EQ(id, p.identifier);
            bool allow = id.starts_with("allow-");
            EXPECT_TRUE(allow ? p.deny.empty() : id.starts_with("deny-")) << id;
            // Cuts off the prefix, six characters for "allow-" and five for "deny-", so
            // "allow-get-store" leaves "get-store".
            auto stem = id.substr(allow ? 6 : 5);
            EXPECT_TRUE(m.permissions.count((allow ? "deny-" : "allow-") + stem)) << key << ":" << id;
            const auto& cmd = allow ? p.allow[0] : p.deny[0];
            // The two exceptions are named after the kind of dialog, not after their command:
            // dialog:allow-ask permits "message", from which the identifier "allow-message" would
            // be derived.
            if (!(key == "dialog" && (stem == "ask" || stem == "confirm"))) {
                EXPECT_EQ(cfg::permission_identifier(allow ? "allow-" : "deny-", cmd), id);
            }
        }
        if (m.default_set) {
            for (const auto& member : m.default_set->members) {
                // The core's default refers to the default sets of other manifests, so resolving
                // it takes a second step. The other default sets list allow permissions directly,
                // and a deny entry in one would fail here.
                EXPECT_TRUE(key == "core" ? member.ends_with(":default") : member.starts_with("allow-")) << member;
            }
        }
    }
    EXPECT_EQ(total, 452u);
}

TEST(Manifests, Resolution) {
    auto cat = cfg::build_manifest_catalogue();
    // This manifest has no default set, yet the reference resolves, to nothing. An unknown
    // manifest such as "nosuch" is an error instead.
    EXPECT_TRUE(resolved_ids(cat, "local-actions:default").empty());
    EXPECT_EQ(resolved_ids(cat, "halvrin-edr:default"),
              (std::vector<std::string>{"halvrin-edr:allow-status", "halvrin-edr:allow-enroll",
                                        "halvrin-edr:allow-unenroll", "halvrin-edr:allow-run-now",
                                        "halvrin-edr:allow-request-device-admin"}));
    // Three separate permissions lead to one command, so granting any of them opens "message".
    for (auto ref : {"dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"}) {
        auto r = fw::resolve_reference(cat, ref);
        ASSERT_TRUE(r && r->size() == 1) << ref;
        EXPECT_EQ((*r)[0].permission->allow, std::vector<std::string>{"message"}) << ref;
    }
    for (auto ref : {"dialog:allow-open", "shell:allow-open"}) {
        auto r = fw::resolve_reference(cat, ref);
        ASSERT_TRUE(r && r->size() == 1);
        // Both plugins have a command called "open"; the plugin name in the key keeps them apart,
        // as plugin:dialog|open and plugin:shell|open.
        EXPECT_EQ(fw::command_key((*r)[0].manifest, "open"), std::string("plugin:") +
                                                                  (ref[0] == 'd' ? "dialog" : "shell") + "|open");
    }
    // The core's default is the union of the nine areas' defaults, in order.
    auto core = resolved_ids(cat, "core:default");
    std::size_t expected = 0;
    for (auto area : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                      "core:resources", "core:menu", "core:tray"}) {
        // Adding up the areas' own sizes shows that the union neither drops nor repeats a member.
        expected += cat.at(area).default_set->members.size();
    }
    EXPECT_EQ(core.size(), expected);
    EXPECT_EQ(core.front(), "core:path:allow-resolve-directory");
    EXPECT_EQ(core.back(), "core:tray:allow-set-show-menu-on-left-click");

    // Ties the command list to the manifest: a command added to the list without its allow
    // permission fails here.
    for (auto cmd : cfg::local_actions_commands()) {
        auto ref = "local-actions:" + cfg::permission_identifier("allow-", cmd);
        auto r = fw::resolve_reference(cat, ref);
        ASSERT_TRUE(r && r->size() == 1) << ref;
        EXPECT_EQ((*r)[0].permission->allow, std::vector<std::string>{std::string(cmd)});
    }
    // In turn an unknown permission, an unknown manifest, a wrong letter case and a reference
    // without a manifest part. The error quotes the reference as it was written.
    for (auto bad : {"local-actions:allow-delete", "nosuch:default", "core:window:allow-Close", "default"}) {
        auto r = fw::resolve_reference(cat, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("Permission ") + bad + " not found");
    }
}

TEST(AllowedCommands, TableCounts) {
    auto cat = cfg::build_manifest_catalogue();
    auto table = cfg::build_allowed_command_table(cat);
    std::size_t grants = 0;
    std::map<std::string, std::size_t> keys_per_plugin;
    for (const auto& [key, list] : table) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // Takes the plugin name between the 7 characters of "plugin:" and the bar: in
        // "plugin:event|emit" the bar is at 12, so 5 characters give "event". The "core:" of the
        // catalogue key does not appear in these keys.
        keys_per_plugin[key.substr(7, key.find('|') - 7)]++;
        grants += list.size();
        for (const auto& g : list) {
            // Each grant holds for the two start windows and for local pages, never for a remote
            // origin or a single webview.
            ASSERT_EQ(g.windows.size(), 2u);
            EXPECT_EQ(g.windows[0].text(), "hub");
            EXPECT_EQ(g.windows[1].text(), "main");
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_TRUE(g.origin.local);
            EXPECT_FALSE(g.scope);
        }
    }
    EXPECT_EQ(table.size(), 142u);
    // More grants than keys, because a command can be granted several times over;
    // plugin:event|emit has three entries.
    EXPECT_EQ(grants, 192u);
    // The plugin counts add up to the 142 keys. Dialog, deep-link, local-actions and halvrin-edr
    // are absent, so the table grants none of their commands.
    EXPECT_EQ(keys_per_plugin, (std::map<std::string, std::size_t>{
                                   {"app", 8}, {"autostart", 3}, {"event", 4}, {"image", 5}, {"menu", 22},
                                   {"notification", 17}, {"path", 8}, {"resources", 1}, {"shell", 1},
                                   {"store", 14}, {"tray", 12}, {"webview", 5}, {"window-state", 3},
                                   {"window", 39}}));
    // The number of grants per command. Zero stands for a command that exists in no row of the
    // table.
    const std::map<std::string, std::size_t> counts = {
        {"plugin:event|emit", 3},          {"plugin:event|listen", 3},
        {"plugin:event|unlisten", 3},      {"plugin:event|emit_to", 2},
        {"plugin:window|set_focus", 1},    {"plugin:window|is_visible", 2},
        {"plugin:autostart|enable", 2},    {"plugin:notification|notify", 2},
        {"plugin:notification|batch", 1},  {"plugin:shell|open", 2},
        {"plugin:store|get", 2},           {"plugin:store|keys", 1},
        {"plugin:webview|create_webview_window", 1}, {"plugin:webview|webview_size", 2},
        {"plugin:app|framework_version", 1}, {"plugin:window-state|filename", 1},
        {"plugin:window|set_size", 0},     {"plugin:shell|execute", 0},
        {"plugin:dialog|open", 0},         {"plugin:deep-link|get_current", 0},
        {"plugin:local-actions|status", 0}, {"plugin:halvrin-edr|status", 0},
        {"plugin:app|exit", 0},            {"plugin:webview|print", 0}};
    for (const auto& [key, n] : counts) {
        auto it = table.find(key);
        // A missing key counts as zero, which lets refused commands share the list with granted
        // ones.
        EXPECT_EQ(it == table.end() ? 0 : it->second.size(), n) << key;
    }
    auto resolved = cfg::build_resolved_grants(cat);
    // With no denied entries, removing a grant is what closes a command here; no deny rule stands
    // behind it.
    EXPECT_TRUE(resolved.denied.empty());
    EXPECT_TRUE(resolved.command_scopes.empty());
    EXPECT_TRUE(resolved.global_scopes.empty());
    EXPECT_FALSE(resolved.has_app_acl);
}

// Describes a page asking for a command, with the webview labelled like its window. A remote
// caller has to pass its address, as only a local one gets a default.
fw::Caller caller(std::string window, bool local, std::string url = "") {
    fw::Caller c;
    // Copied before the move on the next line; in the reverse order the window label would be read
    // from a moved-from string.
    c.window = window;
    c.webview = std::move(window);
    c.local = local;
    c.url = local && url.empty() ? "halvrin://localhost/index.html" : std::move(url);
    return c;
}

TEST(AllowedCommands, AuthorityChecks) {
    auto cat = cfg::build_manifest_catalogue();
    // The grants are built from the catalogue before both are moved into the authority; afterwards
    // the local catalogue must not be used.
    auto grants = cfg::build_resolved_grants(cat);
    fw::Authority acl(std::move(cat), std::move(grants));
    const std::string portal = "https://dorv.halvrin.example";
    // Adds the grant for one remote page at run time, which the static table does not contain.
    // Without it the approved portal cases below would be refused.
    ASSERT_TRUE(acl.add_capability(cfg::portal_capability(0, "app-dorv", portal)));

    struct Case {
        const char* command;
        fw::Caller who;
        bool allowed;
    };
    // Labels must match in full, so "main2" and "hubx" fail, and command names are case-sensitive.
    // The label alone is not enough: "main" showing a remote page is refused. For the portal,
    // window, scheme and host must all fit. The host with ".evil.example" appended fails because
    // the pattern has a slash right after the host, and a local page in the portal's window gets
    // nothing from the remote grant.
    std::vector<Case> cases = {
        {"plugin:store|get", caller("main", true), true},
        {"plugin:store|get", caller("chat", true), false},
        {"plugin:window|set_fullscreen", caller("hub", true), true},
        {"plugin:window|set_size", caller("hub", true), false},
        {"plugin:shell|open", caller("main", true), true},
        {"plugin:shell|open", caller("hub", true), true},
        {"plugin:shell|execute", caller("main", true), false},
        {"plugin:shell|spawn", caller("hub", true), false},
        {"plugin:shell|kill", caller("main", true), false},
        {"plugin:shell|stdin_write", caller("main", true), false},
        {"plugin:dialog|open", caller("main", true), false},
        {"plugin:deep-link|get_current", caller("hub", true), false},
        {"plugin:local-actions|status", caller("main", true), false},
        {"plugin:halvrin-edr|status", caller("main", true), false},
        {"plugin:halvrin-edr|enroll", caller("app-dorv", false, portal + "/"), false},
        {"plugin:store|get", caller("main", false, "https://evil.example/"), false},
        {"plugin:store|get", caller("main2", true), false},
        {"plugin:store|get", caller("hubx", true), false},
        {"plugin:Store|get", caller("main", true), false},
        {"plugin:event|listen", caller("app-secure-browser", false, "https://news.example/"), false},
        {"plugin:event|listen", caller("sso-login-0", false, "https://id.halvrin.example/"), false},
        {"plugin:local-actions|status", caller("app-dorv", false, portal + "/#/assistant"), true},
        {"plugin:local-actions|reveal_download", caller("app-dorv", false, portal + "/x?y=1"), true},
        {"plugin:local-actions|status", caller("app-dorv", false, "https://other.halvrin.example/"), false},
        {"plugin:local-actions|status", caller("app-dorv", false, "http://dorv.halvrin.example/"), false},
        {"plugin:local-actions|status", caller("app-dorv", false, portal + ".evil.example/"), false},
        {"plugin:local-actions|status", caller("app-dorv", true), false},
        {"plugin:local-actions|status", caller("app-mail", false, portal + "/"), false},
        {"plugin:store|get", caller("app-dorv", false, portal + "/"), false},
        // The program's own commands: any window, local pages only.
        {"get_system_info", caller("chat", true), true},
        {"mail_list_folders", caller("sso-login-3", true), true},
        {"get_system_info", caller("app-dorv", false, portal + "/"), false},
        {"mail_list_folders", caller("main", false, "https://evil.example/"), false},
    };
    for (const auto& c : cases) {
        auto st = acl.check(c.command, c.who);
        EXPECT_EQ(st.ok(), c.allowed) << c.command << " from " << c.who.window << " " << c.who.url;
        if (!st) {
            // The refusal has the same wording whatever the cause, naming the command but neither
            // the window nor the address.
            EXPECT_EQ(st.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(AllowedCommands, PortalCapabilityReferences) {
    auto cap = cfg::portal_capability(2, "app-dorv", "https://dorv.halvrin.example");
    EXPECT_EQ(cap.identifier, "local-actions-portal-2");
    EXPECT_EQ(cap.windows, std::vector<std::string>{"app-dorv"});
    EXPECT_EQ(cap.remote_urls, std::vector<std::string>{"https://dorv.halvrin.example/*"});
    // Lists each allow permission by name. The manifest's default would not do, since it resolves
    // to nothing.
    EXPECT_EQ(cap.permissions,
              (std::vector<std::string>{"local-actions:allow-status", "local-actions:allow-open-url",
                                        "local-actions:allow-save-text-file", "local-actions:allow-open-file",
                                        "local-actions:allow-reveal-download"}));
}

}  // namespace
