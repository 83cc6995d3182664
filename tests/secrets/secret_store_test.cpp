// The chunked secret store over the in-memory credential backend: header
// recognition, splitting, the slot state machine and what a failure at each
// step leaves behind.
#include "platform/memory_credential_store.hpp"
#include "secrets/secret_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace halvrin::secrets {
namespace {

using platform::MemoryCredentialBackend;
using Op = MemoryCredentialBackend::Op;

constexpr std::string_view kSvc = "svc";
const std::string kChunks = "svc::chunks";
const std::string kHeader(kChunkHeaderPrefix);

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kAstral = "\xF0\x9F\x94\x91";  // U+1F511, two UTF-16 units

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = install_credential_backend(mem_); }
    void TearDown() override { install_credential_backend(previous_); }

    std::optional<std::string> plain(const std::string& name) const { return mem_->peek(std::string(kSvc), name); }
    std::optional<std::string> chunk(int slot, int index, const std::string& name) const {
        return mem_->peek(kChunks, chunk_user(static_cast<std::uint8_t>(slot), static_cast<std::uint32_t>(index), name));
    }
    std::size_t chunk_count(int slot, const std::string& name) const {
        std::size_t n = 0;
        for (auto& [key, value] : mem_->items())
            if (key.first == kChunks && key.second.starts_with(std::to_string(slot) + ":") &&
                key.second.ends_with(":" + name))
                ++n;
        return n;
    }

    std::shared_ptr<MemoryCredentialBackend> mem_ = std::make_shared<MemoryCredentialBackend>();
    std::shared_ptr<CredentialBackend> previous_;
};

TEST(ChunkHeaderTest, RecognisesOnlyWellFormedHeaders) {
    struct Case {
        std::string suffix;
        std::optional<ChunkHeader> want;
    };
    const Case cases[] = {
        {"0:1", ChunkHeader{0, 1}},     {"1:12", ChunkHeader{1, 12}},   {"1:256", ChunkHeader{1, 256}},
        {"1:+7", ChunkHeader{1, 7}},    {"0:007", ChunkHeader{0, 7}},   {"0:0", std::nullopt},
        {"2:5", std::nullopt},          {"0:257", std::nullopt},        {"0: 5", std::nullopt},
        {"00:5", std::nullopt},         {"0:-3", std::nullopt},         {"0:", std::nullopt},
        {"0:+", std::nullopt},          {"0:++5", std::nullopt},        {"0:5:1", std::nullopt},
        {"0:5 ", std::nullopt},         {"", std::nullopt},             {"0", std::nullopt},
        {"0:99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_chunk_header(kHeader + c.suffix), c.want) << c.suffix;
    EXPECT_EQ(parse_chunk_header("HALVRIN-keyring-chunked/v1:0:5"), std::nullopt);
    EXPECT_EQ(format_chunk_header({1, 12}), "halvrin-keyring-chunked/v1:1:12");
    EXPECT_EQ(chunk_service("halvrin-dorv-mail"), "halvrin-dorv-mail::chunks");
    EXPECT_EQ(chunk_user(0, 3, "cert::acct7"), "0:3:cert::acct7");
}

TEST(SplitChunksTest, CountsUtf16UnitsAndNeverSplitsACharacter) {
    struct Case {
        std::string value;
        std::vector<std::size_t> units;  // UTF-16 units of each piece
    };
    const Case cases[] = {
        {"", {}},
        {std::string(1000, 'a'), {1000}},
        {std::string(1001, 'a'), {1000, 1}},
        {std::string(999, 'a') + kAstral, {999, 2}},
        {std::string(998, 'a') + kAstral, {1000}},
        {repeat("\xC3\xA9", 1001), {1000, 1}},  // two-byte characters count one unit each
        {std::string(256000, 'x'), std::vector<std::size_t>(256, 1000)},
    };
    for (const auto& c : cases) {
        auto pieces = split_chunks(c.value);
        std::vector<std::size_t> units;
        std::string joined;
        for (auto p : pieces) {
            units.push_back(utf16_length(p));
            joined += p;
        }
        EXPECT_EQ(units, c.units) << c.value.size();
        EXPECT_EQ(joined, c.value);
    }
}

TEST_F(SecretStoreTest, RoundTripsValuesOfEveryShape) {
    struct Case {
        std::string label;
        std::string value;
        std::size_t chunks;  // 0: stored plain
    };
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"1000 units", std::string(1000, 'a'), 0},
        {"1001 units", std::string(1001, 'b'), 2},
        {"astral char at the boundary", std::string(999, 'c') + kAstral, 2},
        {"256000 units", std::string(256000, 'd'), 256},
        {"header-like value", kHeader + "0:5", 1},
        {"not quite a header", kHeader + "0:257", 0},
        {"holds U+0000", std::string("a\0b", 3), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(secret_store(kSvc, "e", c.value));
        auto back = secret_load(kSvc, "e");
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, c.value);
        EXPECT_EQ(chunk_count(0, "e") + chunk_count(1, "e"), c.chunks);
        if (c.chunks == 0) {
            EXPECT_EQ(plain("e"), c.value);
        }
    }
}

