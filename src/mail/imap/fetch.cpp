#include "mail/imap/fetch.hpp"

#include "mail/imap/select.hpp"
#include "mail/imap/wire/fetch.hpp"
#include "mail/imap/wire/flags.hpp"
#include "mail/mime/message.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/post.hpp>

namespace halvrin::mail {

std::vector<UidBatch> uid_batches(std::span<const std::uint32_t> uids, std::size_t max_chars, std::size_t max_uids) {
    std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<UidBatch> out;
    UidBatch current;
    for (std::size_t i = 0; i < sorted.size();) {
        if (current.uids.size() >= max_uids) {
            out.push_back(std::move(current));
            current = {};
        }
        const std::size_t room = max_uids - current.uids.size();
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1 && j + 1 - i < room) ++j;
        std::string item = i == j ? std::to_string(sorted[i]) : fmt::format("{}:{}", sorted[i], sorted[j]);
        if (!current.set.empty() && current.set.size() + 1 + item.size() > max_chars) {
            out.push_back(std::move(current));
            current = {};
        }
        if (!current.set.empty()) current.set += ',';
        current.set += item;
        current.uids.insert(current.uids.end(), sorted.begin() + static_cast<std::ptrdiff_t>(i),
                            sorted.begin() + static_cast<std::ptrdiff_t>(j + 1));
        i = j + 1;
    }
    if (!current.set.empty()) out.push_back(std::move(current));
    return out;
}

namespace {

// A header listing in the making: answers are parsed in chunks on the
// blocking pool while the rest is still arriving, and the answer's storage
// is made ready there too, so that only moving the headers into place is
// left once the server is done (fresh memory is slow to touch the first
// time; a listing of 100,000 headers needs some 35 MB of it).
class HeaderListing {
public:
    // Answers per parsing job: a quarter of those asked for, so that a short
    // listing is mostly parsed by the time its last answer arrives, and at
    // most 500, beyond which a job's set-up costs nothing worth saving.
    static constexpr std::size_t kMinChunk = 50;
    static constexpr std::size_t kMaxChunk = 500;

    HeaderListing(asio::any_io_executor ex, std::span<const std::uint32_t> uids)
        : state_(std::make_shared<State>(std::move(ex))),
          chunk_(std::clamp<std::size_t>(uids.size() / 4, kMinChunk, kMaxChunk)) {
        start_job([state = state_, uids = std::vector<std::uint32_t>(uids.begin(), uids.end())]() mutable {
            state->order.prepare(uids);
        });
    }

    void add(ImapResponse&& r) {
        pending_.push_back(std::move(r));
        if (pending_.size() >= chunk_) hand_over();
    }

    // Waits for every job and gives the headers in the caller's order: each
    // UID at its first position in `uids`, a second answer for a UID right
    // after the first; answers for UIDs not asked for last, in arrival order.
    rt::Task<std::vector<MessageHeader>> finish() {
        hand_over();
        for (;;) {
            const auto seen = state_->done.generation();
            {
                std::lock_guard lock(state_->mu);
                if (state_->finished == state_->started) break;
            }
            co_await state_->done.wait_past(seen);
        }
        std::lock_guard lock(state_->mu);
        co_return state_->order.assemble(state_->chunks);
    }

private:
    using Chunks = std::vector<std::vector<MessageHeader>>;

    struct RequestOrder {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> by_uid;  // (UID, first position), sorted
        std::vector<std::uint32_t> slots;  // headers per position, then per the place after the last
        std::vector<MessageHeader> out;    // one per position, filled by moves

        void prepare(const std::vector<std::uint32_t>& uids) {
            by_uid.reserve(uids.size());
            for (std::size_t i = 0; i < uids.size(); ++i) by_uid.emplace_back(uids[i], static_cast<std::uint32_t>(i));
            std::sort(by_uid.begin(), by_uid.end());  // equal UIDs: first position first
            slots.assign(uids.size() + 1, 0);
            out.resize(uids.size());
        }

        // The UID's first position in the request, or the place after the last.
        std::uint32_t position_of(std::uint32_t uid) const {
            auto it = std::lower_bound(by_uid.begin(), by_uid.end(), std::pair<std::uint32_t, std::uint32_t>{uid, 0});
            if (it == by_uid.end() || it->first != uid) return static_cast<std::uint32_t>(slots.size() - 1);
            return it->second;
        }

        // A stable counting sort by position: headers of one position (a UID
        // answered twice) and those asked for by nobody keep arrival order.
        std::vector<MessageHeader> assemble(Chunks& chunks) {
            std::size_t total = 0;
            for (const auto& chunk : chunks) total += chunk.size();
            std::vector<std::uint32_t> position;
            position.reserve(total);
            for (const auto& chunk : chunks) {
                for (const auto& h : chunk) {
                    position.push_back(position_of(h.uid));
                    ++slots[position.back()];
                }
            }
            std::uint32_t next = 0;
            for (auto& n : slots) next += std::exchange(n, next);  // first index of each position
            out.resize(total);
            std::size_t k = 0;
            for (auto& chunk : chunks)
                for (auto& h : chunk) out[slots[position[k++]]++] = std::move(h);
            return std::move(out);
        }
    };

