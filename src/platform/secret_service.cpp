// CredentialBackend on the Secret Service through libsecret.
//
// Each (service, user) pair is one item of the default collection with the
// schema below; the value is stored as "text/plain" bytes with an explicit
// length, so a value holding U+0000 survives. Lookups search every collection
// and unlock what they find (the desktop may prompt for the keyring password);
// an item that stays locked is reported as "store unavailable", never as
// "not found".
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
        if (!value) return fail(CredentialError::no_entry());  // removed in between
        gsize len = 0;
        const gchar* data = secret_value_get(value.get(), &len);
        if (data == nullptr && len != 0) return fail(CredentialError::bad_encoding());
        if (len != 0 && !is_text(data, len)) return fail(CredentialError::bad_encoding());
        return std::string(data == nullptr ? "" : data, len);
    }

    CredResult<void> set_password(const CredentialEntry& e, std::string_view value) override {
        auto svc = connect();
        if (!svc) return fail(std::move(svc).error());
        HashPtr attrs = attributes(e);
        ValuePtr secret(secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()),
                                         "text/plain"));
        const std::string label = fmt::format("{}.{}", e.user, e.service);
        GError* raw = nullptr;
        if (!secret_service_store_sync(svc->get(), credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), secret.get(), nullptr, &raw)) {
            ErrorPtr err(raw);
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
    static CredResult<ServicePtr> connect() {
        GError* raw = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        if (svc == nullptr) {
            ErrorPtr err(raw);
            return fail(CredentialError::no_storage_access(message_of(err.get())));
        }
        return ServicePtr(svc);
    }

    static HashPtr attributes(const CredentialEntry& e) {
        GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(h, const_cast<char*>("service"), g_strndup(e.service.data(), e.service.size()));
        g_hash_table_insert(h, const_cast<char*>("user"), g_strndup(e.user.data(), e.user.size()));
        return HashPtr(h);
    }

    // The object paths of every item of (service, user). Locked items are
    // unlocked first (the desktop may ask the user for the keyring password);
    // an item that stays locked makes the store unavailable, never "not found".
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
        if (any_locked) {
            gchar** opened = nullptr;
            gint count = secret_service_unlock_dbus_paths_sync(svc, const_cast<const gchar**>(locked), nullptr,
                                                                &opened, &raw);
            ErrorPtr err(raw);
            for (gchar** p = opened; p != nullptr && *p != nullptr; ++p) paths.emplace_back(*p);
            g_strfreev(opened);
            const auto wanted = g_strv_length(locked);
            g_strfreev(unlocked);
            g_strfreev(locked);
            if (err) return fail(from_gerror(err.get()));
            if (count < 0 || static_cast<guint>(count) < wanted)
                return fail(CredentialError::no_storage_access("the keyring holding the entry is locked"));
        } else {
            g_strfreev(unlocked);
            g_strfreev(locked);
        }
        if (paths.empty()) return fail(CredentialError::no_entry());
        return paths;
    }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace halvrin::platform
