/*
 * Runs a GTK application whose windows each hold a WebKit view, and carries calls, events and
 * assets between the pages and the core. App forwards to Impl, which owns the windows by label;
 * work on widgets belongs to the main thread, reached through on_main, which waits, or
 * post_to_main, which does not. A page's call arrives as a user message, passes the router and is
 * answered on that message, while events go out as scripts evaluated in the listening views. A
 * window leaves the map through its widget's destroy signal, whoever destroys it.
 */
#include "framework/gtk/app.hpp"

#include "framework/gtk/native.hpp"
#include "framework/gtk/tray.hpp"

#include "core/json/nesting.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "framework/bridge.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace halvrin::fw::gtk {

namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::framework";

// Runs `fn` on the main loop without waiting for it.
void post_to_main(std::function<void()> fn) {
    // The function lives on the heap because it may run after this call has returned; the destroy
    // notify deletes it afterwards. When the calling thread already owns the default context, as
    // inside a running handler, GLib calls it at once, before post_to_main returns, so a caller
    // must not count on a delay.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A call's answer on its way to the page. A long one travels in a sealed
// memory file instead of the message, which WebKit would copy several times
// between the processes; the web process reads the file once. Short answers
// go in the message.
constexpr std::size_t kReplyFileFrom = 64 * 1024;

// A sealed memory file holding `text`, or -1 when none can be made.
int sealed_file(const std::string& text) {
    // Without MFD_ALLOW_SEALING the kernel refuses every later seal, and the F_ADD_SEALS step
    // would fail.
    const int fd = memfd_create("halvrin-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    for (std::size_t at = 0; at < text.size();) {
        // A write may take less than it was given: if 60000 of 100000 bytes go through, the next
        // round starts at offset 60000. An interrupted write is repeated, while another error or
        // no progress gives up.
        const auto n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        at += static_cast<std::size_t>(n);
    }
    // Sealed, the receiver can trust its size while it reads.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        // The caller takes -1 as "no file" and falls back to sending the text in the message.
        return -1;
    }
    // The caller owns the descriptor. Its offset stands at the end of the text after the writes,
    // so a reader has to map the file or read from offset 0 explicitly.
    return fd;
}

// Holds one answer either as a file or as text; fd_ >= 0 tells which. It cannot be copied, since
// two copies would close the same descriptor. message may be called once: it gives the file away
// and keeps no text to replace it.
class ReplyText {
public:
    ReplyText(bool ok, std::string text) : ok_(ok), size_(text.size()) {
        // 65535 bytes stay in the message, 65536 go to a file. If the file cannot be made, fd_
        // stays -1 and the long text is kept after all. The size was taken before the move, so it
        // is right in both cases.
        if (text.size() >= kReplyFileFrom) fd_ = sealed_file(text);
        if (fd_ < 0) text_ = std::move(text);
    }
    // Closes the file of a reply that was never turned into a message.
    ~ReplyText() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;

    // The reply: (ok, text), or (ok, file handle, length) with the file.
    WebKitUserMessage* message() {
        const std::string name(kReplyMessage);
        if (fd_ < 0) return webkit_user_message_new(name.c_str(), g_variant_new("(bs)", ok_, text_.c_str()));
        GUnixFDList* files = g_unix_fd_list_new_from_array(&fd_, 1);  // takes the file
        // The descriptor list closes the file from now on; leaving the number in place would make
        // the destructor close it a second time.
        fd_ = -1;
        // The "h" value 0 is an index into the descriptor list, not a descriptor. The length is
        // cast because "t" makes g_variant_new read exactly 64 bits from its variable arguments.
        auto* m = webkit_user_message_new_with_fd_list(
            name.c_str(), g_variant_new("(bht)", ok_, 0, static_cast<guint64>(size_)), files);
        // The message keeps its own reference to the list.
        g_object_unref(files);
        return m;
    }

private:
    bool ok_;
    std::size_t size_;
    std::string text_;
    int fd_ = -1;
};

// Runs `fn` on the main thread and waits for its result.
template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
        rt::run_on_main([&] { fn(); });
    } else {
        // The optional lets R be a type without a default constructor, such as a Result.
        std::optional<R> out;
        // Capturing by reference is allowed because run_on_main returns after the function has
        // run; the dereference below relies on the same.
        rt::run_on_main([&] { out.emplace(fn()); });
        return std::move(*out);
    }
}

// Turns what a window spec or a navigation names into a full address. Anything with "://" is kept
// as it is; the rest is a path below the app's origin, so "a.html", "/a.html" and "//a.html" all
// give kAppOrigin followed by "/a.html", and an empty string gives the origin with a single slash.
std::string page_address(std::string_view url) {
    if (url.find("://") != std::string_view::npos) return std::string(url);
    while (url.starts_with('/')) url.remove_prefix(1);
    return fmt::format("{}/{}", kAppOrigin, url);
}

