// Two figures of the page bridge, each next to bare WebKitGTK in the same run:
//
//  1. The median round trip of a trivial synchronous command called from a
//     page through window.__HALVRIN__, against the same page's round trip
//     through a bare WebKit script message handler that echoes. Goal: ours at
//     most 1.5 times the bare echo.
//  2. The time from process start to the main page's load-finished: the
//     program itself against a bare WebKitGTK window loading the same page
//     from the same table. Goal: ours at most 1.2 times the bare window.
//
// Needs a display (run it under xvfb-run). Usage: bench_ipc_roundtrip_gui
// [calls] [starts]
#include "core/runtime.hpp"
#include "framework/asset_pack.hpp"
#include "framework/assets.hpp"
#include "framework/gtk/app.hpp"
#include "framework/gtk/native.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace halvrin;
using Clock = std::chrono::steady_clock;

constexpr const char* kPage = "<!doctype html><html><head><title>bench</title></head><body>bench</body></html>";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// Times `calls` sequential round trips in the page; `call` is the awaited
// expression of one call. Returns milliseconds per call.
// Times batches of sequential round trips in the page (the page clock is
// coarse, so a batch is timed as a whole); `CALL` is the awaited expression
// of one call. Returns milliseconds per call, one figure per batch.
constexpr const char* kTimingBody = R"JS(
const times = [];
const batch = 25;
for (let b = 0; b < 2 + calls / batch; b++) {
  const t0 = performance.now();
  for (let i = 0; i < batch; i++) await CALL;
  const t1 = performance.now();
  if (b >= 2) times.push((t1 - t0) / batch);
}
return JSON.stringify(times);
)JS";

std::string timing_script(const std::string& call) {
    std::string body = kTimingBody;
    body.replace(body.find("CALL"), 4, call);
    return body;
}

std::vector<double> run_timing(WebKitWebView* view, const std::string& call, int calls) {
    std::string body = timing_script(call);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "calls", g_variant_new_int32(calls));
    std::optional<std::string> out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            GError* e = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
            auto* out = static_cast<std::optional<std::string>*>(data);
            if (!v) {
                std::fprintf(stderr, "script failed: %s\n", e ? e->message : "?");
                out->emplace("[]");
                return;
            }
            char* s = jsc_value_to_string(v);
            out->emplace(s);
            g_free(s);
            g_object_unref(v);
        },
        &out);
    if (!pump_until([&] { return out.has_value(); }, std::chrono::seconds(300))) return {};
    return nlohmann::json::parse(*out).get<std::vector<double>>();
}

// --- 1. round trips -------------------------------------------------------------

void echo_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
}

int round_trips(int calls) {
    auto pack = *fw::pack_files({{"/index.html", kPage}});
    std::vector<fw::AssetEntry> table;
    for (const auto& f : pack.files) table.push_back({f.path, pack.blobs[f.blob]});
    fw::gtk::AppConfig config;
    config.ephemeral = true;
    auto app = fw::gtk::App::create(std::move(config), fw::InterfaceAssets(table, {}, {}),
                                    [](std::string_view, const fw::Caller&) -> Status { return {}; });
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    (*app)->router().set_command_handler([](fw::InvokeRequest& req, const fw::Responder& res) {
        if (req.command != "ping") return false;
        res.resolve(std::move(req.args));
        return true;
    });
    bool loaded = false;
    (*app)->set_page_load_handler([&](std::string_view, std::string_view) { loaded = true; });
    fw::WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html";
    if (auto s = (*app)->start({spec}, nullptr); !s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        return 1;
    }

    // The bare view: its own window, a script message handler that echoes.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::echo", G_CALLBACK(echo_reply), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
    auto* bare = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(bare));
    gtk_widget_show_all(win);
    bool bare_loaded = false;
    g_signal_connect(bare, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                     }),
                     &bare_loaded);
    webkit_web_view_load_html(bare, kPage, "http://localhost/");
    if (!pump_until([&] { return loaded && bare_loaded; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "pages did not load\n");
        return 1;
    }

    std::vector<double> ours, theirs;
    // Interleaved rounds so that both see the same machine load.
    for (int round = 0; round < 4; ++round) {
        auto a = run_timing(fw::gtk::Native::webview(**app, "main"), "window.__HALVRIN__.core.invoke('ping', {i})", calls / 4);
        auto b = run_timing(bare, "window.webkit.messageHandlers.echo.postMessage({i})", calls / 4);
        ours.insert(ours.end(), a.begin(), a.end());
        theirs.insert(theirs.end(), b.begin(), b.end());
    }
    double m_ours = median(ours), m_bare = median(theirs);
    std::printf("ipc round trip, median of %zu batches of 25 calls: ours %.3f ms, bare script message echo %.3f ms, ratio %.2f "
                "(goal <= 1.50)\n",
                ours.size(), m_ours, m_bare, m_bare > 0 ? m_ours / m_bare : 0.0);
    gtk_widget_destroy(win);
    g_object_unref(ucm);
    return 0;
}

// --- 2. start to load-finished ---------------------------------------------------------

// The bare window of the comparison: serves the program's own main page from
// the same table under a scheme of its own and reports load-finished.
void bare_request(WebKitURISchemeRequest* request, gpointer) {
    static fw::InterfaceAssets assets = fw::embedded_interface_assets();
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = fw::serve_asset(assets, path ? path : "/", {});
    if (!served) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     served->content_type.c_str());
    g_object_unref(s);
    g_bytes_unref(bytes);
}

int bare_window() {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "bare", bare_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bare");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "window main finished loading\n");
                     }),
                     nullptr);
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}

// Starts a process and returns milliseconds until its standard error shows
// the load-finished line, then ends it.
std::optional<double> time_to_load(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string seen;
    std::optional<double> ms;
    char buf[4096];
    for (;;) {
        auto n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("window main finished loading") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    return ms;
}

int start_times(const char* self, int starts) {
    std::string program = std::string(HALVRIN_BINARY_DIR) + "/src/halvrin-dorv";
    char data_dir[] = "/tmp/halvrin-bench-XXXXXX";
    if (!mkdtemp(data_dir)) return 1;
    setenv("XDG_DATA_HOME", data_dir, 1);
    setenv("HALVRIN_LOG", "halvrin_desktop_lib::framework=debug", 1);
    std::vector<double> ours, bare;
    for (int i = 0; i < starts; ++i) {
        if (auto t = time_to_load({program})) ours.push_back(*t);
        if (auto t = time_to_load({self, "--bare-window"})) bare.push_back(*t);
    }
    std::string rm = fmt::format("rm -rf '{}'", data_dir);
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", data_dir);
    if (ours.empty() || bare.empty()) {
        std::fprintf(stderr, "no load-finished seen (is %s built?)\n", program.c_str());
        return 1;
    }
    double m_ours = median(ours), m_bare = median(bare);
    std::printf("process start to main page load-finished, median of %zu starts: ours %.1f ms, bare WebKitGTK "
                "window %.1f ms, ratio %.2f (goal <= 1.20)\n",
                ours.size(), m_ours, m_bare, m_ours / m_bare);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare-window") return bare_window();
    int calls = argc > 1 ? std::max(40, std::atoi(argv[1])) : 2000;
    int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    if (int rc = round_trips(calls)) return rc;
    return start_times(argv[0], starts);
}
