// The application on GTK 3 and WebKitGTK 4.1: the main loop, the window
// registry (one GtkWindow with one web view per label), the app's own scheme
// that serves the embedded pages with their content-security policy, the
// core half of the page bridge (calls arrive as messages from the bridge's
// web-process module), event delivery, the tray, plug-in set-up and, when
// asked, WebDriver automation.
//
// This header names no GTK or WebKit type: the program builds and drives the
// application through it without the toolkit's headers. GTK-side code (the
// plug-ins under plugins/gui, tests, benchmarks) reaches the widgets behind a
// label through framework/gtk/native.hpp.
//
// Construct and use it on the thread that runs the main loop; the AppHandle
// operations may be called from any thread.
#pragma once

#include "framework/app_handle.hpp"
#include "framework/assets.hpp"
#include "framework/router.hpp"
#include "framework/tray.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw::gtk {

struct AppConfig {
    // Lets WebKitWebDriver drive the program's web views. Off unless the
    // program was started with "--automation".
    bool automation = false;
    // Web data (local storage, IndexedDB, cache) kept in no folder at all.
    bool ephemeral = false;
    // Folder for the web data when not ephemeral; empty: WebKit's default.
    std::string data_dir;
    // The policy of the embedded pages.
    AssetPolicy asset_policy;
    // The global API scripts, injected first into every frame at document
    // start, in order: the core API that defines window.__HALVRIN__, then
    // the scripts that add the plug-ins' objects to it. Empty: the core API
    // alone.
    std::vector<std::string> api_scripts;
    // Page scripts injected after the global API scripts, in order.
    std::vector<std::string> init_scripts;
    // Folder of the bridge's web-process module (page_bridge.so); empty: the
    // HALVRIN_WEB_EXTENSION_DIR environment variable, else the build's folder
    // for a program inside it, else the folder installed beside the program.
    std::string web_extension_dir;
    // The icon of every window (framework/gtk/icons.hpp: load_window_icon);
    // none: the desktop's own.
    std::optional<Image> window_icon;
    // Name and version the automation session reports.
    std::string name = "Halvrin Dorv";
    std::string version;
};

struct Native;

// The event a window with drag and drop on sends its page when files are
// dropped on it: {"paths": [...], "position": {"x": …, "y": …}}.
inline constexpr std::string_view kDragDropEvent = "drag-drop://drop";

class App final : public AppHandle {
public:
    using SetupHook = std::function<Status(AppHandle&)>;
    using WindowEventHandler = std::function<void(AppHandle&, WindowEvent&)>;
    using PageLoadHandler = std::function<void(std::string_view label, std::string_view uri)>;

    // Initialises GTK on the calling thread, which becomes the main thread.
    // Fails when no display can be opened.
    static Result<std::unique_ptr<App>> create(AppConfig config, InterfaceAssets assets, Router::Check check);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Router& router();
    // Plug-ins are set up in the order they are added, before any window.
    void add_plugin(Plugin plugin);
    void set_window_event_handler(WindowEventHandler handler);
    // Called on the main thread when a web view finishes loading a page.
    void set_page_load_handler(PageLoadHandler handler);

    // Sets up the plug-ins, creates the start windows in order, then calls
    // `setup`. The first failure stops and is returned. Main thread.
    Status start(const std::vector<WindowSpec>& windows, const SetupHook& setup);
    // start() once the main loop runs, then the loop until exit(); the
    // exit code. A failure of start() ends the loop with "…" on standard
    // error and exit code 1.
    int run(std::vector<WindowSpec> windows, SetupHook setup);

    // Runs the main loop until `done` is true or the time is up; false on
    // time-out. For tests and benchmarks.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs an async JavaScript function body in a web view's main frame and
    // hands over its (awaited) result as JSON, or the script's error. Main
    // thread; for tests and benchmarks.
    void run_script(std::string_view label, std::string body,
                    std::function<void(Result<nlohmann::json>)> done);
    // Whether the window is shown on the screen now (tests).
    bool window_visible(std::string_view label) const;

    // AppHandle
    void emit(std::string_view event, JsonText payload) override;
    void emit_to(std::string_view target, std::string_view event, JsonText payload) override;
    Status create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status close_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status navigate_window(std::string_view label, std::string_view url) override;
    Result<std::string> window_url(std::string_view label) override;
    std::vector<std::string> window_labels() const override;
    Result<std::shared_ptr<TrayIcon>> create_tray(const TraySpec& spec, TrayMenuHandler on_item) override;
    StateStore& state() override;
    void exit(int code) override;

    struct Impl;

private:
    friend struct Native;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvrin::fw::gtk