// Answers a scheme request with a body, a content type and extra headers.
void finish(WebKitURISchemeRequest* request, std::string body, const char* content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    // The size has to be read before the body is moved away on the next line.
    auto size = static_cast<gint64>(body.size());
    // The bytes object points straight into this heap string, so a large body is not copied; the
    // string is deleted when the last reference to the bytes goes, which may be long after this
    // function returns.
    auto* copy = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, which keeps the body alive while WebKit
    // reads it.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Fails a scheme request with an I/O error code and a message. Like finish, it ends the request,
// so a path through serve must reach one of the two and then stop.
void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

// The state behind App. Signal handlers are static functions that get a raw Window or Impl pointer
// as user data, which holds because ~Impl destroys the windows in its body, while the router, the
// state and the handlers declared below still exist.
struct App::Impl {
    Impl(AppConfig config, InterfaceAssets assets, Router::Check check, std::string extension_dir);
    ~Impl();

    struct Window;

    Status start(const std::vector<WindowSpec>& windows, const SetupHook& setup);
    int run(std::vector<WindowSpec> windows, SetupHook setup);
    void exit(int code);
    Status create_window(const WindowSpec& spec);
    Status unminimize_window(std::string_view label);
    Status navigate(std::string_view label, std::string_view url);
    Result<std::string> window_url(std::string_view label);
    void run_script(std::string_view label, std::string body, std::function<void(Result<nlohmann::json>)> done);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    void serve(WebKitURISchemeRequest* request);
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer window);
    void call(Window* w, WebKitUserMessage* message);
    void deliver(std::optional<std::string> target, std::string event, JsonText payload);
    Window* find(std::string_view label) const;
    Window* find(WebKitWebView* view) const;
    void window_event(Window* w, WindowEvent::Kind kind, bool* prevented);
    void forget_window(Window* w);
    // The global API scripts and the init scripts, for every frame.
    void add_frame_scripts(WebKitUserContentManager* content) const;

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window);
    static void on_destroy(GtkWidget*, gpointer window);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer window);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer window);
    static gboolean on_geometry(GtkWidget*, GdkEvent*, gpointer window);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
    static void on_view_close(WebKitWebView*, gpointer window);
    static void on_realize(GtkWidget*, gpointer window);
    static gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer window);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      GtkSelectionData* data, guint, guint time, gpointer window);

    // Set by App's constructor, after Impl's own has finished, so nothing in Impl's constructor
    // may use it.
    App* self = nullptr;  // the handle the plug-ins, handlers and tray see
    AppConfig config_;
    InterfaceAssets assets_;
    Router router_;
    StateStore state_;
    std::vector<Plugin> plugins_;
    WindowEventHandler window_events_;
    PageLoadHandler page_loads_;
    WebKitWebContext* context_ = nullptr;
    // Shared by the windows that have no script of their own; create_window gives the others a
    // separate manager.
    WebKitUserContentManager* content_ = nullptr;
    // Owns the windows. Each one sits behind a pointer, so the address given to its signal
    // handlers stays the same until forget_window erases the entry. std::less<> allows lookups by
    // string_view without building a string.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::vector<std::shared_ptr<TrayIcon>> trays_;
    GdkPixbuf* icon_ = nullptr;     // every window's icon, when the config has one
    // Empty until a session has asked for a view; closing the window with this label ends the
    // program.
    std::string automation_label_;  // the window handed to the automation session
    int exit_code_ = 0;
    // True while run is inside gtk_main; exit asks it whether there is a loop to quit. run_until
    // leaves it false.
    bool loop_running_ = false;
};

// One window and its view, used as the user data of their signals. The widgets are not owned by
// this struct: destroying the GTK window triggers on_destroy, and that deletes the struct.
struct App::Impl::Window {
    Impl* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Its own content manager when the window has a script of its own.
    WebKitUserContentManager* content = nullptr;
    bool shares_process = false;  // opened on an embedded page with default settings
    WindowSpec spec;              // what the window was created with
    // What the window manager may offer for this window (GDK_FUNC_*): set
    // when the window is realized.
    unsigned functions = GDK_FUNC_ALL;
    // Uses the same inverted meaning as functions once other bits join GDK_DECOR_ALL.
    unsigned decorations = GDK_DECOR_ALL;

    // Drops this struct's reference; the view holds one of its own for as long as it needs the
    // manager.
    ~Window() {
        if (content) g_object_unref(content);
    }
};

namespace {

void add_page_script(WebKitUserContentManager* content, std::string_view source,
                     WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES) {
    // WebKit reads a C string, and a string_view need not end in a null byte, hence the copy.
    std::string text(source);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The manager keeps its own reference to the script it was given.
    webkit_user_script_unref(script);
}

}  // namespace

App::Impl::Impl(AppConfig config, InterfaceAssets assets, Router::Check check, std::string extension_dir)
    : config_(std::move(config)), assets_(std::move(assets)), router_(std::move(check)) {
    // Done before a window can exist, because create_window and the other window methods go
    // through rt::run_on_main.
    rt::install_main_thread(post_to_main);
    router_.set_emitter([this](std::optional<std::string> target, std::string event, JsonText payload) {
        deliver(std::move(target), std::move(event), std::move(payload));
    });

    // An ephemeral session wins over a data folder. With neither, data stays null and the context
    // is made with WebKit's default data manager.
    WebKitWebsiteDataManager* data = nullptr;
    if (config_.ephemeral) {
        data = webkit_website_data_manager_new_ephemeral();
    } else if (!config_.data_dir.empty()) {
        std::string cache = config_.data_dir + "/cache";
        data = webkit_website_data_manager_new("base-data-directory", config_.data_dir.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr);
    }
    context_ = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
    // The context holds its own reference to the data manager.
    if (data) g_object_unref(data);
    // WebKit loads the page bridge from this folder when it starts a web process, so it must be
    // set before the first view is made.
    webkit_web_context_set_web_extensions_directory(context_, extension_dir.c_str());

    // The context keeps `this` as plain user data; on_scheme_request casts it back. The scheme
    // must be known before a window loads an app page.
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &App::Impl::on_scheme_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    // Makes WebKit treat app pages as secure content, as it does https pages; the line below lets
    // the scheme take part in CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    if (config_.automation) {
        // WebKit starts no automation session for a context that has not allowed it, and
        // on_automation_started would then never be called.
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&App::Impl::on_automation_started), this);
    }

    // An icon is used if its sizes are not zero and it brings at least four bytes per pixel: 32 by
    // 32 needs 4096. A shorter buffer would be read past its end below, so such a config gives
    // windows without an icon. The product is computed in size_t so that large sizes do not wrap
    // in a narrower type.
    if (const auto& icon = config_.window_icon;
        icon && icon->width > 0 && icon->height > 0 && icon->rgba.size() >= std::size_t{icon->width} * icon->height * 4) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), std::size_t{icon->width} * icon->height * 4);
        // Eight bits per sample with alpha, and rows of width * 4 bytes without padding. The
        // pixbuf refers to the bytes object rather than copying it, so our reference can be
        // dropped right after.
        icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                          static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
        g_bytes_unref(bytes);
    }

    content_ = webkit_user_content_manager_new();
    add_frame_scripts(content_);
}

