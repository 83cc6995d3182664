/*
 * Compares a folder on the server with its cached rows and repairs the cache: stale rows go, flags
 * are rewritten, lacking headers are fetched. sync_folder settles QRESYNC or CONDSTORE first,
 * since that decides how SELECT is sent, then rebuilds the cache, applies the changes SELECT
 * reported, or searches and fetches flags. Each path ends in sync_fetch_headers, which may ask for
 * the unseen count while its last batch is stored. The folder state is written last, so a failed
 * run leaves uidnext and HIGHESTMODSEQ as they were and the next run asks for the same changes
 * again.
 */
#include "mail/sync/folder_sync.hpp"

#include "core/json/json.hpp"
#include "mail/cache/messages.hpp"
#include "mail/imap/auth.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>

namespace halvrin::mail::sync {

namespace {

// Sorts first because std::unique drops only equal neighbours: 7, 3, 7 becomes 3, 7, 7 and then 3,
// 7.
void sort_unique(std::vector<std::uint32_t>& uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
}

std::vector<cache::FlagUpdate> cache_updates(const std::vector<FlagUpdate>& wire) {
    std::vector<cache::FlagUpdate> out;
    out.reserve(wire.size());
    for (const auto& w : wire) out.push_back(cache::FlagUpdate{w.uid, w.flags, w.keywords});
    return out;
}

// Whether an untagged response is "* ENABLED ..." naming QRESYNC.
bool names_qresync_enabled(const ImapResponse& r) {
    const UntaggedHead head = read_untagged_head(r.text);
    if (!ascii_iequals(head.keyword, "ENABLED")) return false;
    for (auto word : split_white_space(head.rest)) {
        if (ascii_iequals(word, "QRESYNC")) return true;
    }
    return false;
}

// Step 2: QRESYNC on when the session has it enabled, or it can be enabled
// now. Every failure on the way leaves it off.
rt::Task<bool> enable_qresync(ImapSession& s) {
    // The flag lives on the session, so a later sync on the same session skips both commands.
    if (s.qresync_enabled) co_return true;
    auto listed = co_await imap_capability(s, "QRESYNC");
    if (!listed || !*listed) co_return false;
    auto r = co_await imap_run_command(s, "ENABLE QRESYNC", keep_untagged(UntaggedKind::other));
    if (!r) co_return false;
    // A tagged OK is not enough: the server may accept ENABLE and still turn nothing on, so an
    // ENABLED answer has to name QRESYNC.
    bool on = r->ok && std::any_of(r->untagged.begin(), r->untagged.end(), names_qresync_enabled);
    s.qresync_enabled = on;
    co_return on;
}

// The COUNT of an "* ESEARCH [(TAG ...)] [UID] COUNT n ..." answer.
std::optional<std::uint32_t> esearch_count(std::string_view text) {
    const UntaggedHead head = read_untagged_head(text);
    if (!ascii_iequals(head.keyword, "ESEARCH")) return std::nullopt;
    const auto words = split_white_space(head.rest);
    // Stops one word early so that COUNT has a word after it. In (TAG "A1") UID COUNT 17 the match
    // is at index 3 and the result is 17.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (ascii_iequals(words[i], "COUNT")) return parse_u32(words[i + 1]);
    }
    return std::nullopt;
}

// The unseen count of a folder that is not completely cached; 0 when the
// server does not answer. A server with ESEARCH counts them itself, so a
// large folder does not send every unseen UID to be counted here.
rt::Task<std::uint32_t> server_unseen(ImapSession& s) {
    auto esearch = co_await imap_capability(s, "ESEARCH");
    if (esearch && *esearch) {
        auto r = co_await imap_run_command(s, "UID SEARCH RETURN (COUNT) UNSEEN", keep_untagged(UntaggedKind::search));
        if (!r || !r->ok) co_return 0;
        for (const auto& u : r->untagged) {
            if (auto n = esearch_count(u.text)) co_return *n;
        }
        co_return 0;  // no COUNT: nothing matched
    }
    auto r = co_await imap_run_command(s, "UID SEARCH UNSEEN", keep_untagged(UntaggedKind::search));
    if (!r || !r->ok) co_return 0;
    co_return static_cast<std::uint32_t>(imap_search_collect(r->untagged).size());
}

// The cached UIDs of the folder that a UID SEARCH from the lowest of them
// does not find on the server, each as a range of one.
rt::Task<Result<std::vector<UidRange>>> cached_uids_not_on_server(ImapSession& s, MailCache& cache,
                                                                  const std::string& folder) {
    auto listed = co_await rt::spawn_blocking([&] { return cache::cache_list_uids(cache, folder); });
    if (!listed) co_return fail(std::move(listed).error());
    std::vector<UidRange> gone;
    if (listed->empty()) co_return gone;
    auto server = co_await uid_search_from(s, listed->front());
    if (!server) co_return fail(std::move(server).error());
    for (auto uid : *listed) {
        // uid_search_from returns its list sorted, as binary_search requires. Cached 10, 12, 15
        // against 10, 15, 18 on the server gives the single range 12 to 12; 18 is ignored because
        // only cached UIDs are walked.
        if (!std::binary_search(server->begin(), server->end(), uid)) gone.push_back(UidRange{uid, uid});
    }
    co_return gone;
}

// Gives the count the Task<void> form that the `then` of sync_fetch_headers needs. The result goes
// into `out`, which has to outlive the task.
rt::Task<void> server_unseen_into(ImapSession& s, std::optional<std::uint32_t>& out) {
    out = co_await server_unseen(s);
}

// The flag fetch of the search path over the window [lower, *].
rt::Task<Result<std::vector<FlagUpdate>>> fetch_window_flags(ImapSession& s, std::uint32_t lower,
                                                             std::optional<std::uint64_t> changed_since,
                                                             std::uint32_t exists) {
    // With a stored mod-sequence the server answers only for messages changed after it: lower 120
    // and 9000 give "UID FETCH 120:* (UID FLAGS MODSEQ) (CHANGEDSINCE 9000)".
    const std::string command =
        changed_since ? fmt::format("UID FETCH {}:* (UID FLAGS MODSEQ) (CHANGEDSINCE {})", lower, *changed_since)
                      : fmt::format("UID FETCH {}:* (UID FLAGS)", lower);
    UntaggedKeep keep = keep_untagged(UntaggedKind::fetch);
    // One answer per message of the folder, however many the folder holds
    // (the byte bound stays).
    keep.max_count = std::max<std::size_t>(keep.max_count, std::size_t{exists} + 1024);
    auto r = co_await imap_run_command(s, command, keep);
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("UID FETCH flags failed: " + r->status);
    co_return imap_fetch_flags_collect(r->untagged);
}

}  // namespace

