/*
 * Opens caches in a temporary directory with an in-memory credential store, and checks what
 * becomes of the key, the file and its rows when the key is absent, lost, refused or handed in by
 * the caller. On top of that come page reads, clearing an account, and the cached reads that ask
 * the server first and fall back to the stored copy. An open cache holds a lease in the shared
 * CacheLocks until it is closed, and a clear waits for it. That is why tests close a cache by
 * leaving an inner block before they open the account again.
 */
#include "mail/cache/store.hpp"

#include "mail/cache/messages.hpp"

#include "core/crypto/base64.hpp"
#include "core/log.hpp"
#include "secrets/services.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

namespace halvrin::mail::cache {
namespace {

using platform::CredentialError;
using platform::MemoryCredentialBackend;

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error();
}

// An empty string is still a key handed in and is refused for its length; a default MailSecrets
// sends the open to the credential store instead.
MailSecrets with_key(std::string key) {
    MailSecrets s;
    s.cache_key = std::move(key);
    return s;
}

// The locks are declared before deps, which points to them, so they are built first and destroyed
// after it. The keyring is not passed to the open; tests prepare and inspect it through
// keyring.store.
class CacheStore : public ::testing::Test {
protected:
    test::MemoryKeyring keyring;
    test::TempDir dir{"cache-store"};
    CacheLocks locks;
    CacheDeps deps{&locks, [this]() -> Result<std::string> { return dir.path().string(); }};

