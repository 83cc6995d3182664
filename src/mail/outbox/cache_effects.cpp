/*
 * Translates each kind of change into operations on the cached folders. Mirroring applies the
 * expected outcome when a change is queued, and outbox_mark_failed later makes the same folders
 * due for a fresh read if the change is given up. The branches of outbox_mirror_to_cache and
 * touched_folders must therefore agree on which folders a change alters.
 */
#include "mail/outbox/cache_effects.hpp"

#include "mail/cache/folders.hpp"
#include "mail/cache/messages.hpp"

#include <vector>

namespace halvrin::mail::outbox {

namespace {

constexpr const char* kDrafts = "Drafts";

// Drops the value of a cache result and keeps its error, so that operations with different results
// can share one return type.
template <class T>
Status status_of(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

// The folders whose cached copy the change altered, in order.
std::vector<std::string> touched_folders(const OutboxOp& op) {
    // A move names only its source, since mirroring doesn't touch the target's cached copy. A copy
    // matches no branch and yields an empty list.
    if (auto* f = std::get_if<FlagsOp>(&op)) return {f->folder};
    if (auto* m = std::get_if<MoveOp>(&op)) return {m->src};
    if (auto* d = std::get_if<DeleteOp>(&op)) return {d->folder};
    std::vector<std::string> out;
    if (auto* s = std::get_if<SendOp>(&op)) {
        if (s->reply_to_ref) out.push_back(s->reply_to_ref->folder);
        if (s->draft_uid) out.push_back(s->draft_folder.value_or(kDrafts));
    }
    return out;
}

}  // namespace

Status outbox_mirror_to_cache(MailCache& cache, const OutboxOp& op) {
    if (auto* f = std::get_if<FlagsOp>(&op)) return status_of(cache::cache_set_flag(cache, f->folder, f->uids, f->flags, f->add));
    if (auto* m = std::get_if<MoveOp>(&op)) return status_of(cache::cache_delete_uids(cache, m->src, m->uids));
    if (auto* d = std::get_if<DeleteOp>(&op)) return status_of(cache::cache_delete_uids(cache, d->folder, d->uids));
    if (auto* s = std::get_if<SendOp>(&op)) {
        if (s->reply_to_ref) {
            const auto& ref = *s->reply_to_ref;
            // An absent mode counts as a reply, as does any mode other than "forward".
            const std::string flag = ref.mode && *ref.mode == "forward" ? "forwarded" : "answered";
            if (auto st = status_of(cache::cache_set_flag(cache, ref.folder, {ref.uid}, {flag}, true)); !st) return st;
        }
        if (s->draft_uid) {
            return status_of(cache::cache_delete_uids(cache, s->draft_folder.value_or(kDrafts), {*s->draft_uid}));
        }
    }
    return {};
}

Result<std::optional<std::uint32_t>> queued_uidvalidity(MailCache& cache, const OutboxOp& op) {
    const auto folder = outbox_op_folder(op);
    if (!folder) return std::optional<std::uint32_t>{};
    auto state = cache::cache_get_folder_state(cache, *folder);
    if (!state) return fail(std::move(state).error());
    // 0 is treated like a missing state, so it is not queued as if it were a real UIDVALIDITY.
    if (!*state || (*state)->uidvalidity == 0) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>((*state)->uidvalidity);
}

Status outbox_mark_failed(MailCache& cache, const OutboxRow& row, const std::string& reason) {
    // The row is marked first. If a folder state fails afterwards, the row stays failed and the
    // remaining folders keep their HIGHESTMODSEQ.
    if (auto st = outbox_set_state(cache, row.id, "failed", reason, 1); !st) return st;
    for (const auto& folder : touched_folders(row.queued_op.op)) {
        auto state = cache::cache_get_folder_state(cache, folder);
        if (!state) return fail(std::move(state).error());
        if (!*state) continue;
        // Works on a copy so that the other fields of the state are written back unchanged.
        auto cleared = **state;
        cleared.highestmodseq.reset();
        if (auto st = cache::cache_put_folder_state(cache, folder, cleared); !st) return st;
    }
    return {};
}

}  // namespace halvrin::mail::outbox
