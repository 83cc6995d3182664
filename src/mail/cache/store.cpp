/*
 * Serves the offline mail cache: it opens an account's database, reads header pages, deletes the
 * files, and puts the cache behind two server reads. Opening runs under the account lock in a
 * fixed order: key, path, shared file lease, database. The lease then stays with the MailCache
 * after the lock is gone, and mail_cache_clear waits for it when it asks for the files alone. The
 * coroutines take CacheDeps by reference, so it must outlive their tasks. Blocking lambdas capture
 * by reference too, which holds because the coroutine awaits them with its frame alive.
 */
#include "mail/cache/store.hpp"

#include "core/crypto/secret_bytes.hpp"
#include "core/log.hpp"
#include "platform/private_files.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/services.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvrin::mail::cache {

namespace {

constexpr std::string_view kSyncTarget = "halvrin_desktop_lib::mail::sync";

}  // namespace

std::string cache_key_entry(std::string_view account_id) { return fmt::format("cache-key::{}", account_id); }

Result<ChosenKey> choose_cache_key(std::string_view account_id, const MailSecrets& secrets) {
    // A key given by the page settles the matter: if it does not decode, that is an error, with no
    // look at the credential store and no new key.
    if (secrets.cache_key) {
        auto c = cache_cipher_from_base64(*secrets.cache_key);
        if (!c) return fail(std::move(c).error());
        return ChosenKey{std::move(*c), KeyOrigin::page};
    }
    const auto entry = cache_key_entry(account_id);
    auto stored = secrets::secret_load(secrets::kMailService, entry);
    if (stored) {
        // A text that is there but is no key opens nothing, now or later:
        // it is replaced like a missing one (why it was refused is dropped).
        auto c = cache_cipher_from_base64(*stored);
        // Wiped before c is tested, so this buffer is cleared whether or not the text decoded.
        crypto::cleanse(stored->data(), stored->size());
        if (c) return ChosenKey{std::move(*c), KeyOrigin::stored};
    } else if (!stored.error().is_no_entry()) {
        // The store could not answer (locked, no service): the entry may
        // well hold the key, so nothing is replaced and nothing opened.
        return fail(stored.error().text);
    }
    auto fresh = new_cache_key();
    if (!fresh) return fail(std::move(fresh).error());
    // Stored before the cipher is handed out: otherwise a failed store could leave a cache written
    // under a key that the next opening cannot find.
    auto put = secrets::secret_store(secrets::kMailService, entry, fresh->base64);
    crypto::cleanse(fresh->base64.data(), fresh->base64.size());
    if (!put) return fail(put.error().text);
    return ChosenKey{std::move(fresh->cipher), KeyOrigin::minted};
}

Result<std::string> cache_data_path(const CacheDeps& deps, std::string_view account_id) {
    // An unset app_data_dir is treated like a failing one and ends as "app data dir: no data
    // folder".
    auto dir = deps.app_data_dir ? deps.app_data_dir() : Result<std::string>(fail("no data folder"));
    if (!dir) return fail(fmt::format("app data dir: {}", dir.error()));
    return cache_file_path(*dir, account_id);
}

rt::Task<Result<MailCache>> open_mail_cache(const CacheDeps& deps, const AccountHold& held, std::string account_id,
                                            MailSecrets secrets) {
    (void)held;  // the caller's proof that it holds the account lock
    // The account lock must cover this step. Two openings at once could both find no entry and
    // each mint a key, the later one replacing the earlier in the credential store while the
    // earlier is already in use on the file.
    auto key = co_await rt::spawn_blocking([&] { return choose_cache_key(account_id, secrets); });
    if (!key) co_return fail(std::move(key).error());
    auto path = cache_data_path(deps, account_id);
    if (!path) co_return fail(std::move(path).error());
    // Taken before the file is touched, so mail_cache_clear cannot remove it during the open; if
    // the open fails, the lease goes on return.
    auto lease = co_await deps.locks->share_files(account_id);
    auto cache = co_await rt::spawn_blocking(
        [&] { return open_cache_database(*path, std::move(key->cipher), key->origin); });
    if (!cache) co_return fail(std::move(cache).error());
    cache->lease = std::move(lease);
    cache->close_on_pool = true;
    co_return std::move(*cache);
}

