// The application as the program's code and plug-ins see it: windows by
// label, events to the pages, the tray, managed state, exit. The GTK layer
// implements it; everything here is display-free, so the shell and the
// commands reach the desktop only through this handle and are tested with a
// fake one.
#pragma once

#include "core/result.hpp"
#include "framework/ipc/call.hpp"
#include "framework/ipc/dispatcher.hpp"
#include "framework/ipc/state.hpp"
#include "framework/tray.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw {

// What the framework needs to build one window with its web view.
struct WindowSpec {
    std::string label;
    // An embedded page ("index.html", "hub/index.html"), an http(s) address,
    // or an address of another scheme.
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool visible = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool javascript_disabled = false;
    std::optional<std::string> user_agent;
    std::optional<std::string> parent;  // label of the owning window
    // A script for this window alone: runs in its main frame at document
    // start, after the framework's own scripts and before the page's.
    std::optional<std::string> init_script;
};

struct WindowEvent {
    // geometry_changed: the window's position, size or state (maximised,
    // full screen, shown) changed, as the window system reported it.
    enum class Kind { close_requested, destroyed, focused, unfocused, geometry_changed };
    Kind kind;
    std::string label;
    // For close_requested: set to keep the window open.
    bool prevent_close = false;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Events to every web view listening to `event`, or only to the one
    // labelled `target`; the payload reaches the page as its text stands
    // (ipc/json_text.hpp). Never fails; a web view that cannot take it is
    // skipped with a warning. Any thread.
    virtual void emit(std::string_view event, JsonText payload) = 0;
    virtual void emit_to(std::string_view target, std::string_view event, JsonText payload) = 0;

    // Window operations by label; any thread (they run on the main thread).
    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status close_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    // Points the window's web view at another address (an embedded page or
    // an absolute address, as WindowSpec::url).
    virtual Status navigate_window(std::string_view label, std::string_view url) = 0;
    // The address the window's web view shows now.
    virtual Result<std::string> window_url(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() const = 0;

    // Puts an icon in the desktop's tray; `on_item` gets the menu choices.
    // Main thread.
    virtual Result<std::shared_ptr<TrayIcon>> create_tray(const TraySpec& spec, TrayMenuHandler on_item) = 0;

    virtual StateStore& state() = 0;

    // Ends the event loop; run() returns `code`.
    virtual void exit(int code) = 0;
};

// A plug-in: set up once, in order of registration, when the application is
// built. Its commands are called "plugin:<name>|<command>" by the pages and
// reach it only after the permission check; each is declared in `commands`
// with its typed arguments (framework/ipc/dispatcher.hpp), so adding one is
// an argument struct and one `commands.add(…)`.
struct Plugin {
    std::string name;
    std::function<Status(AppHandle&)> setup;
    ipc::Dispatcher commands;
};

}  // namespace halvrin::fw
