/*
 * Finds page files in an in-memory table of Brotli streams and builds the Content-Security-Policy
 * that goes with an HTML page. serve_asset drives the rest: asset_candidates turns the request
 * path into table keys, fetch decodes the first one that gives content, and for HTML policy_hashes
 * and compose_csp produce the header. The key that matched, not the request path, selects the
 * content type and the page hashes. The index is filled in the constructor and only read
 * afterwards.
 */
#include "framework/assets.hpp"

#include "core/text/ascii.hpp"
#include "core/text/text.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace halvrin::fw {

// The index keys are views of the paths in the table, so the table must outlive this object and
// its copies. emplace keeps what is already there: of two entries with the same path, the first is
// served.
InterfaceAssets::InterfaceAssets(std::span<const AssetEntry> table, std::span<const PolicyHash> script_hashes,
                                 std::span<const PageHashes> page_hashes)
    : table_(table), script_hashes_(script_hashes), page_hashes_(page_hashes) {
    index_.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) index_.emplace(table[i].path, i);
}

std::optional<std::string> InterfaceAssets::fetch(std::string_view path) const {
    auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    std::string_view stream = table_[it->second].content;

    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(stream.size());
    auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t avail_in = stream.size();
    std::array<std::uint8_t, 16384> buf;
    BrotliDecoderResult r;
    // The whole stream is handed over at once, so the only reason to go round again is a full
    // output buffer; a 40000-byte file needs at least three rounds. A request for more input means
    // the stream was cut short, and it ends the loop as well.
    do {
        auto* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early or carries bytes after its end is not a file.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

std::vector<PolicyHash> InterfaceAssets::policy_hashes(std::string_view page) const {
    std::vector<PolicyHash> out(script_hashes_.begin(), script_hashes_.end());
    // There is no early exit: if a page has several entries, the hashes of each are added.
    for (const auto& p : page_hashes_) {
        if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    }
    return out;
}

namespace {

// Only A to Z in `s` are lowered, so `suffix` must be given in lower case: "A.HTML" ends with
// ".html".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    auto tail = s.substr(s.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), suffix.end(), [](char a, char b) {
        auto la = (a >= 'A' && a <= 'Z') ? char(a - 'A' + 'a') : a;
        return la == b;
    });
}

std::vector<std::string_view> split_blank(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
        std::size_t j = i;
        while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f')) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The directives of a policy, each as its tokens (its name first); empty
// directives are left out.
std::vector<std::vector<std::string_view>> directives(std::string_view policy) {
    std::vector<std::vector<std::string_view>> out;
    std::size_t i = 0;
    while (i < policy.size()) {
        // The tokens are views into `policy` and must not outlive its text. The last directive may
        // lack its semicolon.
        std::size_t j = policy.find(';', i);
        if (j == std::string_view::npos) j = policy.size();
        auto tokens = split_blank(policy.substr(i, j - i));
        if (!tokens.empty()) out.push_back(std::move(tokens));
        i = j + 1;
    }
    return out;
}

bool has_directive(std::string_view policy, std::string_view name) {
    auto all = directives(policy);
    return std::any_of(all.begin(), all.end(), [&](const auto& tokens) { return tokens.front() == name; });
}

}  // namespace

std::string asset_key(std::string_view candidate) {
    std::string key;
    std::size_t i = 0;
    while (i <= candidate.size()) {
        std::size_t j = candidate.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = candidate.size();
        auto part = candidate.substr(i, j - i);
        // "hub\.//app.js" gives "/hub/app.js", while "" and "/" both end as "/". A ".." stays an
        // ordinary name because keys are compared with table paths, not resolved against folders.
        if (!part.empty() && part != ".") {
            key.push_back('/');
            key.append(part);
        }
        i = j + 1;
    }
    if (key.empty()) key = "/";
    return key;
}

std::vector<std::string> asset_candidates(std::string_view request_path) {
    std::string_view p = request_path;
    // "/hub/" and "/hub" thus give the same keys: "/hub", "/hub.html", "/hub/index.html" and
    // "/index.html".
    if (p.ends_with('/')) p.remove_suffix(1);
    // Decoding comes before asset_key splits the path, so an encoded slash separates components
    // like a plain one. Decoded bytes need not be UTF-8, hence the repair after decoding.
    std::string path = text::make_valid_utf8(text::percent_decode(p));
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    return {asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"), asset_key("index.html")};
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},          {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},          {".webp", "image/webp"},
        {".ico", "image/x-icon"},      {".woff2", "font/woff2"},       {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},           {".wasm", "application/wasm"},
        {".txt", "text/plain"},        {".map", "application/json"},   {".webmanifest", "application/manifest+json"},
    };
    // The dot belongs to the suffix, so "a.mjs" does not match ".js" and the order of the rows
    // does not matter.
    for (const auto& [ext, type] : kTypes) {
        if (ends_with_ci(key, ext)) return type;
    }
    return "application/octet-stream";
}

// With one script hash H, "default-src 'self'; script-src 'self'" becomes "default-src 'self';
// script-src 'self' H;". If script-src is frozen, H is left out and the rest is the same.
std::string compose_csp(std::string_view policy, std::span<const PolicyHash> hashes,
                        std::span<const std::string> frozen) {
    std::string out;
    for (const auto& tokens : directives(policy)) {
        std::string_view name = tokens.front();
        if (!out.empty()) out.push_back(' ');
        out.append(name);
        for (std::size_t t = 1; t < tokens.size(); ++t) {
            out.push_back(' ');
            out.append(tokens[t]);
        }
        std::optional<HashKind> kind;
        if (name == "script-src") kind = HashKind::script;
        if (name == "style-src") kind = HashKind::style;
        bool is_frozen = std::find(frozen.begin(), frozen.end(), name) != frozen.end();
        if (kind && !is_frozen) {
            for (const auto& h : hashes) {
                if (h.kind != *kind) continue;
                out.push_back(' ');
                out.append(h.source);
            }
        }
        out.push_back(';');
    }
    return out;
}

Result<ServedAsset> serve_asset(const InterfaceAssets& assets, std::string_view request_path,
                                const AssetPolicy& policy) {
    // The last candidate is the index page, so an unknown path gets that page; the failure below
    // is reached only when it gives no content either. An entry that does not decode is passed
    // over like a missing one.
    for (auto& key : asset_candidates(request_path)) {
        auto body = assets.fetch(key);
        if (!body) continue;
        ServedAsset served;
        served.content_type = std::string(content_type_for(key));
        if (served.content_type == "text/html" && !policy.csp.empty()) {
            auto hashes = assets.policy_hashes(key);
            served.csp = compose_csp(policy.csp, hashes, policy.frozen);
            // default-src does not stand in for frame-ancestors, so the directive is looked for by
            // name. With an empty base policy this whole block is skipped and no header text is
            // made.
            if (!has_directive(served.csp, "frame-ancestors")) served.csp += " frame-ancestors 'self';";
        }
        served.key = std::move(key);
        served.body = std::move(*body);
        return served;
    }
    return fail(fmt::format("asset not found: {}", request_path));
}

}  // namespace halvrin::fw
