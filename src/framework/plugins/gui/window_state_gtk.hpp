// Reading and applying a window's state on a GTK window.
#pragma once

#include "framework/plugins/window_state.hpp"

#include <gtk/gtk.h>

namespace halvrin::fw::plugins {

WindowState capture_window_state(GtkWindow* window);
// Applies the parts `flags` names; main thread.
void apply_window_state(GtkWindow* window, const WindowState& state, std::uint32_t flags = kAllStates);

}  // namespace halvrin::fw::plugins
