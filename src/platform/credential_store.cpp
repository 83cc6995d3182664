/*
 * Builds the errors of the credential store, each factory fixing one kind together with its
 * wording. Callers branch on the kind, while the text is for display; comparing two errors
 * compares both.
 */
#include "platform/credential_store.hpp"

#include <fmt/format.h>

namespace halvrin::platform {

CredentialError CredentialError::no_entry() {
    return {CredentialErrorKind::no_entry, "No matching entry found in secure storage"};
}
CredentialError CredentialError::too_long(std::string_view attribute, std::size_t limit) {
    return {CredentialErrorKind::too_long,
            fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}
CredentialError CredentialError::invalid_attribute(std::string_view attribute, std::string_view reason) {
    return {CredentialErrorKind::invalid_attribute, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
}
// The cause is copied into the displayed text unchanged, so the caller must keep stored values out
// of it.
CredentialError CredentialError::platform_failure(std::string_view cause) {
    return {CredentialErrorKind::platform_failure, fmt::format("Platform secure storage failure: {}", cause)};
}
CredentialError CredentialError::no_storage_access(std::string_view cause) {
    return {CredentialErrorKind::no_storage_access, fmt::format("Couldn't access platform secure storage: {}", cause)};
}
CredentialError CredentialError::bad_encoding() {
    return {CredentialErrorKind::bad_encoding, "Data is not UTF-8 encoded"};
}
// For example, a count of 2 and the description "mail" give "Entry is matched by 2 credentials:
// mail".
CredentialError CredentialError::ambiguous(std::size_t count, std::string_view description) {
    return {CredentialErrorKind::ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, description)};
}

}  // namespace halvrin::platform
