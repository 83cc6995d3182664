/*
 * Decides whether a page may call a command, by glob matching on labels and exact origin
 * comparison on addresses. A capability passes through pattern compilation, then through a
 * recursive walk of the manifest catalogue that ends in single permissions, and becomes one grant
 * per command under keys of the form the pages send. A check looks the sent name up in the denied
 * and allowed tables and asks each grant found there whether it admits the caller. The tables are
 * shared between checks and run-time additions, so they are touched under the mutex, while the
 * catalogue is const and read without it.
 */
#include "framework/acl.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>

namespace halvrin::fw {

// The literal has the same text as kNotAllowedText in the header, so a change of wording has to be
// made in both places.
std::string not_allowed(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes from 0x80 up.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True when every '[' opens a class that is closed again.
bool classes_closed(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        // A backslash takes the next character with it, so an escaped '[' opens no class.
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
        // The search for the closing bracket starts after that member: "[]a]" is closed by its
        // last character, while "[]" and "[!]" count as unclosed.
        if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
        auto close = p.find(']', j);
        if (close == std::string_view::npos) return false;
        i = close;
    }
    return true;
}

bool glob_match(const std::string& pattern, std::string_view text) {
    // fnmatch needs a terminated string; labels and addresses are short.
    std::string subject(text);
    // c_str() would end at an embedded null, so "main" followed by a null and more text would
    // compare as plain "main"; such a text matches nothing.
    if (subject.find('\0') != std::string::npos) return false;
    return fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
}

// "<scheme>://<authority>" of an absolute address, normalised, and the rest
// (path, query, fragment; "/" when empty). Nothing when the address has no
// authority, carries user information or backslashes before its path.
struct SplitUrl {
    std::string origin;
    std::string rest;
};

std::optional<SplitUrl> split_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string scheme = lower_ascii(url.substr(0, sep));
    for (char c : scheme) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
            return std::nullopt;
        }
    }
    auto after = url.substr(sep + 3);
    auto end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
    if (authority.empty()) return std::nullopt;
    if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
    // Spaces and control characters are refused; bytes from 0x80 up pass, and being unsigned they
    // are not mistaken for values below 0x20.
    for (unsigned char c : authority) {
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    std::string host;
    std::string port;
    // An IPv6 address holds colons itself, so the port is looked for only behind the closing
    // bracket: "[::1]:8080" gives the host "[::1]" and the port "8080".
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = lower_ascii(authority.substr(0, close + 1));
        auto tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') return std::nullopt;
            port = std::string(tail.substr(1));
        }
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = lower_ascii(authority.substr(0, colon));
            port = std::string(authority.substr(colon + 1));
        } else {
            host = lower_ascii(authority);
        }
    }
    if (host.empty()) return std::nullopt;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
    SplitUrl out;
    out.origin = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    out.rest = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    return out;
}

}  // namespace

// --- patterns ----------------------------------------------------------------

