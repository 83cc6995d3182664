// The desktop's credential store, addressed by two texts: a service and a
// user. One stored value per (service, user) pair; values are UTF-8 text.
//
// A read or delete of a missing credential reports CredentialErrorKind::no_entry
// and nothing else does, so callers can tell "never stored" from "the store
// could not be asked" (no bus, locked keyring, refused request).
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace halvrin::platform {

enum class CredentialErrorKind {
    no_entry,           // the credential does not exist
    too_long,           // an attribute is longer than the store allows
    invalid_attribute,  // an attribute the store cannot hold
    platform_failure,   // the store answered with a failure
    no_storage_access,  // the store cannot be reached or is locked
    bad_encoding,       // the stored data is not UTF-8 text
    ambiguous,          // several credentials match one (service, user)
};

// A failed credential-store call: what went wrong and the text shown to the
// user. The text never holds a stored value.
struct CredentialError {
    CredentialErrorKind kind = CredentialErrorKind::platform_failure;
    std::string text;

    static CredentialError no_entry();
    static CredentialError too_long(std::string_view attribute, std::size_t limit);
    static CredentialError invalid_attribute(std::string_view attribute, std::string_view reason);
    static CredentialError platform_failure(std::string_view cause);
    static CredentialError no_storage_access(std::string_view cause);
    static CredentialError bad_encoding();
    static CredentialError ambiguous(std::size_t count, std::string_view description);

    bool is_no_entry() const { return kind == CredentialErrorKind::no_entry; }
    bool operator==(const CredentialError&) const = default;
};

template <class T>
using CredResult = Result<T, CredentialError>;

// A checked (service, user) address; only a backend's entry() makes one.
struct CredentialEntry {
    std::string service;
    std::string user;
};

// What the secret store needs of the platform. Implementations are
// thread-safe; callers serialise whole multi-call operations themselves.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;

    // Checks the two names and gives the entry handle, or the store's refusal.
    virtual CredResult<CredentialEntry> entry(std::string_view service, std::string_view user) = 0;
    // The stored text; no_entry when there is no credential.
    virtual CredResult<std::string> get_password(const CredentialEntry& e) = 0;
    // Creates or replaces the credential.
    virtual CredResult<void> set_password(const CredentialEntry& e, std::string_view value) = 0;
    // Removes the credential; no_entry when there was none.
    virtual CredResult<void> delete_credential(const CredentialEntry& e) = 0;
};

// The Secret Service (gnome-keyring, KWallet's bridge, ...) through libsecret,
// on the session bus. Items live in the default collection, one item per
// (service, user), with those two as lookup attributes.
std::shared_ptr<CredentialBackend> make_secret_service_backend();

}  // namespace halvrin::platform