void serialize_sync_result(const SyncResult& r, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("folder", r.folder)
        .field("added", r.added)
        .field("updated", r.updated)
        .field("removed", r.removed)
        .field("full", r.full)
        .field("mode", r.mode)
        .field("cached", r.cached);
    cache::serialize_folder_state(r.state, o.key("state"));
    o.close();
}

rt::Task<Result<std::vector<std::uint32_t>>> uid_search_from(ImapSession& s, std::uint32_t first) {
    // In IMAP the star is the highest UID in use and a range may run either way, so a search from
    // 501 in a folder whose highest UID is 498 still answers 498. Callers have to expect a UID
    // below `first`; sync_folder drops it when it is already cached.
    const std::string command = fmt::format("UID SEARCH UID {}:*", std::max<std::uint32_t>(first, 1));
    auto r = co_await imap_run_command(s, command, keep_untagged(UntaggedKind::search));
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("UID SEARCH failed: " + r->status);
    auto uids = imap_search_collect(r->untagged);
    sort_unique(uids);
    co_return uids;
}

// Works as a two-stage pipeline: `pending` holds the batch already fetched, and each round stores
// it while fetching the next. 450 UIDs take four rounds: fetch 200; store 200 and fetch 200; store
// 200 and fetch 50; store 50 together with `then`. A fifth round finds nothing left and breaks.
rt::Task<Result<std::uint32_t>> sync_fetch_headers(ImapSession& s, MailCache& cache, std::string folder,
                                                   std::vector<std::uint32_t> uids,
                                                   std::function<rt::Task<void>()> then) {
    using namespace asio::experimental::awaitable_operators;
    std::sort(uids.begin(), uids.end(), std::greater<>());
    // Each batch is sealed and written on the blocking pool while the next
    // one is on the wire; a failure of either ends the run once both are
    // done, so the batches stored before it stay.
    std::uint32_t total = 0;
    std::optional<std::vector<MessageHeader>> pending;  // fetched, not yet stored
    for (std::size_t at = 0;; at += kHeaderBatch) {
        const std::span<const std::uint32_t> batch(uids.data() + std::min(at, uids.size()),
                                                   at < uids.size() ? std::min(kHeaderBatch, uids.size() - at) : 0);
        if (!pending && batch.empty()) break;
        std::optional<Result<std::vector<MessageHeader>>> fetched;
        std::optional<Result<std::uint32_t>> stored;
        // Reads `pending` by reference from the blocking pool, so it must stay untouched until the
        // store is done. That is why a new batch lands in `fetched` first.
        auto store = [&] { return cache::cache_put_headers(cache, folder, *pending); };
        if (pending && !batch.empty()) {
            co_await (rt::detail::store(rt::spawn_blocking(store), stored) &&
                      rt::detail::store(imap_fetch_headers(s, batch), fetched));
        } else if (pending && then) {
            co_await (rt::detail::store(rt::spawn_blocking(store), stored) && then());
            // Cleared so that the call after the loop does not run it a second time.
            then = nullptr;
        } else if (pending) {
            stored.emplace(co_await rt::spawn_blocking(store));
        } else {
            fetched.emplace(co_await imap_fetch_headers(s, batch));
        }
        pending.reset();
        if (stored) {
            if (!*stored) co_return fail(std::move(*stored).error());
            total += **stored;
        }
        if (fetched) {
            if (!*fetched) co_return fail(std::move(*fetched).error());
            pending = std::move(**fetched);
        }
    }
    // Still set here only when there were no UIDs, as no round then had a batch to store.
    if (then) co_await then();
    co_return total;
}