Result<LabelPattern> LabelPattern::compile(std::string text) {
    if (text.empty()) return fail("empty label pattern");
    if (!classes_closed(text)) return fail(fmt::format("invalid label pattern `{}`", text));
    LabelPattern p;
    p.text_ = std::move(text);
    return p;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

Result<UrlPattern> UrlPattern::compile(std::string text) {
    auto sep = text.find("://");
    auto path_at = sep == std::string::npos ? std::string::npos : text.find('/', sep + 3);
    // The test for npos comes first because sep + 3 means nothing when "://" is absent. A '?' or
    // '#' ahead of the first slash would end the authority early; when neither occurs, npos
    // compares greater than path_at and the pattern passes.
    if (path_at == std::string::npos || text.find_first_of("?#", sep + 3) < path_at) {
        return fail(fmt::format("invalid URL pattern `{}`: expected <scheme>://<host>/<path>", text));
    }
    auto split = split_url(text);
    if (!split) return fail(fmt::format("invalid URL pattern `{}`", text));
    // Wildcards only in the path: the origin is compared exactly. Brackets
    // may only enclose an IPv6 address.
    std::string_view origin(split->origin);
    // This view still includes the port and points into split->origin, so it must not be used once
    // that string is moved below.
    auto host = origin.substr(origin.find("://") + 3);
    bool ipv6 = host.starts_with('[');
    if (origin.find_first_of("*?") != std::string_view::npos ||
        (!ipv6 && host.find_first_of("[]") != std::string_view::npos)) {
        return fail(fmt::format("invalid URL pattern `{}`: wildcards only in the path", text));
    }
    if (!classes_closed(split->rest)) return fail(fmt::format("invalid URL pattern `{}`", text));
    UrlPattern p;
    p.text_ = std::move(text);
    p.origin_ = std::move(split->origin);
    p.path_glob_ = std::move(split->rest);
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    auto split = split_url(url);
    if (!split || split->origin != origin_) return false;
    // The rest includes query and fragment, so a glob without a trailing wildcard, such as "/a",
    // does not match "/a?x=1".
    return glob_match(path_glob_, split->rest);
}

// --- grants ------------------------------------------------------------------

bool OriginRule::admits(const Caller& caller) const {
    // The two kinds exclude each other: a local grant admits no remote page, and a grant with URL
    // patterns admits no local one.
    if (local) return caller.local;
    if (caller.local) return false;
    return std::any_of(urls.begin(), urls.end(), [&](const UrlPattern& p) { return p.matches(caller.url); });
}

bool CommandGrant::admits(const Caller& caller) const {
    if (!origin.admits(caller)) return false;
    auto any = [](const std::vector<LabelPattern>& ps, const std::string& label) {
        return std::any_of(ps.begin(), ps.end(), [&](const LabelPattern& p) { return p.matches(label); });
    };
    // One matching label is enough, from either list. An empty list matches nothing, so a grant
    // with both lists empty admits nobody.
    return any(webviews, caller.webview) || any(windows, caller.window);
}

// --- manifests -----------------------------------------------------------------

std::string command_key(std::string_view manifest_key, std::string_view command) {
    constexpr std::string_view core = "core:";
    auto name = manifest_key.starts_with(core) ? manifest_key.substr(core.size()) : manifest_key;
    return fmt::format("plugin:{}|{}", name, command);
}

namespace {

// Bounds the recursion, so sets that refer to each other end in an error instead of endless
// descent. The reference itself is at depth 0 and each level of members adds one; depth 16 still
// resolves, 17 fails.
constexpr int kMaxSetDepth = 16;

// Declared ahead because sets and references resolve through each other.
Status resolve_in(const ManifestCatalogue& catalogue, std::string_view key, std::string_view id,
                  std::string_view reference, int depth, std::vector<ResolvedPermission>& out);

Status resolve_full(const ManifestCatalogue& catalogue, std::string_view reference, int depth,
                    std::vector<ResolvedPermission>& out) {
    // Manifest keys may contain a colon, so the last one separates: "core:path:default" is the
    // identifier "default" in the manifest "core:path".
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("Permission {} not found", reference));
    return resolve_in(catalogue, reference.substr(0, colon), reference.substr(colon + 1), reference, depth, out);
}

Status resolve_members(const ManifestCatalogue& catalogue, std::string_view key, const PermissionSet& set,
                       int depth, std::vector<ResolvedPermission>& out) {
    for (const auto& member : set.members) {
        // A member without a colon is looked up in the manifest that holds the set; one with a
        // colon starts again as a full reference.
        Status st = member.find(':') != std::string::npos
                        ? resolve_full(catalogue, member, depth + 1, out)
                        : resolve_in(catalogue, key, member, member, depth + 1, out);
        // Entries appended before a failure stay in out, so callers must discard it on error, as
        // both callers below do.
        if (!st) return st;
    }
    return {};
}

Status resolve_in(const ManifestCatalogue& catalogue, std::string_view key, std::string_view id,
                  std::string_view reference, int depth, std::vector<ResolvedPermission>& out) {
    if (depth > kMaxSetDepth) return fail(fmt::format("Permission {} nests too deeply", reference));
    auto m = catalogue.find(key);
    if (m == catalogue.end()) return fail(fmt::format("Permission {} not found", reference));
    const auto& manifest = m->second;
    // The name "default" is taken before either map is searched, and a set hides a permission with
    // the same identifier.
    if (id == "default") {
        if (!manifest.default_set) return {};
        return resolve_members(catalogue, m->first, *manifest.default_set, depth, out);
    }
    if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end()) {
        return resolve_members(catalogue, m->first, s->second, depth, out);
    }
    if (auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
        // The pointer leads into the catalogue, which must therefore outlive the result. A
        // permission reached by two routes is appended twice.
        out.push_back({m->first, &p->second});
        return {};
    }
    return fail(fmt::format("Permission {} not found", reference));
}