TEST_F(SecretStoreTest, TooLongValueIsRefusedBeforeTheStoreIsTouched) {
    ASSERT_TRUE(secret_store(kSvc, "e", "old"));
    mem_->clear_calls();
    auto r = secret_store(kSvc, "e", std::string(256001, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::too_long);
    EXPECT_EQ(r.error().text, "Attribute 'secret' is longer than platform limit of 256000 chars");
    EXPECT_TRUE(mem_->calls().empty());
    EXPECT_EQ(*secret_load(kSvc, "e"), "old");
}

TEST_F(SecretStoreTest, SlotsAlternateAndLeftoversAreRemoved) {
    const std::string v1 = std::string(2500, '1');  // 3 pieces
    ASSERT_TRUE(secret_store(kSvc, "e", v1));
    EXPECT_EQ(plain("e"), kHeader + "0:3");
    ASSERT_TRUE(secret_store(kSvc, "e", std::string(1500, '2')));
    EXPECT_EQ(plain("e"), kHeader + "1:2");
    EXPECT_EQ(chunk_count(0, "e"), 0u);
    ASSERT_TRUE(secret_store(kSvc, "e", std::string(1001, '3')));
    EXPECT_EQ(plain("e"), kHeader + "0:2");
    EXPECT_EQ(chunk_count(1, "e"), 0u);
    ASSERT_TRUE(secret_store(kSvc, "e", "short"));
    EXPECT_EQ(plain("e"), "short");
    EXPECT_EQ(chunk_count(0, "e") + chunk_count(1, "e"), 0u);
}

// Slot 1 still holds 5 chunks of a store that failed before its header; the
// header names slot 0. The next long store writes slot 1 and cleans both.
TEST_F(SecretStoreTest, StoreOverLeftoversWritesSwitchesThenCleansInOrder) {
    mem_->put(std::string(kSvc), "e", kHeader + "0:2");
    for (int i = 0; i < 2; ++i) mem_->put(kChunks, chunk_user(0, i, "e"), "old");
    for (int i = 0; i < 5; ++i) mem_->put(kChunks, chunk_user(1, i, "e"), "stale");
    mem_->clear_calls();

    ASSERT_TRUE(secret_store(kSvc, "e", std::string(2100, 'n')));  // 3 pieces

    auto c = [](Op op, std::string_view svc, std::string user) { return MemoryCredentialBackend::Call{op, std::string(svc), user}; };
    const std::vector<MemoryCredentialBackend::Call> want = {
        c(Op::get, kSvc, "e"),
        c(Op::set, kChunks, "1:0:e"), c(Op::set, kChunks, "1:1:e"), c(Op::set, kChunks, "1:2:e"),
        c(Op::set, kSvc, "e"),
        c(Op::get, kChunks, "1:3:e"), c(Op::get, kChunks, "1:4:e"), c(Op::get, kChunks, "1:5:e"),
        c(Op::remove, kChunks, "1:4:e"), c(Op::remove, kChunks, "1:3:e"),
        c(Op::get, kChunks, "0:0:e"), c(Op::get, kChunks, "0:1:e"), c(Op::get, kChunks, "0:2:e"),
        c(Op::remove, kChunks, "0:1:e"), c(Op::remove, kChunks, "0:0:e"),
    };
    EXPECT_EQ(mem_->calls(), want);
    EXPECT_EQ(plain("e"), kHeader + "1:3");
    EXPECT_EQ(chunk_count(1, "e"), 3u);
    EXPECT_EQ(chunk_count(0, "e"), 0u);
    EXPECT_EQ(*secret_load(kSvc, "e"), std::string(2100, 'n'));
}

// A store that fails at any call: up to and including the header write the
// old value is what loads; once the header is written the new value is.
TEST_F(SecretStoreTest, FailureAtAnyStepLeavesOldOrNewValueReadable) {
    const std::string old_value = std::string(1500, 'o');  // 2 pieces, slot 0
    const std::string new_value = std::string(2500, 'n');  // 3 pieces, slot 1
    const auto err = CredentialError::platform_failure("disk full");

    // Count the calls of an undisturbed store first.
    ASSERT_TRUE(secret_store(kSvc, "e", old_value));
    mem_->clear_calls();
    ASSERT_TRUE(secret_store(kSvc, "e", new_value));
    const auto all_calls = mem_->calls();
    std::size_t header_call = 0;
    for (std::size_t i = 0; i < all_calls.size(); ++i)
        if (all_calls[i].op == Op::set && all_calls[i].user == "e") header_call = i + 1;
    ASSERT_EQ(header_call, 5u);  // one read, three chunk writes, then the header

    for (std::size_t nth = 1; nth <= all_calls.size(); ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_TRUE(secret_delete(kSvc, "e"));
        ASSERT_TRUE(secret_store(kSvc, "e", old_value));
        mem_->fail_call(nth, err);
        auto r = secret_store(kSvc, "e", new_value);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), err);
        auto back = secret_load(kSvc, "e");
        ASSERT_TRUE(back) << back.error().text;
        const char* seen = *back == old_value ? "old" : *back == new_value ? "new" : "corrupt";
        EXPECT_STREQ(seen, nth <= header_call ? "old" : "new");
        // The next store cleans up whatever the failed one left.
        ASSERT_TRUE(secret_store(kSvc, "e", "x"));
        EXPECT_EQ(mem_->items().size(), 1u);
    }
}