    struct State {
        explicit State(asio::any_io_executor ex) : done(std::move(ex)) {}
        std::mutex mu;
        Chunks chunks;
        std::size_t started = 0, finished = 0;
        RequestOrder order;
        rt::Notifier done;
    };

    // Runs `job` on the blocking pool; finish() waits for it. The state is
    // shared: a cancelled caller leaves running jobs safe.
    template <class F>
    void start_job(F job) {
        {
            std::lock_guard lock(state_->mu);
            ++state_->started;
        }
        asio::post(rt::Runtime::global().blocking_pool(), [state = state_, job = std::move(job)]() mutable {
            job();
            {
                std::lock_guard lock(state->mu);
                ++state->finished;
            }
            state->done.notify_all();
        });
    }

    void hand_over() {
        if (pending_.empty()) return;
        std::size_t index;
        {
            std::lock_guard lock(state_->mu);
            index = state_->chunks.size();
            state_->chunks.emplace_back();
        }
        start_job([state = state_, index, input = std::move(pending_)]() mutable {
            std::vector<MessageHeader> parsed;
            parsed.reserve(input.size());
            for (auto& r : input) {
                if (auto h = parse_fetch_headers(r)) parsed.push_back(std::move(*h));
            }
            input.clear();
            std::lock_guard lock(state->mu);
            state->chunks[index] = std::move(parsed);
        });
        pending_ = {};
    }

    std::shared_ptr<State> state_;
    std::size_t chunk_;
    std::vector<ImapResponse> pending_;
};

}  // namespace

rt::Task<Result<std::vector<MessageHeader>>> imap_fetch_headers(ImapSession& s, std::span<const std::uint32_t> uids) {
    if (uids.empty()) co_return std::vector<MessageHeader>{};
    HeaderListing listing(co_await asio::this_coro::executor, uids);
    for (const auto& batch : uid_batches(uids)) {
        // FETCH answers only, about one per UID asked for (and the usual
        // allowance for a few more); together at most one response's size.
        UntaggedKeep keep = keep_untagged(UntaggedKind::fetch);
        keep.max_count += batch.uids.size();
        keep.max_bytes = kMaxImapResponseBytes;
        const std::string tag = imap_next_tag(s);
        auto sent = co_await imap_send_line(
            s, tag + " UID FETCH " + batch.set +
                   " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO "
                   "REFERENCES)])");
        if (!sent) co_return fail(std::move(sent).error());
        auto r = co_await imap_read_until_tagged_each(
            s, tag, [&listing](ImapResponse&& u) { listing.add(std::move(u)); }, keep);
        if (!r) co_return fail(std::move(r).error());
        if (!r->ok) co_return fail("UID FETCH headers failed: " + r->status);
    }
    co_return co_await listing.finish();
}

std::vector<std::uint32_t> imap_search_collect(const std::vector<ImapResponse>& untagged) {
    std::vector<std::uint32_t> out;
    for (const auto& u : untagged) {
        auto uids = parse_search_response(u.text);
        out.insert(out.end(), uids.begin(), uids.end());
    }
    return out;
}

std::vector<FlagUpdate> imap_fetch_flags_collect(const std::vector<ImapResponse>& untagged) {
    std::vector<FlagUpdate> out;
    for (const auto& u : untagged) {
        if (auto f = parse_fetch_flags(u)) out.push_back(std::move(*f));
    }
    return out;
}

rt::Task<Result<FetchedMessage>> imap_fetch_raw(ImapSession& s, std::string_view folder, std::uint32_t uid) {
    auto selected = co_await imap_select(s, folder);
    if (!selected) co_return fail(std::move(selected).error());
    UntaggedKeep keep = keep_untagged(UntaggedKind::fetch);
    keep.max_bytes = kMaxImapResponseBytes;
    auto r = co_await imap_run_command(s, fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE BODY.PEEK[])", uid), keep);
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("UID FETCH body failed: " + r->status);
    for (auto& u : r->untagged) {
        const auto fetch = read_fetch(u);
        if (!fetch) continue;
        const auto body = std::find_if(fetch->sections.begin(), fetch->sections.end(),
                                       [](const FetchSection& section) { return section.data.has_value(); });
        if (body == fetch->sections.end()) continue;
        FetchedMessage m;
        // A literal is taken over; a quoted body (a tiny message) is copied.
        if (body->literal) m.raw = std::move(u.literals[*body->literal]);
        else m.raw = std::string(*body->data);
        if (fetch->flags) m.flags = fetch->flags->flags;
        m.size = fetch->size;
        co_return m;
    }
    co_return fail("message body not found");
}

rt::Task<Result<MessageBody>> imap_fetch_message(ImapSession& s, std::string_view folder, std::uint32_t uid) {
    auto raw = co_await imap_fetch_raw(s, folder, uid);
    if (!raw) co_return fail(std::move(raw).error());
    co_return parse_message(uid, raw->raw, raw->flags, raw->size);
}

}  // namespace halvrin::mail
