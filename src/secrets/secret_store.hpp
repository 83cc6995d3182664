// Every secret of the program, addressed by a service name and an entry name,
// kept in the desktop's credential store. A value longer than 1000 UTF-16
// code units is split into chunks stored under "{service}::chunks"; the
// secret's own entry then holds a header "halvrin-keyring-chunked/v1:{slot}:{count}".
// Two chunk slots alternate so the old value stays readable until the new
// header is written.
//
// secret_load, secret_store and secret_delete hold the lock of their secret
// (lock_secret) for their whole run; they block, and may be called from any
// thread. Operations on different secrets never wait for each other, so a
// synchronous command on the main thread is not held up by a worker storing
// a long value elsewhere. The inner operations below them expect the
// secret's lock to be held.
#pragma once

#include "platform/credential_store.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvrin::secrets {

using platform::CredentialBackend;
using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredResult;

inline constexpr std::string_view kChunkHeaderPrefix = "halvrin-keyring-chunked/v1:";
inline constexpr std::size_t kMaxPlainUnits = 1000;   // UTF-16 code units per entry
inline constexpr std::size_t kMaxChunks = 256;
inline constexpr std::size_t kMaxSecretUnits = kMaxPlainUnits * kMaxChunks;

// --- the locked operations ---------------------------------------------------

// The secret's text. A missing secret, or a chunked one with a chunk missing,
// is CredentialError::no_entry(); every other failure means the store could
// not answer (so callers create a fresh secret only on no_entry).
CredResult<std::string> secret_load(std::string_view service, std::string_view name);
// Replaces the secret. A value of more than 256 chunks fails with
// too_long("secret", 256000) before the store is touched.
CredResult<void> secret_store(std::string_view service, std::string_view name, std::string_view value);
// Removes the secret and its chunks; a missing secret is success.
CredResult<void> secret_delete(std::string_view service, std::string_view name);

// The lock of one secret. Waiters get it in arrival order: a store of a long
// value holds it for many credential-store calls, and a synchronous command
// on the main thread must not be overtaken again and again by worker
// threads. Meets Lockable.
class SecretLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    // The holder and the waiters, counted together.
    std::uint64_t queued();

private:
    std::mutex mu_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// Holds the lock of one secret: every load, store and delete of the same
// secret waits for it, so a load never sees a half-written chunk set and two
// stores never mix their chunks. Secrets that share a credential-store entry
// share a lock: the secret (S + "::chunks", "{slot}:{index}:{name}") is
// chunk `index` of (S, name) under another name, so both take the lock of
// (S, name).
class SecretGuard {
public:
    SecretGuard(std::string_view service, std::string_view name);
    ~SecretGuard();
    SecretGuard(const SecretGuard&) = delete;
    SecretGuard& operator=(const SecretGuard&) = delete;

    struct Slot;

private:
    Slot* slot_;
};

// The secret whose lock guards (service, name): itself, or for a name of
// the chunk form under a "::chunks" service, the secret that chunk belongs
// to (repeatedly).
std::pair<std::string_view, std::string_view> lock_owner(std::string_view service, std::string_view name);

// Secrets whose locks are held or waited for now (tests).
std::size_t secret_locks_in_use();

// The credential store the locked operations use: the Secret Service unless
// a test installed another. Returns the one it replaces.
std::shared_ptr<CredentialBackend> install_credential_backend(std::shared_ptr<CredentialBackend> backend);
std::shared_ptr<CredentialBackend> credential_backend();

// --- naming and header -------------------------------------------------------

// Which entry of a secret: its plain entry, or chunk `index` of `slot`.
struct EntryRef {
    bool is_chunk = false;
    std::uint8_t slot = 0;     // 0 or 1
    std::uint32_t index = 0;   // 0 to 255
    std::string_view name;

    static EntryRef plain(std::string_view name) { return {false, 0, 0, name}; }
    static EntryRef chunk(std::uint8_t slot, std::uint32_t index, std::string_view name) {
        return {true, slot, index, name};
    }
};

std::string chunk_service(std::string_view service);  // "{}::chunks"
std::string chunk_user(std::uint8_t slot, std::uint32_t index, std::string_view name);  // "{}:{}:{}"

struct ChunkHeader {
    std::uint8_t slot = 0;     // 0 or 1
    std::uint32_t count = 0;   // 1 to 256
    bool operator==(const ChunkHeader&) const = default;
};

std::string format_chunk_header(ChunkHeader h);
// A header, or nullopt when the text is an ordinary value.
std::optional<ChunkHeader> parse_chunk_header(std::string_view text);

// Length in UTF-16 code units of well-formed UTF-8 text.
std::size_t utf16_length(std::string_view text);
// The pieces a value is stored in: in order, whole characters only, each of
// 1 to 1000 UTF-16 units. The empty text gives no pieces.
std::vector<std::string_view> split_chunks(std::string_view text);

// --- inner operations (the secret's lock held) ------------------------------

CredResult<platform::CredentialEntry> chunk_entry(CredentialBackend& b, std::string_view service, const EntryRef& ref);
// The entry's text, or nullopt when the store has no such entry.
CredResult<std::optional<std::string>> keyring_get(CredentialBackend& b, std::string_view service, const EntryRef& ref);
CredResult<void> keyring_set(CredentialBackend& b, std::string_view service, const EntryRef& ref, std::string_view text);
// A missing entry counts as deleted.
CredResult<void> keyring_delete(CredentialBackend& b, std::string_view service, const EntryRef& ref);

// The secret, or nullopt when it is absent or a chunk is missing.
CredResult<std::optional<std::string>> load_chunked(CredentialBackend& b, std::string_view service, std::string_view name);

enum class StoreOutcome { stored, too_many_chunks };
CredResult<StoreOutcome> store_chunked(CredentialBackend& b, std::string_view service, std::string_view name,
                                       std::string_view value);

// Removes chunks slot:from, slot:from+1, ... up to the first missing index.
CredResult<void> delete_chunks(CredentialBackend& b, std::string_view service, std::string_view name,
                               std::uint8_t slot, std::uint32_t from);

// The steps of secret_delete without taking the lock.
CredResult<void> delete_secret_unlocked(CredentialBackend& b, std::string_view service, std::string_view name);

}  // namespace halvrin::secrets