TEST_F(SecretStoreTest, MissingChunkLoadsAsNoEntryAndDeleteStopsAtTheGap) {
    ASSERT_TRUE(secret_store(kSvc, "e", std::string(4500, 'z')));  // 5 pieces
    mem_->erase(kChunks, chunk_user(0, 2, "e"));
    auto r = secret_load(kSvc, "e");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_no_entry());
    EXPECT_EQ(r.error().text, "No matching entry found in secure storage");

    ASSERT_TRUE(secret_delete(kSvc, "e"));
    EXPECT_FALSE(plain("e"));
    EXPECT_FALSE(chunk(0, 0, "e"));
    EXPECT_FALSE(chunk(0, 1, "e"));
    EXPECT_TRUE(chunk(0, 3, "e"));
    EXPECT_TRUE(chunk(0, 4, "e"));
}

TEST_F(SecretStoreTest, MissingSecretAndUnavailableStoreAreDifferentErrors) {
    auto absent = secret_load(kSvc, "never");
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().is_no_entry());
    EXPECT_TRUE(secret_delete(kSvc, "never"));

    mem_->fail_every_call(CredentialError::no_storage_access("no bus"));
    auto down = secret_load(kSvc, "never");
    ASSERT_FALSE(down);
    EXPECT_FALSE(down.error().is_no_entry());
    EXPECT_EQ(down.error().text, "Couldn't access platform secure storage: no bus");
    EXPECT_FALSE(secret_delete(kSvc, "never"));
    EXPECT_FALSE(secret_store(kSvc, "never", "v"));
}

TEST_F(SecretStoreTest, DeleteThatCannotRemoveTheHeaderKeepsTheChunks) {
    ASSERT_TRUE(secret_store(kSvc, "e", std::string(1500, 'k')));
    mem_->fail_when([](const MemoryCredentialBackend::Call& c) { return c.op == Op::remove && c.user == "e"; },
                    CredentialError::platform_failure("denied"));
    auto r = secret_delete(kSvc, "e");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Platform secure storage failure: denied");
    mem_->clear_failures();
    EXPECT_EQ(*secret_load(kSvc, "e"), std::string(1500, 'k'));
}

TEST_F(SecretStoreTest, RefusedEntryNameIsTheStoresError) {
    mem_->set_user_limit(8);
    auto r = secret_store(kSvc, "e", std::string(1200, 'q'));  // chunk user "0:0:e" fits, header read fits
    ASSERT_TRUE(r);
    auto bad = secret_store(kSvc, "much-too-long-name", "v");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "Attribute 'user' is longer than platform limit of 8 chars");
}

TEST_F(SecretStoreTest, InvalidUtf8IsRefusedBeforeTheStoreIsTouched) {
    mem_->clear_calls();
    auto r = secret_store(kSvc, "e", "\xC3\x28");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::invalid_attribute);
    EXPECT_TRUE(mem_->calls().empty());
}

// Loads running beside a store that alternates two long values only ever see
// one of the two whole values.
TEST_F(SecretStoreTest, LoadNeverSeesAHalfWrittenValue) {
    const std::string a(3000, 'a'), b(5000, 'b');
    ASSERT_TRUE(secret_store(kSvc, "e", a));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(secret_store(kSvc, "e", i % 2 ? a : b));
        done = true;
    });
    while (!done) {
        auto v = secret_load(kSvc, "e");
        ASSERT_TRUE(v);
        ASSERT_TRUE(*v == a || *v == b) << v->size();
    }
    writer.join();
}

