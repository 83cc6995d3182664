// The plug-in "window-state": size, position, maximised, visible,
// decorations and full-screen state of every window, kept in
// ".window-state.json" of the application's data folder and put back when
// the program starts again.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace halvrin::fw::plugins {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// Which parts are saved and restored.
enum StateFlags : std::uint32_t {
    kSize = 1,
    kPosition = 2,
    kMaximized = 4,
    kVisible = 8,
    kDecorations = 16,
    kFullscreen = 32,
    kAllStates = 63,
};

struct WindowState {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

nlohmann::json to_json(const WindowStates& states);
// Entries that are not objects of the expected fields are skipped, and a
// size below 1 x 1 is dropped, so a damaged file never yields a window
// that cannot be seen.
WindowStates window_states_from(const nlohmann::json& j);

// Missing or unreadable file: no states.
WindowStates load_window_states(const std::string& path);
Status save_window_states(const std::string& path, const WindowStates& states);

}  // namespace halvrin::fw::plugins