// Fills a content manager, either the shared one or a window's own. Configured API scripts replace
// the built-in one rather than adding to it. The API goes in before the init scripts, so an init
// script finds it defined.
void App::Impl::add_frame_scripts(WebKitUserContentManager* content) const {
    if (config_.api_scripts.empty()) {
        add_page_script(content, api_script());
    } else {
        for (const auto& s : config_.api_scripts) add_page_script(content, s);
    }
    for (const auto& s : config_.init_scripts) add_page_script(content, s);
}

namespace {

// Whether `file` lies below `folder` (both as the file system resolves them).
bool lies_in(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::error_code ec;
    // weakly_canonical accepts a folder that does not exist, as the build folder may not on an
    // installed system; an error or an empty result counts as "not below".
    const auto real = std::filesystem::weakly_canonical(folder, ec);
    if (ec || real.empty()) return false;
    // Compares whole path components, not characters: for the folder /a/b, /a/b/bin/x matches,
    // while /a/bc/x stops at "bc". The folder must be used up and the file must have something
    // left, so the folder itself does not count.
    auto [end, rest] = std::mismatch(real.begin(), real.end(), file.begin(), file.end());
    return end == real.end() && rest != file.end();
}

// The page bridge's folder: the configured one, else HALVRIN_WEB_EXTENSION_DIR
// from the environment. A program started from its build folder (scripts/run,
// the tests) takes the module its build made; any other copy takes the one
// installed beside it ("<prefix>/lib/halvrin-dorv/web-extensions" for
// "<prefix>/bin/halvrin-dorv"), never the build folder's, which need not be
// the same build or even exist where the program was installed.
std::string web_extension_dir(const std::string& configured) {
    if (!configured.empty()) return configured;
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv("HALVRIN_WEB_EXTENSION_DIR"); env && *env) return env;
    const std::filesystem::path exe = platform::executable_path();
    // If the program's own path cannot be found out, the build's folder is the fallback.
    if (exe.empty() || lies_in(exe, HALVRIN_BUILD_DIR)) return HALVRIN_WEB_EXTENSION_DIR;
    // Folds "." and ".." by text alone without asking the file system, so the folder need not
    // exist yet; create checks for the module afterwards.
    return (exe.parent_path() / HALVRIN_INSTALLED_WEB_EXTENSION_DIR).lexically_normal().string();
}

}  // namespace

// Checks what can fail before Impl is built, so that the constructor has no error to report: first
// the bridge module, then the display. The caller owns the returned App.
Result<std::unique_ptr<App>> App::create(AppConfig config, InterfaceAssets assets, Router::Check check) {
    // Read from the config before the config is moved into Impl below.
    std::string dir = web_extension_dir(config.web_extension_dir);
    // Without its web-process half no page could call the core.
    std::string module = dir + "/page_bridge.so";
    if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
        return fail(fmt::format("page bridge module not found: {}", module));
    }
    // gtk_init_check returns false where gtk_init would end the process, so a missing display
    // becomes an ordinary error.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display (is DISPLAY set?)");
    return std::unique_ptr<App>(
        new App(std::make_unique<Impl>(std::move(config), std::move(assets), std::move(check), std::move(dir))));
}

// Takes things down in order: windows, pending main loop work, trays, then the shared GTK and
// WebKit objects. Functions posted earlier with a captured `this` get their turn in the middle
// step, while Impl is still whole.
App::Impl::~Impl() {
    // Starts from begin() on each round instead of stepping an iterator, because destroying a
    // window erases its entry from the map. The loop ends because on_destroy removes one entry
    // each time.
    while (!windows_.empty()) {
        auto* w = windows_.begin()->second.get();
        gtk_widget_destroy(w->window);  // on_destroy removes it
    }
    // Let WebKit finish what the destroyed views left behind.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    trays_.clear();
    if (icon_) g_object_unref(icon_);
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
}

// --- the handle ------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
// Defined in this file because deleting impl_ needs the full definition of Impl.
App::~App() = default;

Router& App::router() { return impl_->router_; }
StateStore& App::state() { return impl_->state_; }

// Registers the plug-in's commands but does not set it up: the setup function waits for start, in
// the order the plug-ins were added. One added after start has run is therefore not set up.
void App::add_plugin(Plugin plugin) {
    // Set before the router receives the commands, so that they already know this App and its
    // state store; the plug-in is moved into the list last because the router call still reads it.
    plugin.commands.set_sources({this, &impl_->state_});
    if (!plugin.commands.empty()) impl_->router_.add_plugin(plugin.name, plugin.commands);
    impl_->plugins_.push_back(std::move(plugin));
}

// Stored without a lock, while signal handlers read it on the main thread. Set both handlers
// before the loop runs, or on the main thread.
void App::set_window_event_handler(WindowEventHandler handler) { impl_->window_events_ = std::move(handler); }
void App::set_page_load_handler(PageLoadHandler handler) { impl_->page_loads_ = std::move(handler); }
Status App::start(const std::vector<WindowSpec>& windows, const SetupHook& setup) {
    return impl_->start(windows, setup);
}
int App::run(std::vector<WindowSpec> windows, SetupHook setup) { return impl_->run(std::move(windows), std::move(setup)); }
void App::exit(int code) { impl_->exit(code); }
void App::run_script(std::string_view label, std::string body, std::function<void(Result<nlohmann::json>)> done) {
    impl_->run_script(label, std::move(body), std::move(done));
}
// Reaches every web view that listens for the event, while emit_to below narrows it to one label.
// Both may be called from a worker, since deliver posts the part that touches the views.
void App::emit(std::string_view event, JsonText payload) {
    impl_->deliver(std::nullopt, std::string(event), std::move(payload));
}
void App::emit_to(std::string_view target, std::string_view event, JsonText payload) {
    impl_->deliver(std::string(target), std::string(event), std::move(payload));
}
Status App::create_window(const WindowSpec& spec) { return impl_->create_window(spec); }
Status App::unminimize_window(std::string_view label) { return impl_->unminimize_window(label); }
// Impl::navigate does not change threads itself, so the hop to the main thread is made in this
// wrapper.
Status App::navigate_window(std::string_view label, std::string_view url) {
    return on_main([&] { return impl_->navigate(label, url); });
}
Result<std::string> App::window_url(std::string_view label) { return impl_->window_url(label); }