    Result<MailCache> open(const std::string& id, MailSecrets s = {}) {
        return test::run_task(open_mail_cache(deps, id, std::move(s)));
    }
    // Looks at the stored entry directly, under the name the open uses: the prefix "cache-key::"
    // and the account id.
    std::optional<std::string> stored_key(const std::string& id) {
        return keyring.store->peek(std::string(secrets::kMailService), "cache-key::" + id);
    }
    std::string path(const std::string& id) { return cache_file_path(dir.path().string(), id); }
    Status put_header(MailCache& c, std::uint32_t uid) {
        MessageHeader h;
        h.uid = uid;
        auto r = cache_put_headers(c, "INBOX", {h});
        if (!r) return fail(r.error());
        return {};
    }
    // One pending change. Tests only count these rows, so the payload can be a single byte.
    Status queue_row(MailCache& c) {
        return sql::exec(c.conn(), "INSERT INTO outbox (state, created_at, payload) VALUES ('pending', 1, x'00')");
    }
    std::int64_t count(MailCache& c, const char* sql) {
        auto st = sql::Stmt::prepare(c.conn(), sql);
        EXPECT_TRUE(*st->step());
        return st->int_at(0);
    }
};

TEST_F(CacheStore, KeyIsMintedOnceWhenTheEntryIsAbsentAndReusedAfter) {
    {
        auto c = open("acct");
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE(put_header(*c, 1));
    }
    const auto key = stored_key("acct");
    ASSERT_TRUE(key);
    // 32 bytes in base64 take 44 characters: ten groups of three bytes give 40, and the last two
    // bytes give three more and one "=".
    EXPECT_EQ(key->size(), 44u);
    auto c = open("acct");
    ASSERT_TRUE(c);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(stored_key("acct"), key);
}

TEST_F(CacheStore, StoreUnavailableFailsAndTouchesNothing) {
    {
        auto c = open("acct");
        ASSERT_TRUE(c);
        ASSERT_TRUE(put_header(*c, 1));
        ASSERT_TRUE(queue_row(*c));
    }
    const auto key = stored_key("acct");
    // A store that cannot be reached must not pass for one without the entry. The second case
    // mints a key and rebuilds the cache, which here would lose the message and the queued change.
    keyring.store->fail_every_call(CredentialError::no_storage_access("the keyring holding the entry is locked"));
    EXPECT_EQ(error_of(open("acct")),
              "Couldn't access platform secure storage: the keyring holding the entry is locked");
    keyring.store->clear_failures();
    EXPECT_EQ(stored_key("acct"), key) << "no key minted over a locked store";
    auto c = open("acct");
    ASSERT_TRUE(c);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(CacheStore, FailedKeyStoreFailsTheOpenAndCreatesNoFile) {
    // Only writing fails, so the open finds no entry, mints a key and is refused when it stores
    // it. The key has to be stored before the file is created, or a file would be left under a key
    // nobody kept.
    keyring.store->fail_when([](const MemoryCredentialBackend::Call& c) { return c.op == MemoryCredentialBackend::Op::set; },
                             CredentialError::platform_failure("refused"));
    EXPECT_EQ(error_of(open("acct")), "Platform secure storage failure: refused");
    EXPECT_FALSE(std::filesystem::exists(path("acct")));
}


TEST_F(CacheStore, PageKeyIsUsedWithoutTheStoreAndAMismatchNeverWipes) {
    const auto page_key = crypto::base64_encode(std::string(32, 'p'));
    {
        auto c = open("acct", with_key(page_key));
        ASSERT_TRUE(c);
        ASSERT_TRUE(put_header(*c, 1));
    }
    EXPECT_TRUE(keyring.store->calls().empty()) << "the credential store is neither read nor written";
    const auto other = crypto::base64_encode(std::string(32, 'q'));
    // This key has the right length but is not the file's. With a key from the caller the open
    // reports the mismatch, whereas a lost entry in the store leads to a rebuild.
    EXPECT_EQ(error_of(open("acct", with_key(other))), "cache key mismatch");
    EXPECT_EQ(error_of(open("acct", with_key(""))), "cache key must be 32 bytes");
    auto c = open("acct", with_key(page_key));
    ASSERT_TRUE(c);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM messages"), 1);
}

// A key entry that is gone (a logout with changes queued) or holds a text
// that is no key: the file cannot be read under any key the program can
// have, so a new key replaces it and the cache starts afresh, queued changes
// included; the log tells how many were dropped, never what they were. Each
// later open finds the new key and keeps what it holds.
TEST_F(CacheStore, LostOrUnreadableKeyIsReplacedAndTheCacheRebuilt) {
    const auto valid = crypto::base64_encode(std::string(32, 's'));
    // The cases below rely on this shape: cutting at 43 characters removes just the one padding
    // sign.
    ASSERT_EQ(valid.size(), 44u);
    ASSERT_EQ(valid.back(), '=');
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // none: the entry is gone
    };
    // Three of the entries are the valid text with one small change: the padding cut off, a line
    // break after character 20, or one at the end. A reader that skipped white space or did
    // without padding would accept them as keys, so they show that the entry is read strictly.
    const Case cases[] = {
        {"entry gone", std::nullopt},
        {"too short for a key", "bm90IGEga2V5"},
        {"without its padding", valid.substr(0, 43)},
        {"with a line break inside", valid.substr(0, 20) + "\n" + valid.substr(20)},
        {"with a line break after it", valid + "\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array gives each one its own account, and so its own file and
        // key entry. This needs c to be a reference into cases, not a copy.
        const std::string id = std::string("acct-") + std::to_string(&c - cases);
        {
            auto opened = open(id);
            ASSERT_TRUE(opened) << opened.error();
            ASSERT_TRUE(put_header(*opened, 1));
            ASSERT_TRUE(queue_row(*opened));
            // Two queued changes, to match the number in the log line checked below.
            ASSERT_TRUE(queue_row(*opened));
        }
        const auto old_key = stored_key(id);
        if (c.entry) {
            keyring.store->put(std::string(secrets::kMailService), "cache-key::" + id, *c.entry);
        } else {
            keyring.store->erase(std::string(secrets::kMailService), "cache-key::" + id);
        }
        // Lets warnings of the cache through, since the rebuild is reported as one; it is set
        // before the capture starts and put back before the text is read.
        log::configure("halvrin_desktop_lib::mail::cache=warn", "never");
        log::Capture capture;
        {
            auto opened = open(id);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(count(*opened, "SELECT COUNT(*) FROM messages"), 0);
            EXPECT_EQ(count(*opened, "SELECT COUNT(*) FROM outbox"), 0);
            // Written under the new key, so the last open of this case can show that the rebuild
            // happened once and not at each open.
            ASSERT_TRUE(put_header(*opened, 7));
        }
        log::configure("", "never");
        const auto text = capture.text();
        EXPECT_NE(text.find("cache rebuilt: 2 queued changes dropped"), std::string::npos)
            << text;
        const auto new_key = stored_key(id);
        ASSERT_TRUE(new_key);
        // The entry must now read as a key, or the next open would rebuild the cache again.
        EXPECT_TRUE(cache_cipher_from_base64(*new_key)) << *new_key;
        EXPECT_NE(new_key, old_key);
        auto again = open(id);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM messages"), 1) << "the new key opens what it wrote";
        EXPECT_EQ(stored_key(id), new_key);
    }
}

TEST_F(CacheStore, TwoOpensRacingOnAFirstOpenMintOneKey) {
    std::atomic<int> ok = 0;
    // The closure refers to ok and the fixture, and run_task does not return before the three
    // tasks have ended, so both outlive them.
    auto one = [&]() -> rt::Task<void> {
        auto c = co_await open_mail_cache(deps, "race", {});
        if (c) ++ok;
    };
    test::run_task([&]() -> rt::Task<void> {
        using namespace asio::experimental::awaitable_operators;
        // The operator && runs the three opens side by side and waits for all of them.
        co_await (one() && one() && one());
    }());
    EXPECT_EQ(ok.load(), 3);
    int sets = 0;
    // The comparison adds 1 for each write to the store. A second write would mean that two opens
    // both found no entry and both minted, and the later key would replace the one the file was
    // made with.
    for (const auto& call : keyring.store->calls()) sets += call.op == MemoryCredentialBackend::Op::set;
    EXPECT_EQ(sets, 1);
}

TEST_F(CacheStore, AppDataDirFailure) {
    // Opening and clearing both need the directory, and both put the same prefix before its error.
    deps.app_data_dir = [] { return Result<std::string>(fail("no home")); };
    EXPECT_EQ(error_of(open("acct")), "app data dir: no home");
    EXPECT_EQ(error_of(test::run_task(mail_cache_clear(deps, "acct"))), "app data dir: no home");
}

FolderState s_of(std::uint32_t uidvalidity) {
    FolderState s;
    s.uidvalidity = uidvalidity;
    return s;
}

TEST_F(CacheStore, PageOfANeverSyncedFolderAndBounds) {
    // The request is account, folder, page, size and secrets. Size 0 is raised to 1, and a folder
    // without a stored state gives null, not an error.
    auto p = test::run_task(mail_cache_page(deps, {"acct", "INBOX", 0, 0, {}}));
    ASSERT_TRUE(p);
    std::string out;
    serialize_cache_page(*p, out);
    EXPECT_EQ(out, R"({"items":[],"cached":0,"state":null})");
    EXPECT_EQ(bounded_page_size(0), 1u);
    EXPECT_EQ(bounded_page_size(500), 500u);
    EXPECT_EQ(bounded_page_size(501), 500u);
    {
        auto c = open("acct");
        std::vector<MessageHeader> hs(3);
        for (std::uint32_t i = 0; i < 3; ++i) hs[i].uid = i + 1;
        ASSERT_TRUE(cache_put_headers(*c, "INBOX", hs));
        FolderState s;
        s.uidvalidity = 9;
        ASSERT_TRUE(cache_put_folder_state(*c, "INBOX", s));
    }
    // Size 0 again means 1, and the order is newest first: of UIDs 3, 2 and 1, page 1 holds UID 2.
    p = test::run_task(mail_cache_page(deps, {"acct", "INBOX", 1, 0, {}}));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->items.size(), 1u);
    EXPECT_EQ(message_header_from_text(p->items[0])->uid, 2u);
    EXPECT_EQ(p->cached, 3u);
    EXPECT_EQ(p->state->uidvalidity, 9u);
    // The connection is closed on the blocking pool just after the answer,
    // and its lease goes with the close.
    for (int i = 0; i < 250 && locks.open_count("acct") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above gives the close up to 250 x 20 ms, five seconds.
    EXPECT_EQ(locks.open_count("acct"), 0) << "the page's cache is closed once it has answered";
    // Past the last row: no items, the count and the state all the same.
    p = test::run_task(mail_cache_page(deps, {"acct", "INBOX", 7, 2, {}}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->items.empty());
    EXPECT_EQ(p->cached, 3u);
    EXPECT_EQ(p->state->uidvalidity, 9u);
    // Rows without a state, and the other way round.
    {
        auto c = open("acct");
        MessageHeader h;
        h.uid = 5;
        ASSERT_TRUE(cache_put_headers(*c, "Other", {h}));
        ASSERT_TRUE(cache_put_folder_state(*c, "Empty", s_of(4)));
    }
    // The columns are folder, page, items expected, rows cached and uidvalidity, where 0 stands
    // for no state. Count and state are independent: "Other" has a row and no state, "Empty" a
    // state and no rows.
    for (const auto& [folder, page, items, cached, validity] :
         std::vector<std::tuple<std::string, std::uint32_t, std::size_t, std::uint32_t, std::uint32_t>>{
             {"Other", 0, 1, 1, 0}, {"Other", 1, 0, 1, 0}, {"Empty", 0, 0, 0, 4}}) {
        p = test::run_task(mail_cache_page(deps, {"acct", folder, page, 1, {}}));
        ASSERT_TRUE(p) << folder;
        EXPECT_EQ(p->items.size(), items) << folder << page;
        EXPECT_EQ(p->cached, cached) << folder << page;
        EXPECT_EQ(p->state ? p->state->uidvalidity : 0u, validity) << folder << page;
    }
}

// The page hands on each stored header's text once it reads as a header in
// the writer's layout; a text in another layout is written anew. Either way
// the page is what writing the headers themselves gives, byte for byte.
TEST_F(CacheStore, PageTextIsTheHeadersAsTheyAreWritten) {
    MessageHeader full;
    full.uid = 3;
    full.subject = "Re: \"Zahlen\" \\ Q1 \xE2\x80\x93 f\xC3\xBCr alle \xF0\x9F\x93\x88";
    full.from = "Anna <anna@example.org>";
    full.date = "2026-03-01T10:00:00+01:00";
    full.seen = full.flagged = full.draft = true;
    full.size = 70000;
    full.message_id = "<a@b>";
    full.references = {"<x@y>", "<z@w>"};
    full.to = {"t@example.org", "u@example.org"};
    full.keywords = {"$Label1"};
    // The nul is added as a single character because a string built from a literal ends at the
    // first nul. With the tab, the line break and the control characters around it, it covers text
    // that JSON must escape.
    full.snippet = std::string("tab\there, line\nbreak, nul") + '\0' + " end\x1F/\x7F";
    MessageHeader plain;
    plain.uid = 2;
    MessageHeader other;  // stored below in a layout of its own
    other.uid = 1;
    other.subject = "a/b";
    other.to = {"v@example.org"};
    {
        auto c = open("acct");
        ASSERT_TRUE(cache_put_headers(*c, "INBOX", {full, plain, other}));
        const auto id = c->cipher.folder_id("INBOX");
        // The same header with a blank and an escape the writer never uses.
        std::string text;
        serialize_message_header(other, text);
        // Both forms mean the same in JSON, so the header reads the same but its bytes differ from
        // the writer's; the page must give the writer's bytes back.
        text.replace(text.find("a/b"), 3, "a\\/b");
        text.insert(1, " ");
        // The context has to name the same table, folder id and UID as the row, or the blob would
        // not open there.
        auto sealed = seal_cache_blob(c->cipher, blob_context("messages", id, 1), text);
        ASSERT_TRUE(sealed);
        auto st = sql::Stmt::prepare(c->conn(), "UPDATE messages SET header = ?2 WHERE folder = ?1 AND uid = 1");
        ASSERT_TRUE(st->bind_text(1, id));
        ASSERT_TRUE(st->bind_blob(2, *sealed));
        ASSERT_EQ(*st->run(), 1);
    }
    auto p = test::run_task(mail_cache_page(deps, {"acct", "INBOX", 0, 10, {}}));
    ASSERT_TRUE(p) << p.error();
    std::string out;
    serialize_cache_page(*p, out);
    std::string expected = R"({"items":)";
    // The expected text is made from the headers themselves, not from the page. The list runs from
    // UID 3 down to 1 because that is the page's order.
    serialize_message_header_list({full, plain, other}, expected);
    expected += R"(,"cached":3,"state":null})";
    EXPECT_EQ(out, expected);

    // A stored text that is no header at all fails the page with the general
    // reader's words, as before.
    {
        auto c = open("acct");
        const auto id = c->cipher.folder_id("INBOX");
        // The text breaks off in the middle but is sealed correctly, so it decrypts and the
        // failure comes from reading the header.
        auto sealed = seal_cache_blob(c->cipher, blob_context("messages", id, 2), R"({"uid":2,"subject":)");
        auto st = sql::Stmt::prepare(c->conn(), "UPDATE messages SET header = ?2 WHERE folder = ?1 AND uid = 2");
        ASSERT_TRUE(st->bind_text(1, id));
        ASSERT_TRUE(st->bind_blob(2, *sealed));
        ASSERT_EQ(*st->run(), 1);
        MessageHeader h;
        // The expected error is taken from the reader itself, so the test does not depend on its
        // wording.
        const auto general = read_header_text(R"({"uid":2,"subject":)", h);
        ASSERT_FALSE(general);
        EXPECT_EQ(error_of(test::run_task(mail_cache_page(deps, {"acct", "INBOX", 0, 10, {}}))), general.error());
    }
}

TEST_F(CacheStore, ClearWaitsForOpenCachesAndRemovesFilesAndKey) {
    auto c = open("acct");
    ASSERT_TRUE(c);
    ASSERT_TRUE(put_header(*c, 1));
    std::atomic<bool> cleared = false;
    // The lambda takes parameters and captures nothing: the closure is gone at the end of this
    // statement while the coroutine runs on, but its parameters are kept in its own frame.
    rt::Runtime::global().spawn([](const CacheDeps& d, std::atomic<bool>& done) -> rt::Task<void> {
        (void)co_await mail_cache_clear(d, "acct");
        done = true;
    }(deps, cleared));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(cleared) << "the clear waits while this cache is open";
    EXPECT_TRUE(std::filesystem::exists(path("acct")));
    { auto drop = std::move(*c); }
    // Moving the cache into drop and leaving the block closed it, although c still exists. The
    // clear now has up to 100 x 20 ms, two seconds, to finish.
    for (int i = 0; i < 100 && !cleared; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(cleared);
    // With write-ahead logging SQLite keeps the files ending in -wal and -shm beside the database,
    // so they have to go with it.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path("acct") + suffix));
    EXPECT_FALSE(stored_key("acct"));
    EXPECT_TRUE(test::run_task(mail_cache_clear(deps, "acct"))) << "a second clear is fine";
}

TEST(CachedRead, AuthErrors) {
    EXPECT_TRUE(is_auth_error("NO [AUTHENTICATIONFAILED] bad"));
    // The check goes by the text alone, so "auth" in a host name is enough for a refused
    // connection to count as a login error; the same failure at imap.example does not.
    EXPECT_TRUE(is_auth_error("tcp connect auth.example:993: refused"));
    EXPECT_TRUE(is_auth_error("no stored OAuth token; please log in"));
    EXPECT_FALSE(is_auth_error("tcp connect imap.example:993: Connection refused"));
}

class CachedReads : public CacheStore {};

TEST_F(CachedReads, ServerValueIsCachedAndServedWhenTheServerIsGone) {
    Folder f;
    f.name = "INBOX";
    // The first read succeeds and leaves the list in the cache, which the failing fetches below
    // depend on.
    auto fresh = test::run_task(mail_list_folders_cached(deps, "acct", {}, [f]() -> rt::Task<Result<std::vector<Folder>>> {
        co_return std::vector<Folder>{f};
    }));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->from_cache);
    // Builds a fetch that fails with the given text, since that text decides whether the cached
    // copy may stand in.
    auto offline = [](std::string e) {
        return [e]() -> rt::Task<Result<std::vector<Folder>>> { co_return fail(e); };
    };
    auto cached = test::run_task(mail_list_folders_cached(deps, "acct", {}, offline("tcp connect x:993: refused")));
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->from_cache);
    EXPECT_EQ(cached->folders, std::vector<Folder>{f});
    std::string out;
    serialize_cached_folder_list(*cached, out);
    EXPECT_TRUE(out.ends_with(R"(,"fromCache":true})")) << out;
    // A list is cached for this account, yet a login error is passed on, so that it is not hidden
    // behind old data.
    EXPECT_EQ(error_of(test::run_task(mail_list_folders_cached(deps, "acct", {}, offline("please log in")))),
              "please log in");
    // Nothing is cached for this account, so the caller gets the server's error and not one about
    // the cache.
    EXPECT_EQ(error_of(test::run_task(mail_list_folders_cached(deps, "other", {}, offline("tcp connect y")))),
              "tcp connect y");
}

TEST_F(CachedReads, MessageByFolderAndUid) {
    MessageBody b;
    b.uid = 7;
    b.text = "hi";
    auto got = test::run_task(mail_fetch_message_cached(deps, "acct", "INBOX", 7, {}, [b]() -> rt::Task<Result<MessageBody>> {
        co_return b;
    }));
    ASSERT_TRUE(got);
    auto down = []() -> rt::Task<Result<MessageBody>> { co_return fail("imap read: eof"); };
    auto cached = test::run_task(mail_fetch_message_cached(deps, "acct", "INBOX", 7, {}, down));
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->from_cache);
    EXPECT_EQ(cached->body, b);
    // Only UID 7 was stored. For UID 8 there is nothing to fall back on, and the read error
    // stands.
    EXPECT_EQ(error_of(test::run_task(mail_fetch_message_cached(deps, "acct", "INBOX", 8, {}, down))), "imap read: eof");
}

}  // namespace
}  // namespace halvrin::mail::cache
