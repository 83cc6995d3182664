// What the offline store's commands are given in the tests: a cache folder of
// its own, the account locks, an event recorder, and an account of the test
// Dovecot whose cache key comes with its secrets (no keyring needed).
#pragma once

#include "mail/outbox/replay.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/temp_dir.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace halvrin::test {

class OfflineStore {
public:
    OfflineStore() {
        deps.outbox.cache.locks = &locks;
        deps.outbox.cache.app_data_dir = [this]() -> Result<std::string> { return dir.path().string(); };
        deps.outbox.emit = [this](const mail::outbox::OutboxEvent& e) {
            std::lock_guard lock(mu);
            events.push_back(e);
        };
    }
    OfflineStore(const OfflineStore&) = delete;
    OfflineStore& operator=(const OfflineStore&) = delete;

    std::vector<mail::outbox::OutboxEvent> take_events() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }

    TempDir dir{"offline"};
    mail::cache::CacheLocks locks;
    mail::outbox::ReplayDeps deps;
    std::mutex mu;
    std::vector<mail::outbox::OutboxEvent> events;
};

// The secrets of a Dovecot user with a fixed cache key.
inline mail::MailSecrets offline_secrets(const DovecotUser& u) {
    auto s = dovecot_secrets(u);
    s.cache_key = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";  // 32 bytes of 'k'
    return s;
}

}  // namespace halvrin::test
