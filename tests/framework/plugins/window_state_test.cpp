// The window-state file: written and read back, damaged entries skipped.
#include "framework/plugins/window_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace halvrin::fw::plugins {
namespace {

// Saves two window states to a file in a temporary directory and reads them back, then gives the
// parser six entries of which one is usable, and last a cut-off file. A path with no file yet and
// a file that does not parse both load as an empty map, not as a failure.
TEST(WindowStateFile, RoundTripAndDamagedEntries) {
    test::TempDir dir{"halvrin-ws"};
    const auto path = (dir.path() / ".window-state.json").string();
    EXPECT_TRUE(load_window_states(path).empty());
    WindowStates states;
    states["main"] = WindowState{1280, 800, 10, -20, true, false, true, false};
    states["hub"] = WindowState{1100, 750, 0, 0, false, true, false, true};
    ASSERT_TRUE(save_window_states(path, states).ok());
    auto back = load_window_states(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back["main"].width, 1280);
    EXPECT_EQ(back["main"].y, -20);
    EXPECT_TRUE(back["main"].maximized);
    EXPECT_FALSE(back["main"].visible);
    EXPECT_FALSE(back["hub"].decorated);
    EXPECT_TRUE(back["hub"].fullscreen);

    // Each entry but `ok` breaks one rule: a zero width, a number given as text, a height beyond
    // 32 bits, no position, no object.
    auto parsed = window_states_from(nlohmann::json::parse(R"({
        "ok": {"width": 800, "height": 600, "x": 1, "y": 2},
        "zero": {"width": 0, "height": 600, "x": 1, "y": 2},
        "text": {"width": "800", "height": 600, "x": 1, "y": 2},
        "huge": {"width": 800, "height": 99999999999, "x": 1, "y": 2},
        "missing": {"width": 800, "height": 600},
        "array": [1, 2]
    })"));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_TRUE(parsed["ok"].visible);  // absent flags take their defaults
    std::ofstream(path) << "{\"main\": {\"width\": 8";
    EXPECT_TRUE(load_window_states(path).empty());
}

}  // namespace
}  // namespace halvrin::fw::plugins