Result<std::shared_ptr<TrayIcon>> App::create_tray(const TraySpec& spec, TrayMenuHandler on_item) {
    auto tray = on_main([&] { return make_tray(*this, spec, std::move(on_item)); });
    // The list shares ownership, so the icon stays until ~Impl even if the caller drops its
    // pointer. A failed tray is returned without being stored.
    if (tray) impl_->trays_.push_back(*tray);
    return tray;
}

// Like the two lookups below, returns a borrowed pointer, or null for an unknown label. It does
// not hop threads, so call it on the main thread and do not keep the result past the window's
// destruction.
WebKitWebView* Native::webview(const App& app, std::string_view label) {
    auto* w = app.impl_->find(label);
    return w ? w->view : nullptr;
}

GtkWindow* Native::window(const App& app, std::string_view label) {
    auto* w = app.impl_->find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

// The spec as given at creation; a later move, resize or navigation does not change it.
const WindowSpec* Native::spec(const App& app, std::string_view label) {
    auto* w = app.impl_->find(label);
    return w ? &w->spec : nullptr;
}

// An unknown label gives false, the same as a hidden window; has_window tells the two apart.
bool App::window_visible(std::string_view label) const {
    return on_main([&] {
        auto* w = impl_->find(label);
        return w && gtk_widget_get_visible(w->window);
    });
}

// --- start and the main loop ----------------------------------------------------

Status App::Impl::start(const std::vector<WindowSpec>& windows, const SetupHook& setup) {
    // Plug-ins are set up before the first window, so the first page's calls find them ready. The
    // first failure stops the start, and its error names the plug-in.
    for (auto& p : plugins_) {
        if (!p.setup) continue;
        if (auto s = p.setup(*self); !s) return fail(fmt::format("plug-in {}: {}", p.name, s.error()));
    }
    for (const auto& spec : windows) {
        // Windows created before the failing one stay open; the caller decides what happens, and
        // run exits.
        if (auto s = create_window(spec); !s) return s;
    }
    // Comes last, so the hook can already find the start windows by label.
    if (setup) return setup(*self);
    return {};
}

// Blocks until exit is called and returns its code. The start itself runs as the loop's first
// work, because an error in it calls exit, which can stop gtk_main only once the loop is running.
int App::Impl::run(std::vector<WindowSpec> windows, SetupHook setup) {
    struct Start {
        Impl* app;
        std::vector<WindowSpec> windows;
        SetupHook setup;
    };
    // Owned by the source created below, whose destroy notify deletes it after the callback has
    // run once.
    auto* start_args = new Start{this, std::move(windows), std::move(setup)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            // A failed start prints its error and makes run return 1.
            if (auto r = s->app->start(s->windows, s->setup); !r) {
                std::fprintf(stderr, "%s\n", r.error().c_str());
                s->app->exit(1);
            }
            return G_SOURCE_REMOVE;
        },
        start_args, [](gpointer data) { delete static_cast<Start*>(data); });
    // Set before gtk_main, because code run by the loop may call exit at once.
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_;
}

// Steps the main loop until the condition holds, without gtk_main. An exit during this time stores
// its code but does not end the wait. Call it on the main thread.
bool App::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // FALSE keeps the step from blocking; with TRUE a quiet loop could sleep past the
        // deadline.
        g_main_context_iteration(nullptr, FALSE);
        // Waits 1000 microseconds, one millisecond, so that polling does not keep a processor
        // busy.
        if (!done()) g_usleep(1000);
    }
    return true;
}

void App::Impl::exit(int code) {
    // Posting means exit_code_ is written on the main thread, whichever thread asks. Without a
    // running loop the code is stored and nothing is quit, since gtk_main_quit has no loop to
    // leave then.
    post_to_main([this, code] {
        exit_code_ = code;
        if (loop_running_) gtk_main_quit();
    });
}

// --- windows -------------------------------------------------------------------

App::Impl::Window* App::Impl::find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Searches all windows, since the map is ordered by label and not by view. Null when no window
// holds this view.
App::Impl::Window* App::Impl::find(WebKitWebView* view) const {
    for (const auto& [label, w] : windows_) {
        if (w->view == view) return w.get();
    }
    return nullptr;
}

