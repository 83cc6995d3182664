#include "framework/asset_pack.hpp"

#include "core/crypto/base64.hpp"
#include "core/crypto/hash.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvrin::fw {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Result<std::string> brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '?') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\{:03o}", c);
        }
    }
    return out + "\"";
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

}  // namespace

std::string policy_hash(std::string_view text) {
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf.push_back(text[i]);
    }
    return fmt::format("'sha256-{}'", crypto::base64_encode(crypto::sha256(lf)));
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        auto tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        auto close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        std::string_view tag = std::string_view(low).substr(pos, tag_end - pos);
        bool has_src = false;
        for (std::size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 1)) {
            char before = tag[at - 1];
            if (before == ' ' || before == '\t' || before == '\n' || before == '\r') has_src = true;
        }
        if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

Result<Pack> pack_files(const std::vector<PackInput>& files) {
    Pack pack;
    std::map<std::string_view, std::size_t> by_content;
    for (const auto& f : files) {
        if (!f.path.starts_with('/')) return fail(fmt::format("asset path must begin with /: {}", f.path));
        auto it = by_content.find(f.data);
        std::size_t blob;
        if (it == by_content.end()) {
            auto stream = brotli(f.data);
            if (!stream) return fail(stream.error());
            blob = pack.blobs.size();
            pack.blobs.push_back(std::move(*stream));
            by_content.emplace(f.data, blob);
        } else {
            blob = it->second;
        }
        pack.files.push_back({f.path, blob});
        if (is_script(f.path)) pack.script_hashes.push_back(policy_hash(f.data));
        if (f.path.ends_with(".html")) {
            auto& list = pack.page_hashes[f.path];
            for (const auto& s : inline_scripts(f.data)) list.push_back(policy_hash(s));
        }
    }
    std::sort(pack.script_hashes.begin(), pack.script_hashes.end());
    return pack;
}

std::string pack_source(const Pack& pack) {
    std::ostringstream o;
    o << "// Written by tools/pack_assets from the page folder; do not edit.\n"
      << "#include \"framework/assets.hpp\"\n\n"
      << "namespace {\n\nusing halvrin::fw::AssetEntry;\nusing halvrin::fw::HashKind;\n"
      << "using halvrin::fw::PageHashes;\nusing halvrin::fw::PolicyHash;\n\n";
    for (std::size_t i = 0; i < pack.blobs.size(); ++i) {
        o << "constexpr unsigned char kBlob" << i << "[] = {";
        const auto& b = pack.blobs[i];
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (j % 24 == 0) o << "\n    ";
            o << static_cast<unsigned>(static_cast<unsigned char>(b[j])) << ",";
        }
        o << "\n};\n";
    }
    o << "\nconst AssetEntry kTable[] = {\n";
    for (const auto& f : pack.files) {
        o << "    {" << cpp_string(f.path) << ", {reinterpret_cast<const char*>(kBlob" << f.blob << "), sizeof kBlob"
          << f.blob << "}},\n";
    }
    if (pack.files.empty()) o << "    {\"\", {}},\n";
    // Arrays never have length zero; the spans below carry the real counts.
    o << "};\n\nconst PolicyHash kScriptHashes[] = {\n";
    for (const auto& h : pack.script_hashes) o << "    {HashKind::script, " << cpp_string(h) << "},\n";
    if (pack.script_hashes.empty()) o << "    {HashKind::script, \"\"},\n";
    o << "};\n";
    std::size_t n = 0;
    for (const auto& [page, list] : pack.page_hashes) {
        o << "const PolicyHash kPage" << n++ << "[] = {";
        for (const auto& h : list) o << "{HashKind::script, " << cpp_string(h) << "}, ";
        if (list.empty()) o << "{HashKind::script, \"\"}";
        o << "};\n";
    }
    o << "\nconst PageHashes kPages[] = {\n";
    n = 0;
    for (const auto& [page, list] : pack.page_hashes) {
        o << "    {" << cpp_string(page) << ", {kPage" << n++ << ", " << list.size() << "}},\n";
    }
    if (pack.page_hashes.empty()) o << "    {\"\", {}},\n";
    o << "};\n\n}  // namespace\n\n"
      << "halvrin::fw::InterfaceAssets halvrin::fw::embedded_interface_assets() {\n"
      << "    return InterfaceAssets({kTable, " << pack.files.size() << "}, {kScriptHashes, "
      << pack.script_hashes.size() << "}, {kPages, " << pack.page_hashes.size() << "});\n}\n";
    return o.str();
}

Result<std::vector<PackInput>> read_folder(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> paths;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) paths.push_back(it->path());
    }
    if (ec) return fail(fmt::format("cannot read {}: {}", root, ec.message()));
    std::vector<PackInput> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (!in.good() && !in.eof()) return fail(fmt::format("cannot read {}", p.string()));
        out.push_back({"/" + fs::relative(p, root).generic_string(), s.str()});
    }
    std::sort(out.begin(), out.end(), [](const PackInput& a, const PackInput& b) { return a.path < b.path; });
    return out;
}

}  // namespace halvrin::fw
