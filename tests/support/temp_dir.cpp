/*
 * Makes uniquely named folders with mkdtemp, and has TempDir delete its folder with all contents
 * on destruction.
 */
#include "temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace halvrin::test {

std::filesystem::path make_temp_dir(std::string_view prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
    // Removal errors are dropped, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace halvrin::test
