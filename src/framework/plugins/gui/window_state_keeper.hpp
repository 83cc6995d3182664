// Window state kept across runs on the GTK application's windows: read when
// the program starts and put back on the start windows, taken from a shown
// window whenever its place or state changes, when it is asked to close and
// when the program ends, written to ".window-state.json" of the application's
// data folder. A hidden window keeps the place it was last shown in.
#pragma once

#include "framework/gtk/app.hpp"
#include "framework/plugins/window_state.hpp"

#include <string>
#include <string_view>

namespace halvrin::fw::plugins {

class WindowStateKeeper {
public:
    // Reads the states kept at `path`; an empty path keeps nothing.
    explicit WindowStateKeeper(std::string path);

    // Puts the kept state back on every window that has one; it may show a
    // window, never hide one. Main thread.
    void restore(gtk::App& app);
    // Puts the parts `flags` of the kept state back on the window `label`;
    // false when it has none or the window does not exist. Main thread.
    bool restore(gtk::App& app, std::string_view label, std::uint32_t flags);
    // Takes the state of the window `label` while it is shown; of a hidden
    // one only that it is hidden. Main thread.
    void capture(gtk::App& app, std::string_view label);
    // Writes the states; a failure is logged.
    void save() const;

    const WindowStates& states() const { return states_; }

private:
    std::string path_;
    WindowStates states_;
};

}  // namespace halvrin::fw::plugins
