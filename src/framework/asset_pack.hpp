// Packing the page folder into the program's asset table (used by the build
// tool tools/pack_assets): every file as one Brotli stream, identical files
// stored once, the policy hash of every script over its LF form (sorted, a
// duplicate kept), and the inline-script hashes of every HTML page.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw {

// "'sha256-<Base64>'" of the text after every CR LF pair became LF.
std::string policy_hash(std::string_view text);

// The contents of an HTML page's <script> elements that have no src.
std::vector<std::string> inline_scripts(std::string_view html);

struct PackInput {
    std::string path;  // "/hub/app.js"
    std::string data;  // the file as it is served
};

struct Pack {
    struct File {
        std::string path;
        std::size_t blob = 0;  // index into blobs
    };
    std::vector<File> files;                                   // in input order
    std::vector<std::string> blobs;                            // Brotli streams, one per distinct content
    std::vector<std::string> script_hashes;                    // ascending byte order
    std::map<std::string, std::vector<std::string>> page_hashes;  // HTML page → inline-script hashes
};

Result<Pack> pack_files(const std::vector<PackInput>& files);

// The C++ source of the table: defines fw::embedded_interface_assets().
std::string pack_source(const Pack& pack);

// Every regular file below `root`, in byte order of the paths.
Result<std::vector<PackInput>> read_folder(const std::string& root);

}  // namespace halvrin::fw
