// The mesh client's programs for tests: a folder holding "tailscale" and
// "tailscaled", both the stand-in fake_tailscale.py, which speaks the real
// programs' arguments and outputs, follows the scenario written here and
// records every run (see the script for the scenario's members). Point
// HALVRIN_TAILSCALE_DIR at bin_dir() to use it.
#pragma once

#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::test {

class FakeMesh {
public:
    FakeMesh();

    const std::filesystem::path& bin_dir() const { return bin_; }
    // Replaces the scenario; {} is a client that does what it is asked.
    void set_scenario(const nlohmann::json& scenario);

    struct Call {
        std::string prog;                // "tailscale" or "tailscaled"
        std::vector<std::string> argv;   // without the program
        std::optional<std::string> authkey;       // read from "--authkey file:…"
        std::optional<std::string> authkey_mode;  // that file's mode, "0o600"
    };
    // Every run so far, in order.
    std::vector<Call> calls() const;
    void clear_calls();

private:
    TempDir dir_{"halvrin-mesh"};
    std::filesystem::path bin_;
};

}  // namespace halvrin::test
