#include "mail/imap/fetch.hpp"

#include "mail/imap/select.hpp"
#include "mail/parse/flags.hpp"
#include "mail/parse/message.hpp"
#include "mail/parse/responses.hpp"
#include "mail/parse/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <asio/post.hpp>

namespace halvrin::mail {

std::vector<UidBatch> uid_batches(std::span<const std::uint32_t> uids, std::size_t max_chars) {
    std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<UidBatch> out;
    UidBatch current;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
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

// Parsing a long header listing on the blocking pool, in chunks handed over
// while the rest of the answer is still arriving. Chunks keep arrival order.
class ParallelHeaderParse {
public:
    static constexpr std::size_t kChunk = 1000;

    explicit ParallelHeaderParse(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

    void add(ImapResponse&& r) {
        pending_.push_back(std::move(r));
        if (pending_.size() >= kChunk) hand_over();
    }

    // Waits for every chunk and appends the headers in arrival order.
    rt::Task<void> finish(std::vector<MessageHeader>& out) {
        hand_over();
        for (;;) {
            const auto seen = state_->done.generation();
            {
                std::lock_guard lock(state_->mu);
                if (state_->finished == state_->chunks.size()) break;
            }
            co_await state_->done.wait_past(seen);
        }
        std::lock_guard lock(state_->mu);
        for (auto& chunk : state_->chunks) {
            for (auto& h : chunk) out.push_back(std::move(h));
        }
    }

private:
    struct State {
        explicit State(asio::any_io_executor ex) : done(std::move(ex)) {}
        std::mutex mu;
        std::vector<std::vector<MessageHeader>> chunks;
        std::size_t finished = 0;
        rt::Notifier done;
    };

    void hand_over() {
        if (pending_.empty()) return;
        std::size_t index;
        {
            std::lock_guard lock(state_->mu);
            index = state_->chunks.size();
            state_->chunks.emplace_back();
        }
        // The state is shared: a cancelled caller leaves running chunks safe.
        asio::post(rt::Runtime::global().blocking_pool(),
                   [state = state_, index, input = std::move(pending_)]() mutable {
                       std::vector<MessageHeader> parsed;
                       parsed.reserve(input.size());
                       for (auto& r : input) {
                           if (auto h = parse_fetch_headers(r)) parsed.push_back(std::move(*h));
                       }
                       {
                           std::lock_guard lock(state->mu);
                           state->chunks[index] = std::move(parsed);
                           ++state->finished;
                       }
                       state->done.notify_all();
                   });
        pending_ = {};
    }

    std::shared_ptr<State> state_;
    std::vector<ImapResponse> pending_;
};

}  // namespace

rt::Task<Result<std::vector<MessageHeader>>> imap_fetch_headers(ImapSession& s, std::span<const std::uint32_t> uids) {
    std::vector<MessageHeader> headers;
    if (uids.empty()) co_return headers;
    for (const auto& batch : uid_batches(uids)) {
        // Answers are parsed in chunks on the blocking pool while the server
        // is still sending the next ones.
        ParallelHeaderParse parser(co_await asio::this_coro::executor);
        const std::string tag = imap_next_tag(s);
        auto sent = co_await imap_send_line(
            s, tag + " UID FETCH " + batch.set +
                   " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO "
                   "REFERENCES)])");
        if (!sent) co_return fail(std::move(sent).error());
        auto r = co_await imap_read_until_tagged_each(s, tag, [&parser](ImapResponse&& u) { parser.add(std::move(u)); });
        co_await parser.finish(headers);
        if (!r) co_return fail(std::move(r).error());
        if (!r->ok) co_return fail("UID FETCH headers failed: " + r->status);
    }
    if (headers.size() > 1) {
        // Sort positions, then move each header once: headers are large.
        std::unordered_map<std::uint32_t, std::size_t> position;
        position.reserve(uids.size());
        for (std::size_t i = 0; i < uids.size(); ++i) position.emplace(uids[i], i);  // first occurrence wins
        std::vector<std::pair<std::size_t, std::size_t>> order;  // (position, arrival)
        order.reserve(headers.size());
        for (std::size_t i = 0; i < headers.size(); ++i) {
            auto it = position.find(headers[i].uid);
            order.emplace_back(it == position.end() ? std::numeric_limits<std::size_t>::max() : it->second, i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<MessageHeader> sorted;
        sorted.reserve(headers.size());
        for (const auto& o : order) sorted.push_back(std::move(headers[o.second]));
        headers = std::move(sorted);
    }
    co_return headers;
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
        if (auto f = parse_fetch_flags(u.text)) out.push_back(std::move(*f));
    }
    return out;
}

rt::Task<Result<FetchedMessage>> imap_fetch_raw(ImapSession& s, std::string_view folder, std::uint32_t uid) {
    auto selected = co_await imap_select(s, folder);
    if (!selected) co_return fail(std::move(selected).error());
    auto r = co_await imap_run_command(s, fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE BODY.PEEK[])", uid));
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("UID FETCH body failed: " + r->status);
    for (auto& u : r->untagged) {
        if (u.literals.empty()) continue;
        FetchedMessage m;
        m.raw = std::move(u.literals.front());
        if (auto list = paren_list_after(u.text, "FLAGS")) m.flags = parse_flags(*list).flags;
        m.size = number_after(u.text, "RFC822.SIZE ");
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
