/*
 * Converts the saved window states between a map keyed by window label and a JSON object, and
 * reads and writes that object as a file. Loading goes through a bounded parse and then a check of
 * each entry, so one bad entry costs only itself.
 */
#include "framework/plugins/window_state.hpp"

#include "core/json/nesting.hpp"
#include "platform/files.hpp"

namespace halvrin::fw::plugins {

nlohmann::json to_json(const WindowStates& states) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [label, s] : states) {
        j[label] = {{"width", s.width},         {"height", s.height},     {"x", s.x},
                    {"y", s.y},                 {"maximized", s.maximized}, {"visible", s.visible},
                    {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
    }
    return j;
}

WindowStates window_states_from(const nlohmann::json& j) {
    WindowStates out;
    if (!j.is_object()) return out;
    for (const auto& [label, v] : j.items()) {
        if (!v.is_object()) continue;
        auto integer = [&](const char* k) -> std::optional<std::int32_t> {
            if (!v.contains(k) || !v[k].is_number_integer()) return std::nullopt;
            auto n = v[k].get<std::int64_t>();
            // The range is tested on the 64-bit value, before the cast could cut it. A number
            // written as 800.0 is a float to the JSON library and has been refused above.
            if (n < -100000 || n > 100000) return std::nullopt;
            return static_cast<std::int32_t>(n);
        };
        auto boolean = [&](const char* k, bool dflt) {
            return v.contains(k) && v[k].is_boolean() ? v[k].get<bool>() : dflt;
        };
        auto w = integer("width"), h = integer("height"), x = integer("x"), y = integer("y");
        // Geometry is all or nothing, whereas a missing or mistyped flag just takes its default.
        // Negative positions are kept.
        if (!w || !h || !x || !y || *w < 1 || *h < 1) continue;
        out[label] = WindowState{*w, *h, *x, *y, boolean("maximized", false), boolean("visible", true),
                                 boolean("decorated", true), boolean("fullscreen", false)};
    }
    return out;
}

// An empty map can mean a missing file, a failed parse or no usable entry; the caller cannot tell
// which.
WindowStates load_window_states(const std::string& path) {
    auto text = platform::read_file(path);
    if (!text) return {};
    auto parsed = json::parse_bounded(*text);
    return parsed ? window_states_from(*parsed) : WindowStates{};
}

Status save_window_states(const std::string& path, const WindowStates& states) {
    return platform::write_file_atomic(path, to_json(states).dump(2));
}

}  // namespace halvrin::fw::plugins
