/*
 * Serves the file manager interface on a bus from a private thread with its own GLib main context.
 * The constructor returns once the object is registered and the bus name is owned, so a test can
 * send calls right away. Calls arrive on the service thread, which stores them under mu_ and wakes
 * wait_calls(); the test's thread reads them and sets the refusal under the same mutex. The
 * destructor ends the main loop from within its own context and then joins the thread.
 */
#include "file_manager_service.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <future>

namespace halvrin::test {

namespace {

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)XML";

// Runs on the service thread. Aborting keeps the constructor from waiting for a ready signal that
// would not come.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "file manager stand-in: %s\n", what.c_str());
    std::abort();
}

}  // namespace

// State of the service thread. The destructor uses context and loop from the test's thread, which
// works because both are set before ready is signalled.
struct FileManagerService::Loop {
    FileManagerService* owner = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint registration = 0;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Loop*>(data);
        Call call;
        call.method = method;
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // "as" yields an iterator that must be freed, while "&s" points into parameters without a
        // copy. The strings are therefore copied into call before the invocation is answered.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
        g_variant_iter_free(uris);
        call.startup_id = startup;
        // Read before the call is recorded: a test woken by wait_calls() may change the refusal at
        // once, and that must not alter the answer to this call.
        const auto refusal = self->owner->refusal();
        // Recorded before the reply goes out, so a client that has its answer finds the call in
        // calls() already.
        self->owner->record(std::move(call));
        if (refusal) {
            g_dbus_method_invocation_return_dbus_error(invocation, refusal->c_str(), "refused by the test");
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void run(const std::string& address, std::promise<void>& ready) {
        context = g_main_context_new();
        // GDBus delivers method calls in the context that is the thread's default when the object
        // is registered. Without this push they would go to the global default context, not to the
        // loop run here.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus == nullptr) die(error ? error->message : "no connection");
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (info == nullptr) die(error ? error->message : "bad introspection");
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so whoever sees the name owned also finds the
        // object.
        registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                         &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(info);
        if (registration == 0) die(error ? error->message : "cannot register");
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) die(error ? error->message : "RequestName failed");
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // 1 means this connection is now the primary owner. Since it does not queue, a name held
        // by someone else gives another answer, and the test must not go on against that other
        // service.
        if (answer != 1) die("the name org.freedesktop.FileManager1 is owned already");
        loop = g_main_loop_new(context, FALSE);
        ready.set_value();
        g_main_loop_run(loop);
        g_dbus_connection_unregister_object(bus, registration);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

FileManagerService::FileManagerService(const std::string& address) : loop_(std::make_unique<Loop>()) {
    loop_->owner = this;
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { loop_->run(address, ready); });
    started.wait();
}

FileManagerService::~FileManagerService() {
    // Posts the quit as a source of the service's context, so it runs inside the loop. A direct
    // quit could come between ready and g_main_loop_run, which would then start and not end.
    g_main_context_invoke(
        loop_->context,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop_->loop);
    thread_.join();
}

void FileManagerService::refuse_with(std::optional<std::string> error_name) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(error_name);
}

std::optional<std::string> FileManagerService::refusal() const {
    std::lock_guard lock(mu_);
    return refuse_;
}

void FileManagerService::record(Call call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
}

std::vector<FileManagerService::Call> FileManagerService::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

// Counts calls since construction, including those that came before the wait. Gives false when the
// timeout passes first.
bool FileManagerService::wait_calls(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace halvrin::test