// Builds a window on the main thread and waits for it, so the spec may be captured by reference.
// The order matters: the widgets are made, the signals connected and the window entered in the map
// before it is shown and loaded, so that handlers and lookups by label work from the first event
// on.
Status App::Impl::create_window(const WindowSpec& spec) {
    return on_main([&]() -> Status {
        if (spec.label.empty()) return fail("window label is empty");
        // Labels are the map's keys and the names events are sent to, so a second window with the
        // same one is refused before a widget is made.
        if (find(spec.label)) return fail(fmt::format("a window with label `{}` already exists", spec.label));

        auto w = std::make_unique<Window>();
        w->app = this;
        w->label = spec.label;
        w->spec = spec;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, spec.title.c_str());
        gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
        GdkGeometry geometry{};
        int hints = 0;
        if (spec.min_width || spec.min_height) {
            // With one of the two limits given, the other becomes 0, which is no minimum:
            // min_width 800 alone gives 800 by 0.
            geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
            geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (spec.max_width || spec.max_height) {
            // In the same way a missing maximum becomes G_MAXSHORT, 32767, large enough to be no
            // limit in practice.
            geometry.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
            geometry.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        gtk_window_set_resizable(win, spec.resizable);
        gtk_window_set_decorated(win, spec.decorations);
        gtk_window_set_deletable(win, spec.closable);
        gtk_window_set_keep_above(win, spec.always_on_top);
        gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
        gtk_window_set_accept_focus(win, spec.focus);
        if (icon_) gtk_window_set_icon(win, icon_);
        // GDK_FUNC_ALL with other bits set means "all but these".
        if (!spec.maximizable) w->functions |= GDK_FUNC_MAXIMIZE;
        // The bits mark what to take away: with minimizable false the mask is ALL | MINIMIZE, 1 |
        // 8 = 9, everything but minimizing. They are only collected at this point, because there
        // is no GdkWindow to set them on before the window is realized.
        if (!spec.minimizable) w->functions |= GDK_FUNC_MINIMIZE;
        if (!spec.closable) w->functions |= GDK_FUNC_CLOSE;
        // GDK has no decoration bit for the close button, so closable has no line in this group;
        // gtk_window_set_deletable covers it.
        if (!spec.maximizable) w->decorations |= GDK_DECOR_MAXIMIZE;
        if (!spec.minimizable) w->decorations |= GDK_DECOR_MINIMIZE;
        // A position needs both coordinates. With just one, it is ignored and center decides.
        if (spec.x && spec.y) {
            gtk_window_move(win, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
        } else if (spec.center) {
            gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        }
        if (spec.parent) {
            // A parent label that is not found is passed over: the window opens without a parent
            // instead of failing.
            if (auto* parent = find(*spec.parent)) gtk_window_set_transient_for(win, GTK_WINDOW(parent->window));
        }
        if (spec.maximized) gtk_window_maximize(win);
        if (spec.fullscreen) gtk_window_fullscreen(win);

        // A script of the window's own needs a content manager of its own.
        WebKitUserContentManager* content = content_;
        if (spec.init_script) {
            w->content = webkit_user_content_manager_new();
            // A new manager starts empty, so the API and init scripts are added again; the
            // window's own script follows them and runs in the top frame only.
            add_frame_scripts(w->content);
            add_page_script(w->content, *spec.init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
            content = w->content;
        }

        // Windows that open the app's own pages with default settings share
        // one web process: the start windows then need one process start,
        // not one each. Windows of remote pages always get their own.
        w->shares_process = spec.url.find("://") == std::string::npos && !spec.user_agent &&
                            !spec.javascript_disabled && !spec.init_script;
        // Stays null for the first window of this kind, which then takes the else branch and
        // starts the process. Which sharing window is picked later makes no difference, as they
        // are all in the same process.
        WebKitWebView* related = nullptr;
        for (const auto& [label, other] : windows_) {
            if (w->shares_process && other->shares_process) related = other->view;
        }
        WebKitWebView* view = nullptr;
        // A sharing window has no init script, so the shared manager is the right one in this
        // branch. The settings object is shared too: changing it through one of these views
        // changes it for the others.
        if (related) {
            // A related view takes its web context and its automation flag
            // from the view it is related to; WebKit refuses either one set
            // beside "related-view" (a CRITICAL line on every start).
            view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                content_, "settings", webkit_web_view_get_settings(related), nullptr));
        } else {
            view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                "user-content-manager", content, "is-controlled-by-automation",
                                                config_.automation ? TRUE : FALSE, nullptr));
            auto* settings = webkit_web_view_get_settings(view);
            // Changing settings in this branch affects this window alone, because the view was
            // made with its own. That is why a user agent or disabled JavaScript rules out
            // sharing.
            webkit_settings_set_enable_javascript(settings, !spec.javascript_disabled);
            if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
        }
        w->view = view;
        // The container takes over the view's floating reference, so the view lives as long as the
        // window.
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(view));

        // Taken before the unique_ptr moves into the map. The object itself does not move, so the
        // handlers' pointer stays valid until forget_window.
        auto* raw = w.get();
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&App::Impl::on_delete), raw);
        g_signal_connect(w->window, "destroy", G_CALLBACK(&App::Impl::on_destroy), raw);
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&App::Impl::on_focus_in), raw);
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&App::Impl::on_focus_out), raw);
        // The window's own handler of a configure event ends its emission, so
        // that one is seen first (GDK holds the new geometry already); a state
        // change is seen after the window has taken it in.
        g_signal_connect(w->window, "configure-event", G_CALLBACK(&App::Impl::on_geometry), raw);
        g_signal_connect_after(w->window, "window-state-event", G_CALLBACK(&App::Impl::on_geometry), raw);
        g_signal_connect(view, "load-changed", G_CALLBACK(&App::Impl::on_load_changed), raw);
        g_signal_connect(view, "close", G_CALLBACK(&App::Impl::on_view_close), raw);
        g_signal_connect(view, "user-message-received", G_CALLBACK(&App::Impl::on_user_message), raw);
        // Decoration bits are set only together with a function bit, so this one test covers both
        // masks.
        if (raw->functions != GDK_FUNC_ALL) {
            g_signal_connect_after(raw->window, "realize", G_CALLBACK(&App::Impl::on_realize), raw);
        }
        if (spec.zoom_hotkeys) {
            g_signal_connect(raw->window, "key-press-event", G_CALLBACK(&App::Impl::on_zoom_key), raw);
        }
        if (spec.drag_drop) {
            // Files dropped on the window go to its page as an event; the
            // web view never opens them itself. Without it, drops reach the
            // page as the web's own drag and drop.
            g_signal_connect(view, "drag-motion", G_CALLBACK(&App::Impl::on_drag_motion), raw);
            g_signal_connect(view, "drag-leave", G_CALLBACK(&App::Impl::on_drag_leave), raw);
            g_signal_connect(view, "drag-drop", G_CALLBACK(&App::Impl::on_drag_drop), raw);
            g_signal_connect(view, "drag-data-received", G_CALLBACK(&App::Impl::on_drag_data_received), raw);
        }
        // From this line w is empty and raw must be used. The entry has to exist before the load
        // starts, because calls and events find the window by its label.
        windows_.emplace(spec.label, std::move(w));

        gtk_widget_show(GTK_WIDGET(view));
        // The view is shown in any case, so a window that starts hidden needs nothing but
        // show_window to appear with its content.
        if (spec.visible) gtk_widget_show(raw->window);
        std::string address = page_address(spec.url);
        webkit_web_view_load_uri(view, address.c_str());
        log::debug(kTarget, "window {} created", spec.label);
        return {};
    });
}

