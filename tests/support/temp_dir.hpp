// Private temporary folders for tests.
#pragma once

#include <filesystem>
#include <string_view>

namespace halvrin::test {

// Creates a new folder readable only by this user below the system's temp
// folder, named "<prefix>-XXXXXX". Aborts the test process if that fails.
std::filesystem::path make_temp_dir(std::string_view prefix);

// A temp folder that is removed with everything in it when this goes away.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "halvrin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace halvrin::test