// A credential store whose write of one entry stops at a gate until it
// opens: a store of a long value caught in the middle.
class GatedBackend final : public CredentialBackend {
public:
    GatedBackend(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    CredResult<platform::CredentialEntry> entry(std::string_view service, std::string_view user) override {
        return mem.entry(service, user);
    }
    CredResult<std::string> get_password(const platform::CredentialEntry& e) override { return mem.get_password(e); }
    CredResult<void> set_password(const platform::CredentialEntry& e, std::string_view value) override {
        if (e.service == service_ && e.user == user_) {
            std::unique_lock lk(mu_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lk, [&] { return open_; });
        }
        return mem.set_password(e, value);
    }
    CredResult<void> delete_credential(const platform::CredentialEntry& e) override {
        return mem.delete_credential(e);
    }

    void wait_until_held() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

    MemoryCredentialBackend mem;

private:
    std::string service_, user_;
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// While a worker's store of a long value is stuck half-way through its
// chunks, a load, store or delete of another secret answers at once; one of
// the same secret (also under its chunk entry's name) waits for the store
// and then sees the whole new value.
TEST(SecretLocking, OnlyTheSameSecretWaitsForAStore) {
    auto gated = std::make_shared<GatedBackend>("chat::chunks", "0:0:vault");
    auto previous = install_credential_backend(gated);
    const std::string old_value = "old", big(5000, 'b');
    gated->mem.put("chat", "vault", old_value);
    gated->mem.put("login", "alice", "record");

    std::thread worker([&] { ASSERT_TRUE(secret_store("chat", "vault", big)); });
    gated->wait_until_held();

    // Different secrets: the same service, another service, look-alike names.
    const std::pair<std::string, std::string> others[] = {
        {"login", "alice"}, {"chat", "other"}, {"chat::chunks", "0:0:other"}, {"chat::chunks", "vault"}};
    std::vector<std::future<CredResult<std::string>>> answers;
    for (const auto& [service, name] : others) {
        answers.push_back(std::async(std::launch::async, [service = service, name = name] {
            auto loaded = secret_load(service, name);
            (void)secret_store(service, name + "-2", "x");
            (void)secret_delete(service, name + "-2");
            return loaded;
        }));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].wait_for(std::chrono::seconds(5)), std::future_status::ready) << others[i].first
                                                                                             << " " << others[i].second;
    }
    if (answers[0].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        auto login = answers[0].get();
        EXPECT_TRUE(login && *login == "record");
    }

    // The same secret, by its own name and by the name of one of its chunks.
    auto same = std::async(std::launch::async, [] { return secret_load("chat", "vault"); });
    auto chunk = std::async(std::launch::async, [] { return secret_load("chat::chunks", "1:0:vault"); });
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(chunk.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    gated->open();
    worker.join();
    answers.clear();
    auto loaded = same.get();
    EXPECT_TRUE(loaded && *loaded == big);
    (void)chunk.get();
    install_credential_backend(previous);
    EXPECT_EQ(secret_locks_in_use(), 0u);
}

// A keyring that answers one call at a time, as the Secret Service daemon
// does, with writes much slower than reads.
class SerialBackend final : public CredentialBackend {
public:
    CredResult<platform::CredentialEntry> entry(std::string_view service, std::string_view user) override {
        return mem.entry(service, user);
    }
    CredResult<std::string> get_password(const platform::CredentialEntry& e) override {
        std::lock_guard lk(busy_);
        return mem.get_password(e);
    }
    CredResult<void> set_password(const platform::CredentialEntry& e, std::string_view value) override {
        std::lock_guard lk(busy_);
        std::this_thread::sleep_for(kWrite);
        ++writes;
        return mem.set_password(e, value);
    }
    CredResult<void> delete_credential(const platform::CredentialEntry& e) override {
        std::lock_guard lk(busy_);
        return mem.delete_credential(e);
    }