bool App::has_window(std::string_view label) const {
    return on_main([&] { return impl_->find(label) != nullptr; });
}

Status App::show_window(std::string_view label) {
    return on_main([&]() -> Status {
        auto* w = impl_->find(label);
        if (!w) return fail(fmt::format("window not found: {}", label));
        gtk_widget_show(w->window);
        return {};
    });
}

Status App::hide_window(std::string_view label) {
    return on_main([&]() -> Status {
        auto* w = impl_->find(label);
        if (!w) return fail(fmt::format("window not found: {}", label));
        gtk_widget_hide(w->window);
        return {};
    });
}

Status App::focus_window(std::string_view label) {
    return on_main([&]() -> Status {
        auto* w = impl_->find(label);
        if (!w) return fail(fmt::format("window not found: {}", label));
        // Presenting also shows a hidden window, besides raising it and asking for the focus.
        gtk_window_present(GTK_WINDOW(w->window));
        return {};
    });
}

Status App::close_window(std::string_view label) {
    return on_main([&]() -> Status {
        auto* w = impl_->find(label);
        if (!w) return fail(fmt::format("window not found: {}", label));
        // Destroying sends no delete-event, so close_requested is not raised and a handler cannot
        // prevent this close. on_destroy runs inside the call and deletes w, which must not be
        // used afterwards.
        gtk_widget_destroy(w->window);
        return {};
    });
}

// Returns copies in the map's sorted order, so the caller may close windows while going through
// them.
std::vector<std::string> App::window_labels() const {
    return on_main([&] {
        std::vector<std::string> out;
        for (const auto& [label, w] : impl_->windows_) out.push_back(label);
        return out;
    });
}

// Runs on the calling thread, which must be the main one; App::navigate_window sees to that.
// Returning without an error means the load was started, not that the page arrived.
Status App::Impl::navigate(std::string_view label, std::string_view url) {
    auto* w = find(label);
    if (!w) return fail(fmt::format("window not found: {}", label));
    webkit_web_view_load_uri(w->view, page_address(url).c_str());
    return {};
}

Status App::Impl::unminimize_window(std::string_view label) {
    return on_main([&]() -> Status {
        auto* w = find(label);
        if (!w) return fail(fmt::format("window not found: {}", label));
        gtk_window_deiconify(GTK_WINDOW(w->window));
        return {};
    });
}

Result<std::string> App::Impl::window_url(std::string_view label) {
    return on_main([&]() -> Result<std::string> {
        auto* w = find(label);
        if (!w) return fail(fmt::format("window not found: {}", label));
        // WebKit returns null while the view has no address; the caller gets an empty string
        // instead of an error.
        const char* uri = webkit_web_view_get_uri(w->view);
        return std::string(uri ? uri : "");
    });
}

// Calls the window event handler inside the GTK signal, on the main thread. Only on_delete passes
// prevented; for other kinds the handler's answer is ignored. Without a handler the caller's value
// is left alone, so a close goes ahead.
void App::Impl::window_event(Window* w, WindowEvent::Kind kind, bool* prevented) {
    if (!window_events_) return;
    WindowEvent e{kind, w->label};
    window_events_(*self, e);
    // Read from the local event, not from w, which the handler may have deleted by closing the
    // window.
    if (prevented) *prevented = e.prevent_close;
}

// The last step of a window's life, reached from on_destroy. The listeners go first, so a later
// window with the same label does not inherit them.
void App::Impl::forget_window(Window* w) {
    router_.events().forget(w->label);
    if (w->label == automation_label_ && config_.automation) {
        // The driver closed the view it drives: the session is over.
        exit(0);
    }
    // Deletes w, so this must stay the last use of it. The label can be given to a new window
    // afterwards.
    windows_.erase(w->label);
}

gboolean App::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    bool prevented = false;
    w->app->window_event(w, WindowEvent::Kind::close_requested, &prevented);
    // TRUE stops GTK's default handling and keeps the window; FALSE lets GTK destroy it, which
    // leads to on_destroy.
    return prevented ? TRUE : FALSE;
}

void App::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* app = w->app;
    // Sent while the window is still in the map, so the handler can look it up; forget_window then
    // deletes it.
    app->window_event(w, WindowEvent::Kind::destroyed, nullptr);
    app->forget_window(w);
}

gboolean App::Impl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->app->window_event(w, WindowEvent::Kind::focused, nullptr);
    // FALSE lets GTK go on with its own focus handling; TRUE would end the emission before it.
    return FALSE;
}

gboolean App::Impl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->app->window_event(w, WindowEvent::Kind::unfocused, nullptr);
    return FALSE;
}

// Serves both configure-event and window-state-event. The event sent on carries the label and no
// numbers, so a handler has to ask the window for its geometry.
gboolean App::Impl::on_geometry(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->app->window_event(w, WindowEvent::Kind::geometry_changed, nullptr);
    return FALSE;
}

void App::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Committed is the point where the new document replaces the old one. Clearing at the finish
    // instead would also remove the listeners the new page had registered while loading.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the old page's listeners are gone with it.
        w->app->router_.events().forget(w->label);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        log::debug(kTarget, "window {} finished loading", w->label);
        if (w->app->page_loads_) w->app->page_loads_(w->label, uri ? uri : "");
    }
}