rt::Task<Result<MailCache>> open_mail_cache(const CacheDeps& deps, std::string account_id, MailSecrets secrets) {
    // The lock is held in this frame until the inner open is done. The returned cache is then used
    // without it, covered by its lease alone.
    auto held = co_await deps.locks->lock_account(account_id);
    co_return co_await open_mail_cache(deps, held, std::move(account_id), std::move(secrets));
}

// ---- mail_cache_page ----------------------------------------------------------

std::uint32_t bounded_page_size(std::uint32_t page_size) { return std::clamp<std::uint32_t>(page_size, 1, 500); }

// Items are pasted in without escaping or checking, so each must already be a complete JSON value.
// A comma goes before each but the first: items a and b give [a,b].
void serialize_cache_page(const CachePage& p, std::string& out) {
    json::ObjectWriter o(out);
    auto& items = o.open().key("items");
    items.push_back('[');
    for (std::size_t i = 0; i < p.items.size(); ++i) {
        if (i > 0) items.push_back(',');
        items += p.items[i];
    }
    items.push_back(']');
    o.field("cached", p.cached);
    auto& s = o.key("state");
    if (p.state) {
        serialize_folder_state(*p.state, s);
    } else {
        json::write_null(s);
    }
    o.close();
}

rt::Task<Result<CachePage>> mail_cache_page(const CacheDeps& deps, CachePageRequest req) {
    auto cache = co_await open_mail_cache(deps, req.account_id, std::move(req.secrets));
    if (!cache) co_return fail(std::move(cache).error());
    co_return co_await rt::spawn_blocking(
        [&] { return read_cache_page(*cache, req.folder, req.page, bounded_page_size(req.page_size)); });
}

// Walks the page's rows and fetches count and state from inside the first row's callback, while
// the page statement is still active. The counted flag records that this was done; an empty page
// leaves it false, and the last step then fetches the two on their own.
Result<CachePage> read_cache_page(MailCache& cache, std::string_view folder, std::uint32_t page,
                                  std::uint32_t page_size) {
    const auto id = cache.cipher.folder_id(folder);
    const BlobOpener opener(cache.cipher);
    CachePage out;
    bool counted = false;
    // The folder's count and state. Read while the page's statement is
    // still stepping, they come from the same read snapshot as its rows
    // (SQLite keeps one read transaction while any statement is active);
    // as columns of that statement they would be copied into every row.
    auto count_and_state = [&]() -> Status {
        counted = true;
        auto st = sql::Stmt::prepare(cache.conn(), "SELECT (SELECT messages FROM folder_counts WHERE folder = ?1), "
                                                   "(SELECT state FROM folders WHERE folder = ?1)");
        if (!st) return fail(std::move(st).error());
        // One bind serves both subqueries, as both name ?1. A SELECT without FROM gives one row
        // even for an unknown folder, with NULL in both columns.
        if (auto b = st->bind_text(1, id); !b) return b;
        auto row = st->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return {};
        out.cached = static_cast<std::uint32_t>(st->int_at(0));  // NULL reads as 0: nothing cached
        if (st->null_at(1)) return {};
        // The view points into the current row, so the state is opened while st is still alive and
        // unstepped.
        auto state = open_folder_state(opener, id, st->blob_view(1));
        if (!state) return fail(std::move(state).error());
        out.state = *state;
        return {};
    };
    {
        auto st = prepare_header_page(cache.conn(), id, page, page_size);
        if (!st) return fail(std::move(st).error());
        // Room for the whole page is taken up front, so page_size should arrive bounded;
        // mail_cache_page passes 500 at most.
        out.items.reserve(page_size);
        auto rows = open_header_rows(*st, opener, id, [&](std::string_view text) -> Status {
            if (auto taken = header_text_for_page(text, out.items.emplace_back()); !taken) return taken;
            return counted ? Status{} : count_and_state();
        });
        if (!rows) return fail(rows.error());
    }
    // No row on this page: the two alone.
    if (!counted) {
        // A page past the end still reports the count: with 120 messages counted and 50 to a page,
        // page 9 has no items and cached is 120.
        if (auto st = count_and_state(); !st) return fail(st.error());
    }
    return out;
}

// ---- mail_cache_clear ---------------------------------------------------------

