#include "mail/sync/commands.hpp"

#include "mail/cache/messages.hpp"
#include "mail/cache/store.hpp"
#include "mail/commands/frame.hpp"
#include "mail/imap/select.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace halvrin::mail::sync {

namespace {

// The older run on an open session (steps 5 to 15).
rt::Task<Result<SyncResult>> sync_older_on(ImapSession& s, MailCache& cache, std::string folder,
                                           std::uint32_t limit) {
    auto stored = co_await rt::spawn_blocking([&] { return cache::cache_get_folder_state(cache, folder); });
    if (!stored) co_return fail(std::move(stored).error());
    if (!*stored) co_return co_await sync_folder(s, cache, folder, limit);
    auto sel = co_await imap_select_condstore(s, folder, std::nullopt);
    if (!sel) co_return fail(std::move(sel).error());
    if (sel->uidvalidity != (*stored)->uidvalidity) co_return co_await sync_folder(s, cache, folder, limit);

    SyncResult out;
    out.folder = folder;
    out.mode = "older";
    FolderState state = **stored;
    if (state.lower_uid >= 2 && !state.complete) {
        auto all = co_await uid_search_from(s, 1);
        if (!all) co_return fail(std::move(all).error());
        const auto below_end = std::lower_bound(all->begin(), all->end(), state.lower_uid);
        const std::size_t below = static_cast<std::size_t>(below_end - all->begin());
        const std::size_t take = std::min<std::size_t>(below, limit);
        std::vector<std::uint32_t> taken(below_end - static_cast<std::ptrdiff_t>(take), below_end);
        auto added = co_await sync_fetch_headers(s, cache, folder, taken);
        if (!added) co_return fail(std::move(added).error());
        out.added = *added;
        state.complete = below <= limit;
        if (state.complete) {
            state.lower_uid = 1;
        } else if (!taken.empty()) {
            state.lower_uid = taken.front();
        }
        state.synced_at = static_cast<std::int64_t>(cache::unix_now_secs());
        auto put = co_await rt::spawn_blocking([&] { return cache::cache_put_folder_state(cache, folder, state); });
        if (!put) co_return fail(put.error());
    }
    auto count = co_await rt::spawn_blocking([&] { return cache::cache_count_messages(cache, folder); });
    if (!count) co_return fail(std::move(count).error());
    out.cached = *count;
    out.state = state;
    co_return out;
}

// Opens the cache and replays the outbox under the account lock, which ends
// with this call: the synchronisation itself needs no account lock (the
// open cache keeps its lease on the files).
rt::Task<Result<MailCache>> open_and_flush(const outbox::ReplayDeps& deps, const SyncFolderRequest& req) {
    auto held = co_await deps.outbox.cache.locks->lock_account(req.account.id);
    auto opened = co_await cache::open_mail_cache(deps.outbox.cache, held, req.account.id, req.secrets);
    if (!opened) co_return fail(std::move(opened).error());
    auto flushed = co_await outbox::outbox_flush(deps, req.account, req.secrets, *opened);
    if (!flushed) co_return fail(std::move(flushed).error());
    if (*flushed && (*flushed)->stop_message) co_return fail(*(*flushed)->stop_message);
    co_return std::move(*opened);
}

// No cache file of the account exists yet (a folder that cannot be had
// counts as one that may hold a file).
bool no_cache_file(const outbox::ReplayDeps& deps, const std::string& account_id) {
    auto path = cache::cache_data_path(deps.outbox.cache, account_id);
    if (!path) return false;
    std::error_code ec;
    return !std::filesystem::exists(*path, ec) && !ec;
}

}  // namespace

rt::Task<Result<SyncResult>> mail_sync_folder(const outbox::ReplayDeps& deps, SyncFolderRequest req) {
    using namespace asio::experimental::awaitable_operators;
    const std::uint32_t limit = req.limit.value_or(kDefaultSyncLimit);
    std::optional<Result<MailCache>> opened;
    std::optional<Result<AccountSession>> session;
    if (no_cache_file(deps, req.account.id)) {
        // A cache still to be made holds no queued changes, so no replay can
        // stop: the account's first sync signs in while it makes the file
        // (some 10 ms). Only a change queued by a command racing with this
        // one could still stop the replay, and then cost one connection.
        co_await (rt::detail::store(open_and_flush(deps, req), opened) &&
                  rt::detail::store(open_account_session(req.account, req.secrets, false, SessionUse::sync), session));
    } else {
        // The session (a kept one, or a new sign-in) is had only once the
        // replay ended without stopping: a replay stopped because the server
        // is out of reach or refused the sign-in ends the command with its
        // text, and no second connection is tried for the folder.
        opened.emplace(co_await open_and_flush(deps, req));
        if (*opened) session.emplace(co_await open_account_session(req.account, req.secrets, false, SessionUse::sync));
    }
    if (!*opened) {
        if (session && *session) co_await end_account_session(**session);
        co_return fail(std::move(*opened).error());
    }
    if (!*session) co_return fail(std::move(*session).error());
    MailCache& cache = **opened;
    const SessionWork<SyncResult> work = [&](ImapSession& s) { return sync_folder(s, cache, req.folder, limit); };
    co_return co_await work_on_account_session(std::move(**session), req.account, req.secrets, work);
}

rt::Task<Result<SyncResult>> mail_sync_older(const outbox::ReplayDeps& deps, SyncFolderRequest req) {
    const std::uint32_t limit = std::max<std::uint32_t>(req.limit.value_or(kDefaultSyncLimit), 1);
    auto opened = co_await cache::open_mail_cache(deps.outbox.cache, req.account.id, req.secrets);
    if (!opened) co_return fail(std::move(opened).error());
    MailCache& cache = *opened;
    const SessionWork<SyncResult> work = [&](ImapSession& s) { return sync_older_on(s, cache, req.folder, limit); };
    co_return co_await with_account_session(req.account, req.secrets, work, SessionUse::sync);
}

}  // namespace halvrin::mail::sync