// Runs when the page closes itself with window.close(). It destroys the window directly, so
// close_requested is not raised.
void App::Impl::on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    gtk_widget_destroy(w->window);
}

void App::Impl::on_realize(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(w->functions));
    // Setting decorations on an undecorated window would give it a frame after all, so they are
    // set only where one is wanted.
    if (gtk_window_get_decorated(GTK_WINDOW(widget))) {
        gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(w->decorations));
    }
}

// Ctrl with "+" (or "="), "-" and "0": larger, smaller, back to 100 %.
gboolean App::Impl::on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    constexpr double kStep = 0.1, kMin = 0.2, kMax = 5.0;
    auto* w = static_cast<Window*>(data);
    // Drops the lock keys from the state, so Ctrl with "+" also works while Num Lock or Caps Lock
    // is on.
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    // Shift is allowed because many keyboard layouts have "+" on a shifted key. Any further
    // modifier leaves the key to the page.
    if (mods != GDK_CONTROL_MASK && mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return FALSE;
    double zoom = webkit_web_view_get_zoom_level(w->view);
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            // The ends are clamped: from 4.95 one step up gives 5.0, not 5.05, and from 0.25 one
            // step down gives 0.2.
            zoom = std::min(kMax, zoom + kStep);
            break;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            zoom = std::max(kMin, zoom - kStep);
            break;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            zoom = 1.0;
            break;
        default:
            // Other keys go on to the web view, while a zoom key returns TRUE below and does not
            // reach the page.
            return FALSE;
    }
    webkit_web_view_set_zoom_level(w->view, zoom);
    return TRUE;
}

// The handlers below return TRUE or stop the signal so that WebKit's own
// handlers, which would open a dropped file in the view, never run.
gboolean App::Impl::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    // Tells the drag source that a copy would be accepted; without a status the source takes the
    // window as no target and no drop follows.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void App::Impl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
    // This signal has no return value to stop it with, so the emission is stopped by name.
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean App::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    // Only asks for the list of addresses; the data arrives later in on_drag_data_received, which
    // also finishes the drag.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void App::Impl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      GtkSelectionData* data, guint, guint time, gpointer window) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto* w = static_cast<Window*>(window);
    nlohmann::json paths = nlohmann::json::array();
    // Null when the data is not a list of addresses; paths then stays empty and the drop is
    // reported as failed.
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            // Only local files become paths; other addresses are dropped.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                // A file name on Linux can be any bytes, but JSON text must be UTF-8, so a name
                // that is not UTF-8 is left out.
                if (g_utf8_validate(path, -1, nullptr)) paths.push_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    // Comes before the early return so that the source gets an answer in both cases. Success means
    // at least one path was usable, and FALSE tells the source not to delete its files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["paths"] = std::move(paths);
    // The point is relative to the web view's widget, as GTK passes it to the handler.
    payload["position"] = {{"x", x}, {"y", y}};
    // Goes to the window that received the drop, and reaches it only if its page listens for this
    // event.
    w->app->self->emit_to(w->label, kDragDropEvent, payload);
}

// --- automation ------------------------------------------------------------------

void App::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* app = static_cast<Impl*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->config_.name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for its view through this signal; without a handler the driver would get
    // none.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&App::Impl::on_create_web_view), app);
    log::info(kTarget, "automation session started");
}

// Hands the driver a window that already exists rather than opening one: "main" if there is one,
// else the first by label. Null, when no window is open, refuses the request.
WebKitWebView* App::Impl::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* app = static_cast<Impl*>(self);
    Window* w = app->find("main");
    if (!w && !app->windows_.empty()) w = app->windows_.begin()->second.get();
    if (!w) return nullptr;
    // Remembered so that forget_window can end the program when the driver closes this view.
    app->automation_label_ = w->label;
    return w->view;
}

// --- the app's own scheme ------------------------------------------------------

void App::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Impl*>(self)->serve(request);
}

// Answers one request for the app's own scheme from the bundled assets. Each way out finishes the
// request exactly once, through finish or finish_error; a request left unfinished would keep the
// page waiting.
void App::Impl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GError* error = nullptr;
    // The ENCODED flag leaves percent escapes in the path, so serve_asset receives them undecoded.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, &error);
    if (!parsed) {
        std::string msg = error ? error->message : "invalid address";
        if (error) g_error_free(error);
        return finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, msg);
    }
    // Copied into strings, because the pointers belong to the parsed address and go with the unref
    // below.
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
    g_uri_unref(parsed);
    if (host != "localhost") return finish_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");

    std::string_view method = webkit_uri_scheme_request_get_http_method(request)
                                  ? webkit_uri_scheme_request_get_http_method(request)
                                  : "GET";
    if (method != "GET" && method != "HEAD") {
        return finish_error(request, G_IO_ERROR_NOT_SUPPORTED, "method not allowed");
    }
    // Only the path selects the asset; a query in the address plays no part.
    auto served = serve_asset(assets_, path, config_.asset_policy);
    if (!served) return finish_error(request, G_IO_ERROR_NOT_FOUND, served.error());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!served->csp.empty()) headers.emplace_back("Content-Security-Policy", served->csp);
    finish(request, std::move(served->body), served->content_type.c_str(), headers);
}

gboolean App::Impl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // FALSE leaves messages with another name to other handlers. TRUE claims this one, and its
    // reply may follow after the handler has returned.
    if (std::string_view(webkit_user_message_get_name(message)) != kInvokeMessage) return FALSE;
    w->app->call(w, message);
    return TRUE;
}

