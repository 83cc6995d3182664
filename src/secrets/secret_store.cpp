#include "secrets/secret_store.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <random>

namespace halvrin::secrets {
namespace {

std::mutex g_backend_mu;
std::shared_ptr<CredentialBackend> g_backend;

// Byte length of the UTF-8 sequence that starts with `lead` (valid text only).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

std::optional<std::string> no_value() { return std::nullopt; }

// The keyring answers one call at a time, whoever sends it, and every
// change makes it rewrite and sync its whole file, so a write takes many
// times as long as a lookup. A store of a long value makes hundreds of
// calls; an operation on another secret that arrives while one of them runs
// waits for the rest of it. So while other operations use the keyring, a
// long store keeps out of their way:
// - before each call it lets the other operations that run now finish;
// - after another operation or its own previous call it leaves the keyring
//   idle for a random pause of on average kPace times its own last call,
//   so that an operation arriving at any moment (a command's next call a
//   moment after its last) finds the keyring free most of the time. The
//   pause is random so that it never falls into step with a caller that
//   returns at a fixed interval.
// When no other operation has used the keyring for kActiveWindow the store
// runs at full speed. It never waits more than kMaxYield for one call.
constexpr auto kMaxYield = std::chrono::milliseconds(500);
constexpr auto kActiveWindow = std::chrono::seconds(1);
constexpr int kPace = 2;
using Clock = std::chrono::steady_clock;
std::mutex g_turn_mu;
std::condition_variable g_turn_cv;
int g_running_ops = 0;              // operations other than long stores, holding their lock
Clock::time_point g_last_other_end;  // when the last of them ended
thread_local bool t_long_store = false;
thread_local Clock::time_point t_last_end;     // this long store's previous call
thread_local Clock::duration t_last_length{};  // and how long it took

// Brackets one credential-store call of an inner operation.
class KeyringCall {
public:
    KeyringCall() {
        if (!t_long_store) return;
        const auto give_up = Clock::now() + kMaxYield;
        const double share = pause_share();
        std::unique_lock lk(g_turn_mu);
        for (;;) {
            if (!g_turn_cv.wait_until(lk, give_up, [] { return g_running_ops == 0; })) break;
            const auto now = Clock::now();
            if (now - g_last_other_end >= kActiveWindow) break;
            const auto pause = std::chrono::duration_cast<Clock::duration>(t_last_length * share);
            const auto start_at = std::max(t_last_end, g_last_other_end) + pause;
            if (now >= start_at || now >= give_up) break;
            // Wakes early when another operation starts, then waits it out.
            g_turn_cv.wait_until(lk, std::min(start_at, give_up), [] { return g_running_ops > 0; });
        }
        lk.unlock();
        start_ = Clock::now();
    }
    ~KeyringCall() {
        if (!t_long_store) return;
        t_last_end = Clock::now();
        t_last_length = t_last_end - start_;
    }
    KeyringCall(const KeyringCall&) = delete;
    KeyringCall& operator=(const KeyringCall&) = delete;

private:
    // Uniform in [0, 2 kPace): the pause in units of the last call's length.
    static double pause_share() {
        thread_local std::minstd_rand rng(std::random_device{}());
        return std::uniform_real_distribution<double>(0.0, 2.0 * kPace)(rng);
    }