rt::Task<Status> mail_cache_clear(const CacheDeps& deps, std::string account_id) {
    auto path = cache_data_path(deps, account_id);
    if (!path) co_return fail(std::move(path).error());
    auto held = co_await deps.locks->lock_account(account_id);
    // Every open cache of the account has closed its connection once this
    // is granted, and no new one opens while the account lock is held.
    auto lease = co_await deps.locks->own_files(account_id);
    co_await rt::spawn_blocking([&] {
        for (const char* suffix : {"", "-wal", "-shm"}) (void)platform::remove_file(*path + suffix);
        (void)secrets::secret_delete(secrets::kMailService, cache_key_entry(account_id));
    });
    co_return Status{};
}

// ---- cached reads ---------------------------------------------------------------

bool is_auth_error(std::string_view text) {
    // The needles are lower case and match anywhere: "XOAUTH2 refused" becomes "xoauth2 refused"
    // and is caught by "oauth".
    const auto lower = lower_ascii(text);
    for (std::string_view needle : {"oauth", "auth", "log in", "invalid_grant"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

void serialize_cached_folder_list(const CachedFolderList& v, std::string& out) {
    json::ObjectWriter o(out);
    o.open().field("folders", v.folders).field("fromCache", v.from_cache).close();
}

void serialize_cached_message(const CachedMessage& v, std::string& out) {
    json::ObjectWriter o(out);
    o.open().field("body", v.body).field("fromCache", v.from_cache).close();
}

namespace {

// The shared road of the two cached reads: the server first, its value
// written to the cache; on a failure that is not a sign-in failure, the
// cache's value if it has one.
template <class T, class Read, class Put, class Get>
rt::Task<Result<std::pair<T, bool>>> server_then_cache(const CacheDeps& deps, std::string account_id,
                                                       MailSecrets secrets, Read read_server, Put put, Get get,
                                                       std::string_view warning) {
    // Opened before the server is asked, so a cache that cannot be opened fails the command even
    // when the server could have answered.
    auto cache = co_await open_mail_cache(deps, account_id, std::move(secrets));
    if (!cache) co_return fail(std::move(cache).error());
    auto read = co_await read_server();
    if (read) {
        auto st = co_await rt::spawn_blocking([&] { return put(*cache, *read); });
        // The server's value is already in hand, so a failed cache write is only logged.
        if (!st) log::warn(kSyncTarget, "{}{}", warning, st.error());
        co_return std::pair<T, bool>(std::move(*read), false);
    }
    // An answer from the cache here would hide that the sign-in failed.
    if (is_auth_error(read.error())) co_return fail(std::move(read).error());
    auto cached = co_await rt::spawn_blocking([&] { return get(*cache); });
    // A failed cache read reports its own error; a cache that merely lacks the value gives back
    // the server's error.
    if (!cached) co_return fail(std::move(cached).error());
    if (!*cached) co_return fail(std::move(read).error());
    co_return std::pair<T, bool>(std::move(**cached), true);
}

}  // namespace

rt::Task<Result<CachedFolderList>> mail_list_folders_cached(const CacheDeps& deps, std::string account_id,
                                                            MailSecrets secrets, ReadFolders read_server) {
    auto r = co_await server_then_cache<std::vector<Folder>>(
        deps, std::move(account_id), std::move(secrets), std::move(read_server),
        [](MailCache& c, const std::vector<Folder>& f) { return cache_put_folder_list(c, f); },
        [](MailCache& c) { return cache_get_folder_list(c); }, "Ordnerliste nicht gecacht: ");
    if (!r) co_return fail(std::move(r).error());
    co_return CachedFolderList{std::move(r->first), r->second};
}

rt::Task<Result<CachedMessage>> mail_fetch_message_cached(const CacheDeps& deps, std::string account_id,
                                                          std::string folder, std::uint32_t uid, MailSecrets secrets,
                                                          ReadMessage read_server) {
    // Here folder and uid serve the cache calls alone. read_server takes no arguments, so the
    // caller must have tied it to the same message, or another body is cached under this uid.
    auto r = co_await server_then_cache<MessageBody>(
        deps, std::move(account_id), std::move(secrets), std::move(read_server),
        [&folder](MailCache& c, const MessageBody& b) { return cache_put_body(c, folder, b); },
        [&folder, uid](MailCache& c) { return cache_get_body(c, folder, uid); }, "Nachricht nicht gecacht: ");
    if (!r) co_return fail(std::move(r).error());
    co_return CachedMessage{std::move(r->first), r->second};
}

}  // namespace halvrin::mail::cache
