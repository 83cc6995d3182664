// Turns the page folder into the program's asset table: one C++ source that
// defines fw::embedded_interface_assets().
//
//   pack_assets <page folder> <output .cpp>
#include "framework/asset_pack.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::fprintf(stderr, "usage: pack_assets <page folder> <output .cpp>\n");
        return 2;
    }
    auto files = halvrin::fw::read_folder(argv[1]);
    if (!files) {
        std::fprintf(stderr, "pack_assets: %s\n", files.error().c_str());
        return 1;
    }
    auto pack = halvrin::fw::pack_files(*files);
    if (!pack) {
        std::fprintf(stderr, "pack_assets: %s\n", pack.error().c_str());
        return 1;
    }
    std::string text = halvrin::fw::pack_source(*pack);
    // Written only on change, so an unchanged folder rebuilds nothing.
    fs::path out = argv[2];
    if (fs::exists(out)) {
        std::ifstream in(out, std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        if (old.str() == text) return 0;
    }
    fs::create_directories(out.parent_path());
    std::ofstream f(out, std::ios::binary);
    f << text;
    f.close();
    return f.good() ? 0 : 1;
}