    Clock::time_point start_{};
};

// Marks the running operation: a long store yields, every other counts.
class KeyringTurn {
public:
    explicit KeyringTurn(bool long_store) : long_(long_store) {
        if (long_) {
            t_long_store = true;
            t_last_end = {};
            t_last_length = {};
            return;
        }
        {
            std::lock_guard lk(g_turn_mu);
            ++g_running_ops;
        }
        g_turn_cv.notify_all();
    }
    ~KeyringTurn() {
        if (long_) {
            t_long_store = false;
            return;
        }
        {
            std::lock_guard lk(g_turn_mu);
            --g_running_ops;
            g_last_other_end = Clock::now();
        }
        g_turn_cv.notify_all();
    }
    KeyringTurn(const KeyringTurn&) = delete;
    KeyringTurn& operator=(const KeyringTurn&) = delete;

private:
    bool long_;
};

}  // namespace

// --- naming and header -------------------------------------------------------

std::string chunk_service(std::string_view service) { return fmt::format("{}::chunks", service); }

std::string chunk_user(std::uint8_t slot, std::uint32_t index, std::string_view name) {
    return fmt::format("{}:{}:{}", static_cast<unsigned>(slot), index, name);
}

std::string format_chunk_header(ChunkHeader h) {
    return fmt::format("{}{}:{}", kChunkHeaderPrefix, static_cast<unsigned>(h.slot), h.count);
}

std::optional<ChunkHeader> parse_chunk_header(std::string_view text) {
    if (!text.starts_with(kChunkHeaderPrefix)) return std::nullopt;
    std::string_view rest = text.substr(kChunkHeaderPrefix.size());
    // The slot is exactly one byte before the first colon.
    if (rest.size() < 2 || rest[1] != ':') return std::nullopt;
    if (rest[0] != '0' && rest[0] != '1') return std::nullopt;
    std::string_view count = rest.substr(2);
    if (!count.empty() && count.front() == '+') count.remove_prefix(1);
    if (count.empty()) return std::nullopt;
    if (!std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;  // beyond 64 bits
    if (n < 1 || n > kMaxChunks) return std::nullopt;
    return ChunkHeader{static_cast<std::uint8_t>(rest[0] - '0'), static_cast<std::uint32_t>(n)};
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::vector<std::string_view> split_chunks(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, units = 0, i = 0;
    while (i < text.size()) {
        std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        std::size_t u = len == 4 ? 2 : 1;
        if (units + u > kMaxPlainUnits) {
            pieces.push_back(text.substr(start, i - start));
            start = i;
            units = 0;
        }
        units += u;
        i += len;
    }
    if (i > start) pieces.push_back(text.substr(start, i - start));
    return pieces;
}

// --- inner operations --------------------------------------------------------

CredResult<platform::CredentialEntry> chunk_entry(CredentialBackend& b, std::string_view service, const EntryRef& ref) {
    if (!ref.is_chunk) return b.entry(service, ref.name);
    return b.entry(chunk_service(service), chunk_user(ref.slot, ref.index, ref.name));
}

CredResult<std::optional<std::string>> keyring_get(CredentialBackend& b, std::string_view service, const EntryRef& ref) {
    auto e = chunk_entry(b, service, ref);
    if (!e) return fail(std::move(e).error());
    KeyringCall call;
    auto v = b.get_password(*e);
    if (!v) {
        if (v.error().is_no_entry()) return no_value();
        return fail(std::move(v).error());
    }
    return std::optional<std::string>(std::move(v).value());
}

CredResult<void> keyring_set(CredentialBackend& b, std::string_view service, const EntryRef& ref, std::string_view text) {
    auto e = chunk_entry(b, service, ref);
    if (!e) return fail(std::move(e).error());
    KeyringCall call;
    return b.set_password(*e, text);
}

CredResult<void> keyring_delete(CredentialBackend& b, std::string_view service, const EntryRef& ref) {
    auto e = chunk_entry(b, service, ref);
    if (!e) return fail(std::move(e).error());
    KeyringCall call;
    auto r = b.delete_credential(*e);
    if (!r && !r.error().is_no_entry()) return r;
    return {};
}

CredResult<std::optional<std::string>> load_chunked(CredentialBackend& b, std::string_view service, std::string_view name) {
    auto plain = keyring_get(b, service, EntryRef::plain(name));
    if (!plain) return plain;
    if (!plain->has_value()) return no_value();
    auto header = parse_chunk_header(**plain);
    if (!header) return plain;
    std::string value;
    for (std::uint32_t i = 0; i < header->count; ++i) {
        auto piece = keyring_get(b, service, EntryRef::chunk(header->slot, i, name));
        if (!piece) return piece;
        if (!piece->has_value()) return no_value();
        value += **piece;
    }
    return std::optional<std::string>(std::move(value));
}

CredResult<void> delete_chunks(CredentialBackend& b, std::string_view service, std::string_view name,
                               std::uint8_t slot, std::uint32_t from) {
    if (from >= kMaxChunks) return {};
    // Chunks of a slot are written from index 0 without gaps, so the first
    // missing index ends the run.
    std::uint32_t end = from;
    while (end < kMaxChunks) {
        auto piece = keyring_get(b, service, EntryRef::chunk(slot, end, name));
        if (!piece) return fail(std::move(piece).error());
        if (!piece->has_value()) break;
        ++end;
    }
    for (std::uint32_t i = end; i > from; --i) {
        auto r = keyring_delete(b, service, EntryRef::chunk(slot, i - 1, name));
        if (!r) return r;
    }
    return {};
}

CredResult<StoreOutcome> store_chunked(CredentialBackend& b, std::string_view service, std::string_view name,
                                       std::string_view value) {
    if (utf16_length(value) <= kMaxPlainUnits && !parse_chunk_header(value)) {
        auto r = keyring_set(b, service, EntryRef::plain(name), value);
        if (!r) return fail(std::move(r).error());
        for (std::uint8_t slot : {std::uint8_t{0}, std::uint8_t{1}}) {
            auto d = delete_chunks(b, service, name, slot, 0);
            if (!d) return fail(std::move(d).error());
        }
        return StoreOutcome::stored;
    }

    auto pieces = split_chunks(value);
    if (pieces.size() > kMaxChunks) return StoreOutcome::too_many_chunks;

    auto current = keyring_get(b, service, EntryRef::plain(name));
    if (!current) return fail(std::move(current).error());
    std::optional<ChunkHeader> old = current->has_value() ? parse_chunk_header(**current) : std::nullopt;
    const std::uint8_t slot = (old && old->slot == 0) ? 1 : 0;

    // The old header and the old slot stay untouched until the new header is
    // written, so a failure up to here leaves the old value readable.
    for (std::uint32_t i = 0; i < pieces.size(); ++i) {
        auto r = keyring_set(b, service, EntryRef::chunk(slot, i, name), pieces[i]);
        if (!r) return fail(std::move(r).error());
    }
    const auto count = static_cast<std::uint32_t>(pieces.size());
    auto h = keyring_set(b, service, EntryRef::plain(name), format_chunk_header({slot, count}));
    if (!h) return fail(std::move(h).error());

    auto d = delete_chunks(b, service, name, slot, count);
    if (!d) return fail(std::move(d).error());
    d = delete_chunks(b, service, name, slot == 0 ? 1 : 0, 0);
    if (!d) return fail(std::move(d).error());
    return StoreOutcome::stored;
}

CredResult<void> delete_secret_unlocked(CredentialBackend& b, std::string_view service, std::string_view name) {
    auto r = keyring_delete(b, service, EntryRef::plain(name));
    if (!r) return r;
    r = delete_chunks(b, service, name, 0, 0);
    if (!r) return r;
    return delete_chunks(b, service, name, 1, 0);
}

// --- the locked operations ---------------------------------------------------

void SecretLock::lock() {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lk, [&] { return serving_ == ticket; });
}

bool SecretLock::try_lock() {
    std::lock_guard lk(mu_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
}

void SecretLock::unlock() {
    {
        std::lock_guard lk(mu_);
        ++serving_;
    }
    turn_.notify_all();
}

std::uint64_t SecretLock::queued() {
    std::lock_guard lk(mu_);
    return next_ticket_ - serving_;
}

std::pair<std::string_view, std::string_view> lock_owner(std::string_view service, std::string_view name) {
    static constexpr std::string_view kChunksSuffix = "::chunks";
    while (service.ends_with(kChunksSuffix)) {
        // chunk_user's form: one slot digit, a colon, the index, a colon.
        if (name.size() < 4 || (name[0] != '0' && name[0] != '1') || name[1] != ':') break;
        auto colon = name.find(':', 2);
        if (colon == std::string_view::npos || colon == 2) break;
        auto index = name.substr(2, colon - 2);
        if (!std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
        service.remove_suffix(kChunksSuffix.size());
        name.remove_prefix(colon + 1);
    }
    return {service, name};
}

struct SecretGuard::Slot {
    SecretLock lock;
    std::size_t users = 0;  // holder and waiters; the slot goes with the last
    std::pair<std::string, std::string> key;
};

namespace {

std::mutex g_slots_mu;
std::map<std::pair<std::string, std::string>, std::unique_ptr<SecretGuard::Slot>> g_slots;

}  // namespace

SecretGuard::SecretGuard(std::string_view service, std::string_view name) {
    auto [s, n] = lock_owner(service, name);
    {
        std::lock_guard lk(g_slots_mu);
        auto key = std::pair<std::string, std::string>(s, n);
        auto& slot = g_slots[key];
        if (!slot) {
            slot = std::make_unique<Slot>();
            slot->key = std::move(key);
        }
        ++slot->users;
        slot_ = slot.get();
    }
    slot_->lock.lock();
}

SecretGuard::~SecretGuard() {
    slot_->lock.unlock();
    std::lock_guard lk(g_slots_mu);
    if (--slot_->users == 0) g_slots.erase(g_slots.find(slot_->key));
}

std::size_t secret_locks_in_use() {
    std::lock_guard lk(g_slots_mu);
    return g_slots.size();
}

std::shared_ptr<CredentialBackend> install_credential_backend(std::shared_ptr<CredentialBackend> backend) {
    std::lock_guard lk(g_backend_mu);
    return std::exchange(g_backend, std::move(backend));
}

std::shared_ptr<CredentialBackend> credential_backend() {
    std::lock_guard lk(g_backend_mu);
    if (!g_backend) g_backend = platform::make_secret_service_backend();
    return g_backend;
}

CredResult<std::string> secret_load(std::string_view service, std::string_view name) {
    auto backend = credential_backend();
    SecretGuard lk(service, name);
    KeyringTurn turn(false);
    auto r = load_chunked(*backend, service, name);
    if (!r) return fail(std::move(r).error());
    if (!r->has_value()) return fail(CredentialError::no_entry());
    return std::move(**r);
}

CredResult<void> secret_store(std::string_view service, std::string_view name, std::string_view value) {
    // The store keeps text; refuse bytes that are not, before touching it.
    if (!text::is_valid_utf8(value)) return fail(CredentialError::invalid_attribute("secret", "not valid UTF-8"));
    auto backend = credential_backend();
    SecretGuard lk(service, name);
    KeyringTurn turn(utf16_length(value) > kMaxPlainUnits || parse_chunk_header(value).has_value());
    auto r = store_chunked(*backend, service, name, value);
    if (!r) return fail(std::move(r).error());
    if (*r == StoreOutcome::too_many_chunks) return fail(CredentialError::too_long("secret", kMaxSecretUnits));
    return {};
}

CredResult<void> secret_delete(std::string_view service, std::string_view name) {
    auto backend = credential_backend();
    SecretGuard lk(service, name);
    KeyringTurn turn(false);
    return delete_secret_unlocked(*backend, service, name);
}

}  // namespace halvrin::secrets
