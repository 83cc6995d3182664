// The permission authority: which page may call which command.
//
// Plug-in commands ("plugin:<name>|<command>") are allowed only where a grant
// of the authority names the calling window (or web view) and the page's
// origin kind: local pages served from the app's own scheme, or remote pages
// whose address matches a URL pattern of the grant. Grants come from the
// static table handed over at start and from capabilities added while the
// program runs; the latter are resolved against the manifest catalogue.
//
// The program's own (bare) commands carry no grant: they answer any window,
// but only pages served from the app's own scheme. A remote page is refused.
//
// One lock guards checks and additions; every member may be called from any
// thread.
#pragma once

#include "core/result.hpp"
#include "framework/ipc/call.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw {

// The refusal of a call that no grant allows; the placeholder is the command
// name exactly as the page sent it.
inline constexpr std::string_view kNotAllowedText = "Command {} not allowed by ACL";
std::string not_allowed(std::string_view command);

// --- patterns ----------------------------------------------------------------

// A glob over window or web-view labels: '*' any run of characters, '?' one
// character, '[...]' a class. A pattern without these matches only the label
// itself ("main" does not match "main2").
class LabelPattern {
public:
    // Fails on an empty pattern or an unclosed '['.
    static Result<LabelPattern> compile(std::string text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A pattern over remote page addresses: "<scheme>://<host>[:<port>]" followed
// by a path glob ("https://portal.example.org/*"). The origin part is
// compared exactly (scheme and host without regard to ASCII case, default
// ports dropped); only the path part may hold wildcards, so a pattern never
// matches another host, port, scheme or an address with user information.
class UrlPattern {
public:
    static Result<UrlPattern> compile(std::string text);
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string origin_;     // normalised "<scheme>://<host>[:<port>]"
    std::string path_glob_;  // begins with "/"
};

// --- grants ------------------------------------------------------------------

// Which pages a grant admits: local pages, or remote pages matching a pattern.
struct OriginRule {
    bool local = true;
    std::vector<UrlPattern> urls;  // used when !local

    bool admits(const Caller& caller) const;
};

// One grant of one command key.
struct CommandGrant {
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    OriginRule origin;
    std::optional<std::uint64_t> scope;

    // The caller's origin kind fits and a web-view or window pattern matches.
    bool admits(const Caller& caller) const;
};

// Command key → grants, in byte order of the keys. A key reached by several
// permission references holds one grant per reference.
using CommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct ResolvedGrants {
    CommandTable allowed;
    CommandTable denied;
    std::map<std::uint64_t, nlohmann::json> command_scopes;
    std::map<std::string, nlohmann::json, std::less<>> global_scopes;
    bool has_app_acl = false;  // the app declares permissions for its own commands
};

// --- permission manifests ------------------------------------------------------

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // command names as the plug-in registers them
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // An identifier of the set's own manifest ("allow-enable"), or a full
    // reference "<manifest key>:<identifier>" ("core:path:default").
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;
};

// Manifest key ("store", "core:window") → manifest, in byte order of the keys.
using ManifestCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

// "plugin:" + plug-in name + "|" + command; a core manifest ("core:window")
// contributes the part of its key after "core:" ("plugin:window|close").
std::string command_key(std::string_view manifest_key, std::string_view command);

// One permission reached by a reference, with the manifest it belongs to.
struct ResolvedPermission {
    std::string manifest;
    const Permission* permission = nullptr;
};

// Resolves a full reference ("local-actions:allow-status", "core:default")
// against the catalogue: a default set or permission set gives its members,
// recursively, in declared order; a manifest without a default set gives
// nothing. Fails with "Permission {} not found" when a reference names no
// manifest or no permission (also for a member of a set).
Result<std::vector<ResolvedPermission>> resolve_reference(const ManifestCatalogue& catalogue,
                                                          std::string_view reference);

// A capability: which windows and pages get which permissions.
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;      // label patterns
    std::vector<std::string> webviews;     // label patterns
    std::vector<std::string> remote_urls;  // URL patterns; empty: local pages only
    std::vector<std::string> permissions;  // full references, in order
};

// Resolves a capability into grants: every allowed command of every permission
// reached appends one grant to its key in `allowed`, every denied command one
// to `denied`. All or nothing: any reference or pattern that fails fails the
// whole capability and the tables are left as they were.
Status resolve_capability(const ManifestCatalogue& catalogue, const Capability& capability,
                          CommandTable& allowed, CommandTable& denied);

// --- the authority -------------------------------------------------------------

class Authority {
public:
    Authority(ManifestCatalogue catalogue, ResolvedGrants grants);
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    // Adds a capability at run time, resolved against the catalogue. On
    // failure nothing is added.
    Status add_capability(const Capability& capability);

    // Checks a page's call of any command, bare or "plugin:". Refusals carry
    // "Command {} not allowed by ACL" with the name as sent.
    Status check(std::string_view command, const Caller& caller) const;

    // Checks a "plugin:<name>|<command>" call against the grants: a matching
    // denial refuses; otherwise one matching grant allows.
    Status check_plugin(std::string_view command, const Caller& caller) const;

    // Bare commands of the program: only pages served from the app's own scheme.
    Status check_bare(std::string_view command, const Caller& caller) const;

    const ManifestCatalogue& catalogue() const { return catalogue_; }

    // How many allowed grants the key holds now (0 when absent).
    std::size_t grant_count(std::string_view key) const;
    // The allowed keys now held, in byte order.
    std::vector<std::string> allowed_keys() const;

private:
    const ManifestCatalogue catalogue_;
    mutable std::mutex mu_;
    ResolvedGrants grants_;
};

}  // namespace halvrin::fw
