// The framework's core areas "window" and "webview" on the GTK application:
// the state of its windows for the pages, the window actions the permission
// table grants, new windows, and the web view reads and developer tools.
//
// A command acts on the window `label` when the call names one, else on the
// calling window; a label that names no window is "window not found: {}".
// Sizes and positions are physical pixels: {width, height}, {x, y}.
#pragma once

#include "framework/gtk/app.hpp"
#include "framework/plugins/window_options.hpp"

namespace halvrin::fw::plugins {

// Reads: get_all_windows, scale_factor, inner_position, outer_position,
// inner_size, outer_size, is_fullscreen, is_minimized, is_maximized,
// is_focused, is_decorated, is_resizable, is_maximizable, is_minimizable,
// is_closable, is_visible, is_enabled, is_always_on_top, title, theme,
// current_monitor, primary_monitor, available_monitors, monitor_from_point
// {x, y}, cursor_position, activity_name and scene_identifier (null here).
// Actions: show, hide, close (a close request, as the window's close
// button), minimize, unminimize, maximize, unmaximize, internal_toggle_maximize,
// set_focus, set_fullscreen {value}, set_title {value}, create {options}.
Plugin window_plugin(gtk::App& app, ReservedLabels reserved);

// get_all_webviews, webview_position, webview_size, internal_toggle_devtools
// (the calling web view's inspector), create_webview_window {options}.
Plugin webview_plugin(gtk::App& app, ReservedLabels reserved);

}  // namespace halvrin::fw::plugins
