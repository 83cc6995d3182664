// The plug-in "window-state" for the pages: the file name, saving the state
// of every window now, and putting a kept state back on one window.
#pragma once

#include "framework/plugins/gui/window_state_keeper.hpp"

#include <memory>

namespace halvrin::fw::plugins {

// Commands:
//   filename                      -> ".window-state.json"
//   save_window_state {flags}     takes every window's state and writes the file -> null
//   restore_state {label, flags}  puts the kept parts `flags` (StateFlags) back -> null
// A restore a page asks for shows a window the kept state has hidden no more
// than it hides one: a page never makes a window disappear this way.
Plugin window_state_plugin(gtk::App& app, std::shared_ptr<WindowStateKeeper> keeper);

}  // namespace halvrin::fw::plugins
