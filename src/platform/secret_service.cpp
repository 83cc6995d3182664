// CredentialBackend on the Secret Service through libsecret.
//
// Each (service, user) pair is one item of the default collection with the
// schema below; the value is stored as "text/plain" bytes with an explicit
// length, so a value holding U+0000 survives. Lookups search every collection.
//
// No call here ever waits for a person: the credential commands run on the
// main thread, and an unlock prompt left open would freeze every window. A
// locked item or collection is reported as "store unavailable" (never as "not
// found", and nothing stored is touched); the service proxy refuses every
// prompt the Secret Service hands out (unlock, confirmation, creating the
// default keyring) instead of showing it. The person unlocks the keyring
// through the desktop, and the next call succeeds.
#include "platform/credential_store.hpp"

// The object-path calls (one D-Bus round trip each, no item proxies) are the
// ones libsecret's own password functions are built on; the header marks
// them as not frozen, which this define acknowledges.
#define SECRET_API_SUBJECT_TO_CHANGE 1

#include <fmt/format.h>
#include <glib.h>
#include <libsecret/secret.h>

#include "platform/secret_schema.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvrin::platform {

SecretSchema credential_shaped_schema(const char* name) {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = name;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "user";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
}

const SecretSchema* credential_schema() {
    static const SecretSchema schema = credential_shaped_schema("org.halvrin.Dorv.Credential");
    return &schema;
}

namespace {

// --- a service proxy that never shows a prompt --------------------------------

extern "C" {
struct HalvrinUnpromptedService {
    SecretService parent;
};
struct HalvrinUnpromptedServiceClass {
    SecretServiceClass parent_class;
};
}

G_DEFINE_TYPE(HalvrinUnpromptedService, halvrin_unprompted_service, SECRET_TYPE_SERVICE)

constexpr const char* kPromptRefused = "the keyring asks for a password or a confirmation, which is not waited for";

// The service keeps a prompt it handed out until it is dismissed or its
// caller leaves; tell it now. Nothing waits for the answer.
void dismiss(SecretPrompt* prompt) {
    g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                      nullptr);
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*, GError** error) {
    dismiss(prompt);
    g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kPromptRefused);
    return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
    dismiss(prompt);
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kPromptRefused);
    g_object_unref(task);
}

GVariant* refused_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void halvrin_unprompted_service_init(HalvrinUnpromptedService*) {}

void halvrin_unprompted_service_class_init(HalvrinUnpromptedServiceClass* klass) {
    auto* service = reinterpret_cast<SecretServiceClass*>(klass);
    service->prompt_sync = refuse_prompt_sync;
    service->prompt_async = refuse_prompt_async;
    service->prompt_finish = refused_prompt_finish;
}

// --- helpers -------------------------------------------------------------------

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashUnref {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The error's own message without the D-Bus error name in front of it.
std::string message_of(GError* e) {
    if (e == nullptr) return "unknown error";
    if (g_dbus_error_is_remote_error(e)) {
        GError* copy = g_error_copy(e);
        g_dbus_error_strip_remote_error(copy);
        std::string m = copy->message ? copy->message : "unknown error";
        g_error_free(copy);
        return m;
    }
    return e->message ? e->message : "unknown error";
}

// Failures that mean the store could not be reached or opened, as opposed to
// a store that answered and refused.
bool is_access_failure(GError* e) {
    if (e == nullptr) return false;
    if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return true;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return true;
            default:
                return false;
        }
    }
    return e->domain == G_IO_ERROR &&
           (e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_CONNECTED || e->code == G_IO_ERROR_TIMED_OUT ||
            e->code == G_IO_ERROR_CONNECTION_REFUSED || e->code == G_IO_ERROR_NOT_FOUND ||
            e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_PERMISSION_DENIED);
}

