#include "framework/plugins/gui/window_state_keeper.hpp"

#include "core/log.hpp"
#include "framework/gtk/native.hpp"

namespace halvrin::fw::plugins {

namespace {

WindowState capture_window_state(GtkWindow* window) {
    WindowState s;
    gtk_window_get_size(window, &s.width, &s.height);
    gtk_window_get_position(window, &s.x, &s.y);
    s.maximized = gtk_window_is_maximized(window);
    s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
    s.decorated = gtk_window_get_decorated(window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    s.fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return s;
}

void apply_window_state(GtkWindow* window, const WindowState& s, std::uint32_t flags = kAllStates) {
    if (flags & kDecorations) gtk_window_set_decorated(window, s.decorated);
    if (flags & kSize) gtk_window_resize(window, s.width, s.height);
    if (flags & kPosition) gtk_window_move(window, s.x, s.y);
    if (flags & kMaximized) {
        if (s.maximized) {
            gtk_window_maximize(window);
        } else {
            gtk_window_unmaximize(window);
        }
    }
    if (flags & kFullscreen) {
        if (s.fullscreen) {
            gtk_window_fullscreen(window);
        } else {
            gtk_window_unfullscreen(window);
        }
    }
    // A saved hidden state is never put back: "main" hidden to the tray when
    // the program ended would leave the next plain start with no window at
    // all. Only the "--minimized" switch starts the program hidden.
    if ((flags & kVisible) && s.visible) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

WindowStateKeeper::WindowStateKeeper(std::string path) : path_(std::move(path)) {
    if (!path_.empty()) states_ = load_window_states(path_);
}

void WindowStateKeeper::restore(gtk::App& app) {
    for (const auto& label : app.window_labels()) {
        auto it = states_.find(label);
        if (it == states_.end()) continue;
        if (auto* w = gtk::Native::window(app, label)) apply_window_state(w, it->second);
    }
}

bool WindowStateKeeper::restore(gtk::App& app, std::string_view label, std::uint32_t flags) {
    auto it = states_.find(label);
    auto* w = gtk::Native::window(app, label);
    if (it == states_.end() || !w) return false;
    apply_window_state(w, it->second, flags);
    return true;
}

void WindowStateKeeper::capture(gtk::App& app, std::string_view label) {
    auto* w = gtk::Native::window(app, label);
    if (!w) return;
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_widget_get_mapped(GTK_WIDGET(w))) {
        states_[std::string(label)] = capture_window_state(w);
        return;
    }
    // GTK reports a hidden window as centred and not maximised: it keeps the
    // place it was last shown in, marked hidden.
    if (auto it = states_.find(label); it != states_.end()) it->second.visible = false;
}

void WindowStateKeeper::save() const {
    if (path_.empty()) return;
    if (auto s = save_window_states(path_, states_); !s) log::warn(log::kAppTarget, "window-state: {}", s.error());
}

}  // namespace halvrin::fw::plugins