    static constexpr auto kWrite = std::chrono::milliseconds(60);
    MemoryCredentialBackend mem;
    std::atomic<int> writes{0};

private:
    std::mutex busy_;
};

// A store of a long value lets the calls of another secret's operation go
// between its own: a load of a chunked secret (a header and four chunks,
// five calls) waits for at most one of the store's writes, not one per call.
TEST(SecretLocking, ALongStoreLetsOtherSecretsGoBetweenItsCalls) {
    auto serial = std::make_shared<SerialBackend>();
    auto previous = install_credential_backend(serial);
    const std::string other(3500, 'o');
    ASSERT_TRUE(secret_store("login", "alice", other));
    const std::string big(20000, 'b');  // 20 chunks
    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_TRUE(secret_store("chat", "vault", big));
        done = true;
    });
    std::vector<double> waits;
    const int before = serial->writes;
    while (serial->writes < before + 2) std::this_thread::yield();
    for (int i = 0; i < 5 && !done; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto loaded = secret_load("login", "alice");
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(loaded && *loaded == other);
        std::this_thread::sleep_for(SerialBackend::kWrite / 2);
    }
    worker.join();
    install_credential_backend(previous);
    ASSERT_FALSE(waits.empty());
    // One write of the store and the load's own calls, with room for a
    // loaded machine; five writes would be 300 ms.
    for (double w : waits) EXPECT_LT(w, 1.5 * SerialBackend::kWrite.count() + 40) << w;
}

// While another secret's operations keep coming, a long store leaves the
// keyring idle between its calls: most of them find it free instead of in
// the middle of one of the store's writes (which they would, every time, if
// the store went on the moment each of them ended). With nobody else using
// the keyring the store runs without pauses.
TEST(SecretLocking, ALongStoreLeavesTheKeyringFreeWhileOthersUseIt) {
    using namespace std::chrono_literals;
    auto serial = std::make_shared<SerialBackend>();
    auto previous = install_credential_backend(serial);
    serial->mem.put("login", "alice", "record");
    const std::string big(8000, 'b');  // 8 chunks and the header: 9 writes

    // A second after the last other operation: no pauses.
    std::this_thread::sleep_for(1100ms);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(secret_store("chat", "alone", big));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9 * SerialBackend::kWrite + 200ms);

    const std::string bigger(40000, 'b');  // 40 chunks: longer than the loads below take
    std::thread worker([&] { EXPECT_TRUE(secret_store("chat", "vault", bigger)); });
    const int before = serial->writes;
    while (serial->writes == before) std::this_thread::yield();
    std::vector<double> waits;
    for (int i = 0; i < 11; ++i) {
        start = std::chrono::steady_clock::now();
        auto loaded = secret_load("login", "alice");
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(loaded && *loaded == "record");
        std::this_thread::sleep_for(10ms);
    }
    worker.join();
    install_credential_backend(previous);
    std::sort(waits.begin(), waits.end());
    // Coming back 10 ms after its last load, a caller would otherwise meet a
    // write with 50 ms still to go.
    EXPECT_LT(waits[waits.size() / 2], SerialBackend::kWrite.count() / 4.0);
}

TEST(SecretLocking, ChunkEntryNamesLeadToTheSecretTheyBelongTo) {
    using P = std::pair<std::string_view, std::string_view>;
    const std::pair<P, P> cases[] = {
        {{"svc", "e"}, {"svc", "e"}},
        {{"svc::chunks", "0:3:e"}, {"svc", "e"}},
        {{"svc::chunks", "1:255:cert::a:b"}, {"svc", "cert::a:b"}},
        {{"svc::chunks::chunks", "0:1:1:0:e"}, {"svc", "e"}},
        {{"svc::chunks", "2:0:e"}, {"svc::chunks", "2:0:e"}},
        {{"svc::chunks", "0::e"}, {"svc::chunks", "0::e"}},
        {{"svc::chunks", "0:x:e"}, {"svc::chunks", "0:x:e"}},
        {{"svc::chunks", "0:1"}, {"svc::chunks", "0:1"}},
        {{"svc", "0:0:e"}, {"svc", "0:0:e"}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lock_owner(in.first, in.second), out) << in.first << " " << in.second;
    // Every chunk entry the store writes leads back to its secret.
    for (std::uint8_t slot : {std::uint8_t{0}, std::uint8_t{1}}) {
        for (std::uint32_t i : {0u, 9u, 10u, 255u}) {
            EXPECT_EQ(lock_owner(chunk_service("svc"), chunk_user(slot, i, "n:1")), P("svc", "n:1"));
        }
    }
}

// A thread waiting for the lock gets it before a thread that asks later,
// even one that just released it and asks again at once.
TEST(SecretLockTest, WaitersAreServedInArrivalOrder) {
    SecretLock lock;
    std::vector<std::string> order;
    lock.lock();  // held by "first"
    std::thread second([&] {
        lock.lock();
        order.push_back("second");
        lock.unlock();
    });
    while (lock.queued() < 2) std::this_thread::yield();
    lock.unlock();
    lock.lock();  // "first" asks again right away
    order.push_back("first again");
    lock.unlock();
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first again"}));
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace halvrin::secrets