CredentialError from_gerror(GError* e) {
    return is_access_failure(e) ? CredentialError::no_storage_access(message_of(e))
                                : CredentialError::platform_failure(message_of(e));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Well-formed UTF-8, where U+0000 counts as text like any other character
// (GLib's validator stops at it).
bool is_text(const char* data, std::size_t len) {
    std::string_view rest(data, len);
    while (!rest.empty()) {
        std::size_t nul = rest.find('\0');
        std::string_view part = rest.substr(0, nul);
        if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return true;
}

class SecretServiceBackend final : public CredentialBackend {
public:
    CredResult<CredentialEntry> entry(std::string_view service, std::string_view user) override {
        // D-Bus strings are UTF-8 without NUL; refuse what the bus cannot carry.
        if (has_nul(service)) return fail(CredentialError::invalid_attribute("service", "contains a NUL character"));
        if (!g_utf8_validate_len(service.data(), service.size(), nullptr))
            return fail(CredentialError::invalid_attribute("service", "not valid UTF-8"));
        if (has_nul(user)) return fail(CredentialError::invalid_attribute("user", "contains a NUL character"));
        if (!g_utf8_validate_len(user.data(), user.size(), nullptr))
            return fail(CredentialError::invalid_attribute("user", "not valid UTF-8"));
        return CredentialEntry{std::string(service), std::string(user)};
    }

    CredResult<std::string> get_password(const CredentialEntry& e) override {
        auto svc = connect();
        if (!svc) return fail(std::move(svc).error());
        auto paths = unlocked_items(svc->get(), e);
        if (!paths) return fail(std::move(paths).error());
        if (paths->size() > 1)
            return fail(CredentialError::ambiguous(paths->size(), fmt::format("{}.{}", e.user, e.service)));

        GError* raw = nullptr;
        ValuePtr value(secret_service_get_secret_for_dbus_path_sync(svc->get(), paths->front().c_str(), nullptr, &raw));
        if (raw != nullptr) {
            ErrorPtr err(raw);
            return fail(from_gerror(err.get()));
        }
        if (!value) {
            // The service leaves out items that are locked: the item was
            // locked or removed in between, and only a new search tells which.
            auto again = unlocked_items(svc->get(), e);
            if (!again) return fail(std::move(again).error());
            return fail(CredentialError::platform_failure("the store returned no secret for the entry"));
        }
        gsize len = 0;
        const gchar* data = secret_value_get(value.get(), &len);
        if (data == nullptr && len != 0) return fail(CredentialError::bad_encoding());
        if (len != 0 && !is_text(data, len)) return fail(CredentialError::bad_encoding());
        return std::string(data == nullptr ? "" : data, len);
    }

    CredResult<void> set_password(const CredentialEntry& e, std::string_view value) override {
        auto svc = connect();
        if (!svc) return fail(std::move(svc).error());
        ValuePtr secret(secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()),
                                         "text/plain"));
        // The item is created directly in the default collection: libsecret's
        // own store would unlock a locked collection, or create a missing
        // one, and both ask the person.
        HashPtr props = item_properties(e);
        GError* raw = nullptr;
        gchar* path = secret_service_create_item_dbus_path_sync(svc->get(), kDefaultCollection, props.get(),
                                                                secret.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw);
        g_free(path);
        if (raw != nullptr) {
            ErrorPtr err(raw);
            // No default collection: making one asks the person for a password.
            if (g_error_matches(err.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
                g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
                return fail(CredentialError::no_storage_access("there is no default keyring"));
            return fail(from_gerror(err.get()));
        }
        return {};
    }

    CredResult<void> delete_credential(const CredentialEntry& e) override {
        auto svc = connect();
        if (!svc) return fail(std::move(svc).error());
        auto paths = unlocked_items(svc->get(), e);
        if (!paths) return fail(std::move(paths).error());
        for (const auto& path : *paths) {
            GError* raw = nullptr;
            if (!secret_service_delete_item_dbus_path_sync(svc->get(), path.c_str(), nullptr, &raw)) {
                ErrorPtr err(raw);
                return fail(from_gerror(err.get()));
            }
        }
        return {};
    }

private:
    static constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";

    // The unique bus name of the process that owns the Secret Service name
    // now, or "" when none does. Asked of the bus each time: the proxy learns
    // of a new owner only through a main loop, which need not be running.
    static std::string current_owner(SecretService* svc) {
        GDBusProxy* proxy = G_DBUS_PROXY(svc);
        GVariant* reply = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(proxy), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(proxy)),
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply == nullptr) return {};
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string out = owner;
        g_variant_unref(reply);
        return out;
    }

    // One proxy with an open session, kept while the same process owns the
    // Secret Service name; a service that restarted (its sessions gone) gets
    // a new one.
    CredResult<ServicePtr> connect() {
        std::lock_guard lock(mu_);
        if (service_) {
            auto owner = current_owner(service_.get());
            if (!owner.empty() && owner == owner_)
                return ServicePtr(static_cast<SecretService*>(g_object_ref(service_.get())));
            service_.reset();
        }
        GError* raw = nullptr;
        SecretService* svc = secret_service_open_sync(halvrin_unprompted_service_get_type(), nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        if (svc == nullptr) {
            ErrorPtr err(raw);
            return fail(CredentialError::no_storage_access(message_of(err.get())));
        }
        service_.reset(svc);
        owner_ = current_owner(svc);
        return ServicePtr(static_cast<SecretService*>(g_object_ref(svc)));
    }

    static HashPtr attributes(const CredentialEntry& e) {
        GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(h, const_cast<char*>("service"), g_strndup(e.service.data(), e.service.size()));
        g_hash_table_insert(h, const_cast<char*>("user"), g_strndup(e.user.data(), e.user.size()));
        return HashPtr(h);
    }

    // Label and attributes of a new item, the attributes with the schema name
    // as libsecret's own store writes them, so an item stored either way is
    // found and replaced.
    static HashPtr item_properties(const CredentialEntry& e) {
        GVariantBuilder attrs;
        g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attrs, "{ss}", "service", e.service.c_str());
        g_variant_builder_add(&attrs, "{ss}", "user", e.user.c_str());
        g_variant_builder_add(&attrs, "{ss}", "xdg:schema", credential_schema()->name);
        const std::string label = fmt::format("{}.{}", e.user, e.service);
        GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                              reinterpret_cast<GDestroyNotify>(g_variant_unref));
        g_hash_table_insert(h, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label.c_str())));
        g_hash_table_insert(h, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&attrs)));
        return HashPtr(h);
    }

    // The object paths of every item of (service, user). A locked match makes
    // the store unavailable, never "not found": unlocking it would mean
    // waiting for the person to answer a prompt.
    static CredResult<std::vector<std::string>> unlocked_items(SecretService* svc, const CredentialEntry& e) {
        HashPtr attrs = attributes(e);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        GError* raw = nullptr;
        if (!secret_service_search_for_dbus_paths_sync(svc, credential_schema(), attrs.get(), nullptr, &unlocked,
                                                       &locked, &raw)) {
            ErrorPtr err(raw);
            g_strfreev(unlocked);
            g_strfreev(locked);
            return fail(from_gerror(err.get()));
        }
        std::vector<std::string> paths;
        for (gchar** p = unlocked; p != nullptr && *p != nullptr; ++p) paths.emplace_back(*p);
        const bool any_locked = locked != nullptr && locked[0] != nullptr;
        g_strfreev(unlocked);
        g_strfreev(locked);
        if (any_locked) return fail(CredentialError::no_storage_access("the keyring holding the entry is locked"));
        if (paths.empty()) return fail(CredentialError::no_entry());
        return paths;
    }

    std::mutex mu_;
    ServicePtr service_;
    std::string owner_;
};

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace halvrin::platform