rt::Task<Result<SyncResult>> sync_folder(ImapSession& s, MailCache& cache, std::string folder, std::uint32_t limit) {
    using namespace asio::experimental::awaitable_operators;
    // At least 1, so that `taken` in the full run is not empty when the folder has messages and
    // taken.back() is valid.
    const std::uint32_t lim = std::max<std::uint32_t>(limit, 1);
    // Comes before SELECT, because the known state may be sent only on a session with QRESYNC on.
    const bool qresync = co_await enable_qresync(s);
    bool condstore = qresync;
    if (!condstore) {
        auto listed = co_await imap_capability(s, "CONDSTORE");
        condstore = listed && *listed;
    }

    auto prev = co_await rt::spawn_blocking([&] { return cache::cache_get_folder_state(cache, folder); });
    if (!prev) co_return fail(std::move(prev).error());
    const std::optional<FolderState> p = std::move(*prev);

    std::optional<KnownMailboxState> known;
    // From these two numbers the server can tell, inside the SELECT answer, what vanished and what
    // changed since the stored state. Without a stored HIGHESTMODSEQ the run takes the search
    // path, although its mode still reads "qresync".
    if (p && p->highestmodseq && qresync) known = KnownMailboxState{p->uidvalidity, *p->highestmodseq};
    auto selected = co_await imap_select_condstore(s, folder, known);
    if (!selected) co_return fail(std::move(selected).error());
    const SelectInfo& sel = *selected;

    SyncResult out;
    out.folder = folder;
    out.mode = qresync ? "qresync" : condstore ? "condstore" : "basic";
    // The same HIGHESTMODSEQ under the same UIDVALIDITY: no message arrived,
    // went or changed a flag since the state was stored, so the server's
    // unseen count is the stored one.
    const bool unchanged = p && p->uidvalidity == sel.uidvalidity && sel.highestmodseq &&
                           p->highestmodseq == sel.highestmodseq;
    // A folder cached in part takes its unseen count from the server: asked
    // while the last headers are stored.
    std::optional<std::uint32_t> server_count;
    FolderState next;
    // Call this only once next.complete is set, as it decides at the call. A complete folder is
    // counted in the cache and an unchanged one reuses the stored number, so both get an empty
    // function and no command is sent. The returned function refers to `s` and `server_count`,
    // which must still be alive when it runs.
    const auto ask_unseen = [&]() -> std::function<rt::Task<void>()> {
        if (next.complete || unchanged) return {};
        return [&] { return server_unseen_into(s, server_count); };
    };
    next.uidvalidity = sel.uidvalidity;
    // Taken from SELECT, before the searches and fetches: a change made during the run has a
    // higher mod-sequence and is reported to the next run.
    next.highestmodseq = sel.highestmodseq;
    next.server_total = sel.exists;

    if (!p || p->uidvalidity != sel.uidvalidity) {
        // Full run: the folder's cache is rebuilt from the newest messages.
        // The folder's rows go while the server lists its UIDs.
        std::optional<Status> cleared;
        std::optional<Result<std::vector<std::uint32_t>>> all;
        co_await (rt::detail::store(rt::spawn_blocking([&] { return cache::cache_clear_folder(cache, folder); }),
                                    cleared) &&
                  rt::detail::store(uid_search_from(s, 1), all));
        if (!*cleared) co_return fail(cleared->error());
        if (!*all) co_return fail(std::move(*all).error());
        const std::vector<std::uint32_t>& listed = **all;
        // With 1200 UIDs listed and a limit of 500, `taken` is the last 500 of the ascending list,
        // lower_uid is the smallest of them and the folder is not complete. With 300 UIDs all are
        // taken, lower_uid is 1 and the folder is complete; an empty folder is complete as well.
        const std::size_t take = std::min<std::size_t>(listed.size(), lim);
        std::vector<std::uint32_t> taken(listed.end() - static_cast<std::ptrdiff_t>(take), listed.end());
        std::reverse(taken.begin(), taken.end());
        const bool complete = listed.size() <= lim;
        next.lower_uid = complete ? 1 : taken.back();
        next.complete = complete;
        next.uidnext = sel.uidnext;
        auto added = co_await sync_fetch_headers(s, cache, folder, std::move(taken), ask_unseen());
        if (!added) co_return fail(std::move(added).error());
        out.added = *added;
        out.full = true;
    } else {
        const std::uint32_t lower = p->lower_uid == 0 ? 1 : p->lower_uid;
        std::vector<std::uint32_t> fresh;
        if (qresync && known && sel.highestmodseq) {
            // Removals and flag changes come with the SELECT answer; the
            // cached UIDs are needed only when messages arrived above the
            // window. One trip to the blocking pool does all three.
            const auto updates = cache_updates(sel.changed);
            // A stored uidnext of 501 and 504 now means UIDs 501 to 503 were assigned since; the
            // search below tells which of them still exist.
            const bool arrived = sel.uidnext > p->uidnext;
            // More removals than the answer's bound lets us keep: the cached
            // UIDs the server no longer lists are the removed ones.
            std::vector<UidRange> gone;
            if (sel.vanished_incomplete) {
                auto found = co_await cached_uids_not_on_server(s, cache, folder);
                if (!found) co_return fail(std::move(found).error());
                gone = std::move(*found);
            }
            const std::vector<UidRange>& removals = sel.vanished_incomplete ? gone : sel.vanished;
            struct Local {
                std::uint32_t removed = 0;
                cache::ServerFlagsResult applied;
                std::vector<std::uint32_t> listed;
            };
            // The captures by reference hold because this coroutine waits for the job. Removals go
            // first, so the list taken at the end has no deleted UIDs.
            auto local = co_await rt::spawn_blocking([&]() -> Result<Local> {
                Local l;
                auto removed = cache::cache_delete_uid_ranges(cache, folder, removals);
                if (!removed) return fail(std::move(removed).error());
                l.removed = *removed;
                auto applied = cache::cache_apply_server_flags(cache, folder, updates);
                if (!applied) return fail(std::move(applied).error());
                l.applied = std::move(*applied);
                if (arrived) {
                    auto listed = cache::cache_list_uids(cache, folder);
                    if (!listed) return fail(std::move(listed).error());
                    l.listed = std::move(*listed);
                }
                return l;
            });
            if (!local) co_return fail(std::move(local).error());
            out.removed = local->removed;
            out.updated = local->applied.updated;
            for (auto uid : local->applied.missing) {
                // Changed flags for an uncached UID inside the window mean its header is lacking,
                // so it is fetched. UIDs below `lower` are older than the window and stay out.
                if (uid >= lower) fresh.push_back(uid);
            }
            if (arrived) {
                auto found = co_await uid_search_from(s, p->uidnext);
                if (!found) co_return fail(std::move(found).error());
                for (auto uid : *found) {
                    if (!std::binary_search(local->listed.begin(), local->listed.end(), uid)) fresh.push_back(uid);
                }
            }
        } else {
            // Two UID sets stand in for what QRESYNC would report: cached but not on the server is
            // gone, on the server but not cached is fresh. Cached 10, 11, 12 and server 10, 12, 13
            // give gone 11 and fresh 13.
            auto listed = co_await rt::spawn_blocking([&] { return cache::cache_list_uids(cache, folder); });
            if (!listed) co_return fail(std::move(listed).error());
            const std::set<std::uint32_t> cached(listed->begin(), listed->end());
            auto server = co_await uid_search_from(s, lower);
            if (!server) co_return fail(std::move(server).error());
            const std::set<std::uint32_t> on_server(server->begin(), server->end());
            std::vector<std::uint32_t> gone;
            for (auto uid : *listed) {
                if (!on_server.contains(uid)) gone.push_back(uid);
            }
            auto removed = co_await rt::spawn_blocking([&] { return cache::cache_delete_uids(cache, folder, gone); });
            if (!removed) co_return fail(std::move(removed).error());
            out.removed = *removed;
            for (auto uid : *server) {
                if (!cached.contains(uid)) fresh.push_back(uid);
            }
            const std::optional<std::uint64_t> since = condstore ? p->highestmodseq : std::nullopt;
            auto flags = co_await fetch_window_flags(s, lower, since, sel.exists);
            if (!flags) co_return fail(std::move(flags).error());
            const std::set<std::uint32_t> is_new(fresh.begin(), fresh.end());
            std::vector<FlagUpdate> known_only;
            for (auto& f : *flags) {
                // Fresh UIDs have no cached row yet, as their headers are stored further down, so
                // only the other messages take part in the flag update and its count.
                if (!is_new.contains(f.uid)) known_only.push_back(std::move(f));
            }
            const auto updates = cache_updates(known_only);
            auto applied = co_await rt::spawn_blocking([&] { return cache::cache_apply_server_flags(cache, folder, updates); });
            if (!applied) co_return fail(std::move(applied).error());
            out.updated = applied->updated;
        }
        // On the QRESYNC path a new message can come from both the missing flags and the search;
        // one copy is kept so that its header is fetched once.
        sort_unique(fresh);
        next.lower_uid = p->lower_uid;
        next.complete = p->complete;
        auto added = co_await sync_fetch_headers(s, cache, folder, std::move(fresh), ask_unseen());
        if (!added) co_return fail(std::move(added).error());
        out.added = *added;
        // The larger value is kept, so a lower uidnext from the server does not make UIDs already
        // handled count as arrivals again.
        next.uidnext = std::max(p->uidnext, sel.uidnext);
    }

    // The cache lacks the older messages of such a folder, so counting its rows would miss the
    // unseen ones among them.
    if (!next.complete) {
        if (unchanged) {
            next.unseen = p->unseen;
        } else {
            next.unseen = server_count ? *server_count : co_await server_unseen(s);
        }
    }
    next.synced_at = static_cast<std::int64_t>(cache::unix_now_secs());

    // Counts after the header, flag and removal writes, so the unseen number stored with the state
    // matches the rows. `next` is completed inside the job and read here only after the wait.
    auto stored = co_await rt::spawn_blocking([&]() -> Result<std::uint32_t> {
        if (next.complete) {
            auto unseen = cache::cache_count_unseen(cache, folder);
            if (!unseen) return fail(std::move(unseen).error());
            next.unseen = *unseen;
        }
        if (auto st = cache::cache_put_folder_state(cache, folder, next); !st) return fail(st.error());
        return cache::cache_count_messages(cache, folder);
    });
    if (!stored) co_return fail(std::move(stored).error());
    out.cached = *stored;
    out.state = next;
    co_return out;
}

}  // namespace halvrin::mail::sync
