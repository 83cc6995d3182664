// The embedded interface: the table of page files built into the program
// (each stored as one Brotli stream), the content-security policy hashes of
// its scripts, and the rules by which a request path of the app's own origin
// finds its file and its Content-Security-Policy header.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvrin::fw {

// One file: its path within the app's origin ("/hub/app.js") and its stored
// Brotli stream. Both point at read-only data of the program.
struct AssetEntry {
    std::string_view path;
    std::string_view content;
};

enum class HashKind { script, style };

// One source expression for the policy: "'sha256-<Base64>'".
struct PolicyHash {
    HashKind kind = HashKind::script;
    std::string_view source;
};

// The inline-script hashes of one HTML page.
struct PageHashes {
    std::string_view page;
    std::span<const PolicyHash> hashes;
};

// The asset table, the script hash list and the page hash map. Holds views
// only: the tables stay where the program keeps them and are never copied.
// Read-only after construction; any number of threads may fetch at once.
class InterfaceAssets {
public:
    InterfaceAssets() = default;
    InterfaceAssets(std::span<const AssetEntry> table, std::span<const PolicyHash> script_hashes,
                    std::span<const PageHashes> page_hashes);

    // Set-up with the running application: nothing to do.
    void setup() const {}
    // The decoded file whose path equals `path` exactly; nothing when no entry
    // matches or its stream does not decode. Decodes anew on every call.
    std::optional<std::string> fetch(std::string_view path) const;
    // (path, stored stream) of every entry, in table order.
    std::span<const AssetEntry> list() const { return table_; }
    // The script hash list, then the page's own inline-script hashes when the
    // page has an entry in the page hash map.
    std::vector<PolicyHash> policy_hashes(std::string_view page) const;

private:
    std::span<const AssetEntry> table_;
    std::span<const PolicyHash> script_hashes_;
    std::span<const PageHashes> page_hashes_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The program's own table, written by the asset packer at build time. Only
// the program (and what links the generated table) defines it.
InterfaceAssets embedded_interface_assets();

// The table key for one candidate path: split at "/" and "\", empty and "."
// components dropped, ".." kept, joined with "/" behind a leading "/".
std::string asset_key(std::string_view candidate);

// The candidates a request path is tried as, in order, already turned into
// table keys: the path, the path + ".html", the path + "/index.html", and
// "index.html". The request path is the URL's path, still percent-encoded.
std::vector<std::string> asset_candidates(std::string_view request_path);

// The content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// The policy text with the hashes appended: script hashes to "script-src",
// style hashes to "style-src", each unless the directive is in `frozen`. A
// directive the policy does not have is not added. The result has the
// canonical form "name src src; name src;".
std::string compose_csp(std::string_view policy, std::span<const PolicyHash> hashes,
                        std::span<const std::string> frozen = {});

// How the app's own origin serves its pages.
struct AssetPolicy {
    std::string csp;                  // base policy; empty: no header
    std::vector<std::string> frozen;  // directives the hashes are not added to
};

struct ServedAsset {
    std::string key;           // the table key that gave content
    std::string body;          // decoded file
    std::string content_type;
    std::string csp;           // Content-Security-Policy header; empty: none
};

// Serves a request path: tries the candidates in order; an HTML page gets the
// policy with the hashes of the key that gave content, and, unless the policy
// says otherwise, " frame-ancestors 'self';" after it: no other origin may
// frame the app's pages. Fails with
// "asset not found: {}" (the request path) when no candidate gives content.
Result<ServedAsset> serve_asset(const InterfaceAssets& assets, std::string_view request_path,
                                const AssetPolicy& policy);

}  // namespace halvrin::fw