template <class P>
Result<std::vector<P>> compile_all(const std::vector<std::string>& texts) {
    std::vector<P> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
        // The first text that fails to compile ends the work, and its error becomes the result.
        auto p = P::compile(t);
        if (!p) return fail(std::move(p).error());
        out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace

Result<std::vector<ResolvedPermission>> resolve_reference(const ManifestCatalogue& catalogue,
                                                          std::string_view reference) {
    std::vector<ResolvedPermission> out;
    if (auto st = resolve_full(catalogue, reference, 0, out); !st) return fail(std::move(st).error());
    return out;
}

Status resolve_capability(const ManifestCatalogue& catalogue, const Capability& capability,
                          CommandTable& allowed, CommandTable& denied) {
    auto windows = compile_all<LabelPattern>(capability.windows);
    if (!windows) return fail(std::move(windows).error());
    auto webviews = compile_all<LabelPattern>(capability.webviews);
    if (!webviews) return fail(std::move(webviews).error());
    auto urls = compile_all<UrlPattern>(capability.remote_urls);
    if (!urls) return fail(std::move(urls).error());

    CommandGrant grant;
    grant.windows = std::move(*windows);
    grant.webviews = std::move(*webviews);
    // Has to be read before the next line moves the patterns out.
    grant.origin.local = urls->empty();
    grant.origin.urls = std::move(*urls);

    std::vector<ResolvedPermission> reached;
    for (const auto& ref : capability.permissions) {
        // All references are resolved before either table is written, which is what leaves the
        // tables untouched on failure.
        if (auto st = resolve_full(catalogue, ref, 0, reached); !st) return st;
    }
    for (const auto& r : reached) {
        // Each command gets its own copy of the grant, under a key built from the manifest where
        // the permission was found, not from the one whose set led to it.
        for (const auto& cmd : r.permission->allow) allowed[command_key(r.manifest, cmd)].push_back(grant);
        for (const auto& cmd : r.permission->deny) denied[command_key(r.manifest, cmd)].push_back(grant);
    }
    return {};
}

// --- the authority -------------------------------------------------------------

Authority::Authority(ManifestCatalogue catalogue, ResolvedGrants grants)
    : catalogue_(std::move(catalogue)), grants_(std::move(grants)) {}

Status Authority::add_capability(const Capability& capability) {
    // Resolve into scratch tables first, so a failure adds nothing.
    CommandTable allowed;
    CommandTable denied;
    if (auto st = resolve_capability(catalogue_, capability, allowed, denied); !st) return st;
    // Both tables are merged under one lock, so a concurrent check never sees the capability's
    // allowances without its denials.
    std::lock_guard lock(mu_);
    for (auto& [key, grants] : allowed) {
        auto& dst = grants_.allowed[key];
        dst.insert(dst.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
    }
    for (auto& [key, grants] : denied) {
        auto& dst = grants_.denied[key];
        dst.insert(dst.end(), std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
    }
    return {};
}

Status Authority::check(std::string_view command, const Caller& caller) const {
    if (command.starts_with("plugin:")) return check_plugin(command, caller);
    return check_bare(command, caller);
}

Status Authority::check_plugin(std::string_view command, const Caller& caller) const {
    auto admitted = [&](const CommandTable& table) {
        auto it = table.find(command);
        if (it == table.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const CommandGrant& g) { return g.admits(caller); });
    };
    std::lock_guard lock(mu_);
    // Denials are asked first and win over any number of allowances. A denial counts only if its
    // own windows and origin fit the caller, and a key absent from the allowed table is refused.
    if (admitted(grants_.denied) || !admitted(grants_.allowed)) return fail(not_allowed(command));
    return {};
}

Status Authority::check_bare(std::string_view command, const Caller& caller) const {
    if (!caller.local) return fail(not_allowed(command));
    return {};
}

std::size_t Authority::grant_count(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = grants_.allowed.find(key);
    return it == grants_.allowed.end() ? 0 : it->second.size();
}

std::vector<std::string> Authority::allowed_keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    keys.reserve(grants_.allowed.size());
    // The keys are copied out under the lock, so the caller holds a snapshot that later additions
    // do not change.
    for (const auto& [k, v] : grants_.allowed) keys.push_back(k);
    return keys;
}

}  // namespace halvrin::fw
