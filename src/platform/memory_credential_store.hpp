// A CredentialBackend kept in memory, for tests of code above the credential
// store. It behaves like the real store (no_entry for missing credentials,
// replace on write) and can be told to fail chosen calls, so a test can stop
// a multi-step operation at any step.
#pragma once

#include "platform/credential_store.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvrin::platform {

class MemoryCredentialBackend final : public CredentialBackend {
public:
    enum class Op { get, set, remove };
    struct Call {
        Op op;
        std::string service;
        std::string user;
        bool operator==(const Call&) const = default;
    };
    using Key = std::pair<std::string, std::string>;  // (service, user)

    CredResult<CredentialEntry> entry(std::string_view service, std::string_view user) override;
    CredResult<std::string> get_password(const CredentialEntry& e) override;
    CredResult<void> set_password(const CredentialEntry& e, std::string_view value) override;
    CredResult<void> delete_credential(const CredentialEntry& e) override;

    // The nth store call from now (1 = the next get, set or delete) fails
    // with err and changes nothing.
    void fail_call(std::size_t nth, CredentialError err);
    // Every call matching pred fails with err until clear_failures().
    void fail_when(std::function<bool(const Call&)> pred, CredentialError err);
    // Every call fails with err (the store cannot be reached) until clear_failures().
    void fail_every_call(CredentialError err);
    void clear_failures();
    // entry() refuses a user name longer than this many bytes.
    void set_user_limit(std::optional<std::size_t> bytes);

    // The store calls made so far (failed ones included), oldest first.
    std::vector<Call> calls() const;
    void clear_calls();

    // Direct access that bypasses failures and the call log.
    std::map<Key, std::string> items() const;
    std::optional<std::string> peek(const std::string& service, const std::string& user) const;
    void put(const std::string& service, const std::string& user, const std::string& value);
    void erase(const std::string& service, const std::string& user);

private:
    std::optional<CredentialError> record(Op op, const CredentialEntry& e);

    mutable std::mutex mu_;
    std::map<Key, std::string> items_;
    std::vector<Call> calls_;
    std::size_t countdown_ = 0;
    CredentialError countdown_error_;
    std::function<bool(const Call&)> fail_pred_;
    CredentialError fail_pred_error_;
    std::optional<std::size_t> user_limit_;
};

}  // namespace halvrin::platform
