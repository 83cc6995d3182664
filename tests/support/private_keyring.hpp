// A private session bus with gnome-keyring daemons on it, for tests that
// must lock, unlock or replace the keyring without disturbing the shared one
// the test command starts. The bus can reach the test's display, so a
// prompter it activates really opens a window there.
#pragma once

#include "support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace halvrin::test {

namespace keyring_detail {

using namespace std::chrono_literals;

// The same text goes to the daemon's standard input in start_keyring and to the unlock call in
// unlock(), so both have to use this constant for a locked keyring to open again.
inline constexpr const char* kKeyringPassword = "halvrin-test";
inline constexpr const char* kSecretsName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";

// Starts a program found through PATH and gives its pid, or -1 when it could not be started. The
// pointer arrays borrow the strings of `argv` and `env`, which therefore must stay unchanged until
// posix_spawnp returns. A `stdin_fd` of 0 or more becomes the child's standard input; the
// duplicate loses the close-on-exec flag, so a pipe opened with O_CLOEXEC still reaches the child
// there.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Ends the child and waits for it, so no zombie stays behind. The pid is reset through the
// reference, which makes a second call do nothing.
inline void stop(pid_t& pid) {
    // kill() takes 0 and negative numbers as process groups or as every process it may signal, so
    // the -1 of a child that never started must not get that far.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// This process's environment with some variables replaced.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        // The "=" belongs to the comparison: replacing HOME drops "HOME=/root" but keeps
        // "HOMEPAGE=x".
        for (const auto& [k, v] : set) replaced = replaced || kv.starts_with(k + "=");
        if (!replaced) env.emplace_back(kv);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

// Makes one blocking call of at most 10 seconds and gives the reply, which the caller must unref.
// Floating `args` are consumed by the call. An error, or a reply of another type than
// `reply_type`, is recorded as a test failure and gives null; the test goes on, so callers check
// for null.
inline GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (reply == nullptr) {
        ADD_FAILURE() << iface << "." << method << ": " << (error ? error->message : "no reply");
        if (error) g_error_free(error);
    }
    return reply;
}

// A session bus of this test's own, whose activated services (the prompter
// among them) see this display, and gnome-keyring daemons on it.
class PrivateKeyring {
public:
    // Has to run before the other steps: start_keyring needs `address_`, and the calls need
    // `bus_`. A failed ASSERT only leaves this function, not the test that called it.
    void start_bus() {
        const std::string socket = (dir_.path() / "bus").string();
        address_ = "unix:path=" + socket;
        // With --nofork the spawned pid is the bus daemon itself, which stop() can then signal and
        // wait for.
        bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                         environment_with({{"DBUS_SESSION_BUS_ADDRESS", address_},
                                           {"HOME", dir_.path().string()},
                                           {"NO_AT_BRIDGE", "1"}}));
        ASSERT_GT(bus_pid_, 0) << "cannot start dbus-daemon";
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(socket); })) << "the private bus did not start";

        // Every later GIO call of this process talks to this bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        GError* error = nullptr;
        // GIO looks up the address when it first makes this process-wide connection, so the
        // variable has to be set before. A session connection already open in this process would
        // be handed back instead.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus_, nullptr) << (error ? error->message : "");
        // Connections from g_bus_get_sync end the process by default when the bus closes them; the
        // test program has to outlive its private bus.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }

    // A daemon with files of its own under `name`: with `unlock`, its login
    // keyring is created (or opened) with the password and is the default
    // collection; without, a fresh one has no keyring to store into.
    void start_keyring(const std::string& name, bool unlock) {
        // Starting again with the same `name` finds the same directories, so a keyring stored
        // there by an earlier daemon is still present.
        const auto root = dir_.path() / name;
        const auto home = root / "home", data = root / "data", run = root / "run";
        for (const auto& d : {home, data, run}) std::filesystem::create_directories(d);
        // The XDG rules want a runtime directory that its owner alone can enter.
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        const auto env = environment_with({{"HOME", home.string()},
                                           {"XDG_DATA_HOME", data.string()},
                                           {"XDG_RUNTIME_DIR", run.string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", address_}});
        std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlock) argv.push_back("--unlock");
        int in[2];
        // Close-on-exec keeps the write end out of the daemon. If the daemon inherited it, its own
        // copy would hold the pipe open and the end of file would never come.
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);  // the daemon reads the password up to end of file
        keyring_pid_ = spawn(argv, env, in[0]);
        ::close(in[0]);
        if (unlock) {
            // The 12 bytes fit into the pipe's buffer, so this does not wait for the daemon to
            // read. No newline is sent, as it would count as part of the password.
            ASSERT_EQ(::write(in[1], kKeyringPassword, std::strlen(kKeyringPassword)),
                      static_cast<ssize_t>(std::strlen(kKeyringPassword)));
        }
        ::close(in[1]);
        ASSERT_GT(keyring_pid_, 0) << "cannot start gnome-keyring-daemon";
        // Asking the service itself could make the bus activate a second,
        // locked daemon: wait until this one owns the name.
        ASSERT_TRUE(wait_for([&] { return has_owner(); })) << "gnome-keyring did not take the Secret Service name";
    }

    // Waits until the name is free, so that a start_keyring that follows cannot take the old
    // daemon's ownership for that of the new one.
    void stop_keyring() {
        stop(keyring_pid_);
        ASSERT_TRUE(wait_for([&] { return !has_owner(); })) << "gnome-keyring did not leave the bus";
    }

    // Unlocks with the password through the daemon's own interface, which
    // needs no prompt.
    void unlock(const std::string& collection) {
        // A "plain" session carries secrets unencrypted, so the password below can be passed as
        // its bare bytes.
        GVariant* opened = call(bus_, kSecretsName, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        if (opened == nullptr) return;
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        // `session` points into `opened`, which must live until the secret is built; `output` is a
        // reference of its own and is released separately.
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword,
                                                       std::strlen(kKeyringPassword), 1);
        // The Secret Service's secret structure: session, parameters (empty for a plain session),
        // value and content type. The "@" places take over the floating variants, so neither
        // `password` nor `secret` is unreffed here.
        GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                         password, "text/plain");
        GVariant* r = call(bus_, kSecretsName, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret), "()");
        if (r != nullptr) g_variant_unref(r);
        g_variant_unref(output);
        g_variant_unref(opened);
    }

    // The keyring daemon goes first, then this process's connection, then the bus both depend on.
    // Steps that never ran are skipped through the -1 and null defaults, and `dir_` is destroyed
    // only after this body.
    ~PrivateKeyring() {
        stop(keyring_pid_);
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        stop(bus_pid_);
    }

    // Borrowed: null before start_bus, and closed when this object goes away.
    GDBusConnection* bus() const { return bus_; }

    // The object path behind the "default" alias. The Secret Service answers "/" when no
    // collection has the alias; an empty string means that the call failed.
    std::string default_collection() {
        GVariant* r = call(bus_, kSecretsName, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"), "(o)");
        if (r == nullptr) return {};
        const gchar* path = nullptr;
        g_variant_get(r, "(&o)", &path);
        // Copied, because `path` points into the reply released next.
        std::string out = path;
        g_variant_unref(r);
        return out;
    }

    // The reply's list of locked objects and its prompt path are dropped, so a test learns the
    // outcome from locked().
    void lock(const std::string& collection) {
        // The "^ao" format reads paths up to a null pointer, hence the second element.
        const gchar* paths[] = {collection.c_str(), nullptr};
        GVariant* r = call(bus_, kSecretsName, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(^ao)", paths), "(aoo)");
        if (r != nullptr) g_variant_unref(r);
    }

    // A failed call also gives false, but call() has then recorded a test failure.
    bool locked(const std::string& collection) {
        GVariant* r = call(bus_, kSecretsName, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        if (r == nullptr) return false;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        bool out = g_variant_get_boolean(v);
        g_variant_unref(v);
        g_variant_unref(r);
        return out;
    }

private:
    // Asks up to 200 times with 50 ms between, about 10 seconds plus the time `ready` itself
    // takes. The first question comes before any sleep.
    template <class F>
    static bool wait_for(F ready) {
        for (int i = 0; i < 200; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Asks the bus rather than the service, so the question cannot activate a daemon. It bypasses
    // call() because a failed poll counts as "no owner" and must not fail the test.
    bool has_owner() {
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r == nullptr) return false;
        // g_variant_get writes a gboolean, which is the size of an int; a C++ bool would be too
        // small for it.
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }

    TempDir dir_{"halvrin-locked-keyring"};
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    GDBusConnection* bus_ = nullptr;
};

}  // namespace keyring_detail

using keyring_detail::PrivateKeyring;

}  // namespace halvrin::test
