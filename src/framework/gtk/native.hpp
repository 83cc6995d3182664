// The GTK widgets and WebKit web views behind the application's window
// labels, for code that works on them directly: the plug-ins under
// plugins/gui, and tests and benchmarks that look at real windows. The
// program's own code (src/app and the domain) never includes this.
#pragma once

#include "framework/gtk/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace halvrin::fw::gtk {

struct Native {
    // The web view or top-level window labelled `label`, or null. Main thread.
    static WebKitWebView* webview(const App& app, std::string_view label);
    static GtkWindow* window(const App& app, std::string_view label);
    // The settings the window labelled `label` was created with, or null.
    static const WindowSpec* spec(const App& app, std::string_view label);
};

}  // namespace halvrin::fw::gtk
