/*
 * Keeps credentials in a map keyed by service and user, with one mutex over the map, the call log
 * and the failure settings. Get, set and delete first pass through record(), which logs the call
 * and may return a planned error, and only then touch the map. entry() and the direct-access
 * methods skip that step, so they neither appear in the log nor use up a countdown.
 */
#include "platform/memory_credential_store.hpp"

namespace halvrin::platform {

CredResult<CredentialEntry> MemoryCredentialBackend::entry(std::string_view service, std::string_view user) {
    std::lock_guard lk(mu_);
    // The limit is inclusive and counts bytes: with a limit of 4, a 4-byte name passes and a
    // 5-byte one is refused.
    if (user_limit_ && user.size() > *user_limit_) return fail(CredentialError::too_long("user", *user_limit_));
    return CredentialEntry{std::string(service), std::string(user)};
}

// The caller must hold mu_, as record() takes no lock itself.
std::optional<CredentialError> MemoryCredentialBackend::record(Op op, const CredentialEntry& e) {
    calls_.push_back(Call{op, e.service, e.user});
    // After fail_call(2, err) the first call lowers the countdown to 1 and passes, the second
    // reaches 0 and fails; at 0 it is disarmed.
    if (countdown_ > 0 && --countdown_ == 0) return countdown_error_;
    // The predicate runs under mu_, so it must not call back into this backend.
    if (fail_pred_ && fail_pred_(calls_.back())) return fail_pred_error_;
    return std::nullopt;
}

CredResult<std::string> MemoryCredentialBackend::get_password(const CredentialEntry& e) {
    std::lock_guard lk(mu_);
    if (auto err = record(Op::get, e)) return fail(std::move(*err));
    auto it = items_.find({e.service, e.user});
    if (it == items_.end()) return fail(CredentialError::no_entry());
    return it->second;
}

CredResult<void> MemoryCredentialBackend::set_password(const CredentialEntry& e, std::string_view value) {
    std::lock_guard lk(mu_);
    if (auto err = record(Op::set, e)) return fail(std::move(*err));
    items_[{e.service, e.user}] = std::string(value);
    return {};
}

CredResult<void> MemoryCredentialBackend::delete_credential(const CredentialEntry& e) {
    std::lock_guard lk(mu_);
    if (auto err = record(Op::remove, e)) return fail(std::move(*err));
    if (items_.erase({e.service, e.user}) == 0) return fail(CredentialError::no_entry());
    return {};
}

void MemoryCredentialBackend::fail_call(std::size_t nth, CredentialError err) {
    std::lock_guard lk(mu_);
    countdown_ = nth;
    countdown_error_ = std::move(err);
}

void MemoryCredentialBackend::fail_when(std::function<bool(const Call&)> pred, CredentialError err) {
    std::lock_guard lk(mu_);
    fail_pred_ = std::move(pred);
    fail_pred_error_ = std::move(err);
}

void MemoryCredentialBackend::fail_every_call(CredentialError err) {
    // No lock here: fail_when() takes mu_, which is not recursive.
    fail_when([](const Call&) { return true; }, std::move(err));
}

void MemoryCredentialBackend::clear_failures() {
    std::lock_guard lk(mu_);
    // The user limit and the call log stay as they are.
    countdown_ = 0;
    fail_pred_ = nullptr;
}

void MemoryCredentialBackend::set_user_limit(std::optional<std::size_t> bytes) {
    std::lock_guard lk(mu_);
    user_limit_ = bytes;
}

std::vector<MemoryCredentialBackend::Call> MemoryCredentialBackend::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

void MemoryCredentialBackend::clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
}

std::map<MemoryCredentialBackend::Key, std::string> MemoryCredentialBackend::items() const {
    std::lock_guard lk(mu_);
    return items_;
}

std::optional<std::string> MemoryCredentialBackend::peek(const std::string& service, const std::string& user) const {
    std::lock_guard lk(mu_);
    auto it = items_.find({service, user});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialBackend::put(const std::string& service, const std::string& user, const std::string& value) {
    std::lock_guard lk(mu_);
    items_[{service, user}] = value;
}

void MemoryCredentialBackend::erase(const std::string& service, const std::string& user) {
    std::lock_guard lk(mu_);
    items_.erase({service, user});
}

}  // namespace halvrin::platform
