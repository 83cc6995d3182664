/*
 * Carries out the shell's window requests on the GTK application. Work on an existing window is
 * handed to the main thread through rt::run_on_main, and the outcome comes back in a local
 * variable. The closures capture that local by reference, so they rely on run_on_main returning
 * only after the closure has run.
 */
#include "app/desktop_gtk.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace halvrin::app {

Status GtkDesktop::unminimize_window(std::string_view label) {
    Status result;
    rt::run_on_main([&] {
        WebKitWebView* view = app_.webview(label);
        if (!view) {
            result = fail(fmt::format("window not found: {}", label));
            return;
        }
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        // A widget that sits in no window is its own toplevel, hence the type check before the
        // cast.
        if (GTK_IS_WINDOW(top)) gtk_window_deiconify(GTK_WINDOW(top));
    });
    return result;
}

Status GtkDesktop::navigate_window(std::string_view label, std::string_view url) {
    Status result;
    rt::run_on_main([&] { result = app_.navigate(label, url); });
    return result;
}

Result<std::string> GtkDesktop::window_url(std::string_view label) {
    // Starts as the failure, so the early return below needs no text of its own.
    Result<std::string> result = fail(fmt::format("window not found: {}", label));
    rt::run_on_main([&] {
        WebKitWebView* view = app_.webview(label);
        if (!view) return;
        const char* uri = webkit_web_view_get_uri(view);
        // The URI is null before anything is loaded; that counts as success with an empty string.
        // The text is copied because the web view owns it.
        result = std::string(uri ? uri : "");
    });
    return result;
}

Status GtkDesktop::create_window(const fw::WindowSpec& spec, const std::optional<std::string>& init_script) {
    if (init_script) {
        // The framework gives every web view the same start scripts; a
        // script for one window alone is not available yet.
        log::warn(log::kAppTarget, "window {}: start script not applied", spec.label);
    }
    return app_.create_window(spec);
}

}  // namespace halvrin::app