void App::Impl::call(Window* w, WebKitUserMessage* message) {
    // The message is answered exactly once, on the main thread, whichever
    // thread answers the call.
    g_object_ref(message);
    // Takes over the reference added above: the message must outlive this function, since a
    // command may answer much later from another thread.
    Responder responder([message](bool ok, JsonText value) {
        // Made where the answer is given (often a worker thread): the main
        // thread only sends it.
        auto reply = std::make_shared<ReplyText>(ok, encode_value(std::move(value)));
        // Posted work is a std::function, which must be copyable, and ReplyText is not; the shared
        // pointer bridges that.
        auto done = [message, reply] {
            webkit_user_message_send_reply(message, reply->message());
            // Balances the reference taken at the start of call. A second answer would release one
            // it does not own.
            g_object_unref(message);
        };
        // An answer given on the main thread is sent directly, without going through post_to_main.
        if (rt::on_main_thread()) {
            done();
        } else {
            post_to_main(done);
        }
    });

    GVariant* params = webkit_user_message_get_parameters(message);
    // g_variant_get needs the exact type its format names, so a message of any other shape is
    // rejected before it is unpacked.
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(saqsaqbssasb)"))) {
        return responder.reject("malformed call");
    }
    const char *command = nullptr, *body = nullptr, *frame_url = nullptr, *origin = nullptr;
    GVariant *command_units = nullptr, *body_units = nullptr;
    GVariantIter* ancestors = nullptr;
    gboolean bytes = FALSE, main_frame = FALSE;
    // The "&s" strings are borrowed from the message, which the responder keeps alive. Each "@aq"
    // returns a new reference that page_text releases, and "as" returns an iterator that is freed
    // after the ancestors are copied.
    g_variant_get(params, "(&s@aq&s@aqb&s&sasb)", &command, &command_units, &body, &body_units, &bytes, &frame_url,
                  &origin, &ancestors, &main_frame);
    auto page_text = [](const char* text, GVariant* units) {
        gsize n = 0;
        const auto* data = static_cast<const char16_t*>(g_variant_get_fixed_array(units, &n, sizeof(guint16)));
        // When UTF-16 units were sent they win over the string, because they can hold what UTF-8
        // text cannot, such as half a surrogate pair. An empty array gives n = 0, and the string
        // is used. n counts units, not bytes.
        PageText t = n ? PageText::from_units(std::u16string(data, n)) : PageText(text);
        g_variant_unref(units);
        return t;
    };
    PageText name = page_text(command, command_units);
    PageText payload = page_text(body, body_units);

    RequestFacts facts;
    facts.window = w->label;
    // A window holds a single view, so both names are the window's label. It comes from the
    // signal's own window, not from anything the page sent.
    facts.webview = w->label;
    facts.origin = origin;
    facts.frame_url = frame_url;
    // Asked from the view itself, while the frame's address and origin come with the message. Null
    // before a first load becomes an empty string.
    const char* view_uri = webkit_web_view_get_uri(w->view);
    facts.view_uri = view_uri ? view_uri : "";
    facts.main_frame = main_frame != FALSE;
    const char* ancestor = nullptr;
    while (g_variant_iter_next(ancestors, "&s", &ancestor)) facts.ancestors.emplace_back(ancestor);
    g_variant_iter_free(ancestors);

    auto request = read_call(name, payload, bytes != FALSE, caller_from(facts));
    // A call that cannot be read is rejected through the same responder, so the page still gets
    // its one answer.
    if (!request) return responder.reject(request.error());
    router_.dispatch(std::move(*request), responder);
}

// --- events --------------------------------------------------------------------

void App::Impl::deliver(std::optional<std::string> target, std::string event, JsonText payload) {
    // Looked up on the calling thread under the hub's lock. The result is a copy, so a listener
    // removed before the posted part runs may still be included.
    auto targets = router_.events().targets(event, target ? std::optional<std::string_view>(*target) : std::nullopt);
    // An event that nobody listens for costs no trip to the main loop.
    if (targets.empty()) return;
    post_to_main([this, targets = std::move(targets), event = std::move(event), payload = std::move(payload)] {
        for (const auto& t : targets) {
            // The window may have closed between the lookup and this point, so the label is looked
            // up again instead of carrying a pointer across.
            Window* w = find(t.webview);
            if (!w) continue;
            // Events carry mail and account data: only the app's own pages
            // get them, whatever was registered before a navigation.
            const char* uri = webkit_web_view_get_uri(w->view);
            if (!uri || origin_of(uri) != kAppOrigin) {
                log::warn(kTarget, "event {} not delivered to window {}: not an app page", event, t.webview);
                continue;
            }
            std::string script = event_script(event, payload, t.ids);
            // No callback is given: the emitter does not learn whether the script ran, and an
            // error in one page does not hold up the next target.
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}

// --- scripts for tests -----------------------------------------------------------

void App::Impl::run_script(std::string_view label, std::string body, std::function<void(Result<nlohmann::json>)> done) {
    // Does not change threads, so call it on the main thread. For an unknown label done runs
    // before this function returns, otherwise later from the loop.
    auto* w = find(label);
    if (!w) return done(fail(fmt::format("window not found: {}", label)));
    // The body's value is handed back as JSON text, so any value survives.
    std::string wrapped = fmt::format("return JSON.stringify(await (async () => {{ {} }})() ?? null);", body);
    // On the heap because the script finishes after this function has returned; the unique_ptr in
    // the callback takes it over and deletes it on every path.
    auto* cb = new std::function<void(Result<nlohmann::json>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(Result<nlohmann::json>)>> cb(
                static_cast<std::function<void(Result<nlohmann::json>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res,
                                                                                   &error);
            // Null means the script threw or could not be run; WebKit's message is passed on as
            // the error.
            if (!value) {
                std::string msg = error ? error->message : "script failed";
                if (error) g_error_free(error);
                return (*cb)(fail(msg));
            }
            char* text = jsc_value_to_string(value);
            auto parsed = json::parse_bounded(text ? text : "null");
            g_free(text);
            g_object_unref(value);
            if (!parsed) return (*cb)(fail("script result is not JSON: " + parsed.error()));
            (*cb)(std::move(*parsed));
        },
        cb);
}

}  // namespace halvrin::fw::gtk
