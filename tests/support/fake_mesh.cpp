/*
 * Sets up a folder where both program names link to one script, and talks to that script through
 * two files beside the links: scenario.json tells it what to do, calls.log holds one JSON object
 * per run.
 */
#include "fake_mesh.hpp"

#include <fstream>
#include <sstream>

namespace halvrin::test {

FakeMesh::FakeMesh() : bin_(dir_.path() / "bin") {
    std::filesystem::create_directories(bin_);
    const std::filesystem::path script = std::filesystem::path(HALVRIN_SOURCE_DIR) / "tests/support/fake_tailscale.py";
    std::filesystem::create_symlink(script, bin_ / "tailscale");
    std::filesystem::create_symlink(script, bin_ / "tailscaled");
    set_scenario(nlohmann::json::object());
}

void FakeMesh::set_scenario(const nlohmann::json& scenario) {
    std::ofstream(bin_ / "scenario.json", std::ios::trunc) << scenario.dump();
}

// Without a log file the loop ends at once and the list is empty, so this also works before the
// first run and after clear_calls().
std::vector<FakeMesh::Call> FakeMesh::calls() const {
    std::vector<Call> out;
    std::ifstream in(bin_ / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line);
        Call c;
        c.prog = j.at("prog");
        c.argv = j.at("argv").get<std::vector<std::string>>();
        if (j.contains("authkey")) c.authkey = j["authkey"];
        if (j.contains("authkey_mode")) c.authkey_mode = j["authkey_mode"];
        out.push_back(std::move(c));
    }
    return out;
}

void FakeMesh::clear_calls() { std::filesystem::remove(bin_ / "calls.log"); }

}  // namespace halvrin::test
