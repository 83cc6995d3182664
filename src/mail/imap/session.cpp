/*
 * Carries tagged IMAP commands over a TLS socket and reads the answers back as framed responses. A
 * command takes a new tag, goes out as one line (or several, around literals), and is then read
 * until the completion with that tag; untagged responses met on the way are counted against a
 * budget and kept or dropped by kind. ImapReader owns the buffer and enforces the time limits, and
 * the framer decides where a response ends. The session holds what outlives a command: the tag
 * counter, the BYE reason, and whether the last command sent has been completed.
 */
#include "mail/imap/session.hpp"

#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace halvrin::mail {
namespace {

// A peer that drops the connection without the TLS closing message gives stream_truncated; it
// counts as an ordinary end, not as a failed read.
bool is_end_of_stream(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

rt::Task<asio::error_code> write_all(TlsSocket& socket, std::string_view bytes) {
    asio::error_code ec;
    // redirect_error puts a failure into ec, where the callers look for it, instead of throwing it
    // out of the coroutine.
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

rt::Task<std::pair<asio::error_code, std::size_t>> read_some(TlsSocket& socket, asio::mutable_buffer buf) {
    asio::error_code ec;
    std::size_t n = co_await socket.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    co_return std::pair{ec, n};
}

// Fractions are cut off: 1500 ms reads as "1".
std::string seconds_text(rt::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view first_line_of(std::string_view text) {
    auto lf = text.find('\n');
    return lf == std::string_view::npos ? text : text.substr(0, lf);
}

bool is_continuation(std::string_view first) { return first == "+" || starts_with(first, "+ "); }

bool status_is_ok(std::string_view status) {
    return status.size() >= 2 && (status[0] == 'O' || status[0] == 'o') && (status[1] == 'K' || status[1] == 'k');
}

}  // namespace

// --- reader ------------------------------------------------------------------

ImapReader::ExchangeBound ImapReader::bound_from_now(rt::Duration base, std::size_t bytes_per_second,
                                                    std::string_view what) const {
    // The mark is the byte count so far, so that bytes handed out before the bound began earn it
    // no time.
    return {std::chrono::steady_clock::now(), base, bytes_per_second, handed_out_, what};
}

namespace {

// When a bound ends: its base, plus its allowance for the bytes handed out.
std::chrono::steady_clock::time_point bound_end(const ImapReader::ExchangeBound& b, std::uint64_t handed_out) {
    auto end = b.start + b.base;
    if (b.bytes_per_second > 0) {
        const std::uint64_t bytes = handed_out - b.mark;
        const std::uint64_t rate = b.bytes_per_second;
        // Whole seconds and the remainder are converted apart, so that the factor of 1000000000
        // meets a number below rate and the product stays within 64 bits. At 8192 bytes per
        // second, 20000 bytes earn 2 s plus 3616 * 1000000000 / 8192 = 441406250 ns, about 2.44 s
        // in all.
        end += std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(bytes / rate)) +
               std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds((bytes % rate) * 1000000000u / rate));
    }
    return end;
}

std::string bound_passed(const ImapReader::ExchangeBound& b, std::uint64_t handed_out) {
    return fmt::format("{} not completed within {} s", b.what, seconds_text(bound_end(b, handed_out) - b.start));
}

}  // namespace

// Zero bytes with no error means the end of the stream; the caller tells the framer, which knows
// whether a response was cut short. Since the buffer has been handed out entirely by now, all
// bytes received so far already count towards the command bound's allowance.
rt::Task<Result<std::size_t, std::string>> ImapReader::read_more(bool timed) {
    // Called only when everything buffered has been handed out.
    begin_ = end_ = 0;
    // The TLS layer may not report the end twice; it stays the end.
    if (at_end_) co_return std::size_t{0};
    std::pair<asio::error_code, std::size_t> got;
    if (timed) {
        // The read waits for the nearest of its own time-out and the
        // exchange bounds.
        const auto now = std::chrono::steady_clock::now();
        std::optional<rt::Duration> wait;
        if (timeout_.count() > 0) wait = timeout_;
        // Remembers which bound set the wait, so that an expiry is reported as that bound and not
        // as the read's own time-out. With a 120 s time-out and 5 s left of the command bound, the
        // read waits 5 s and fails with the command's text.
        std::optional<ExchangeBound> limiting;
        const std::optional<ExchangeBound>* bounds[] = {&opening_bound, &command_bound};
        for (const auto* bound : bounds) {
            if (!*bound) continue;
            const auto left = bound_end(**bound, handed_out_) - now;
            // A bound that has already run out fails here without touching the socket.
            if (left <= rt::Duration::zero()) co_return fail(bound_passed(**bound, handed_out_));
            if (!wait || left < *wait) {
                wait = left;
                limiting = *bound;
            }
        }
        if (wait) {
            auto r = co_await rt::with_timeout(read_some(*socket_, asio::buffer(buf_)), *wait);
            if (!r) {
                if (limiting) co_return fail(bound_passed(*limiting, handed_out_));
                co_return fail(fmt::format("timed out after {} s", seconds_text(timeout_)));
            }
            got = *r;
        } else {
            got = co_await read_some(*socket_, asio::buffer(buf_));
        }
    } else {
        got = co_await read_some(*socket_, asio::buffer(buf_));
    }
    if (got.first) {
        // Set for the end of the stream and for socket errors, but not on the time-out paths
        // above: imap_framed_response relies on the difference.
        lost_ = true;
        if (is_end_of_stream(got.first)) {
            at_end_ = true;
            co_return std::size_t{0};
        }
        co_return fail(got.first.message());
    }
    if (got.second == 0) lost_ = true;
    end_ = got.second;
    co_return got.second;
}

// --- session -----------------------------------------------------------------

namespace {

// Guards the shared slot below. Readers get a copy made under the lock, so a change does not reach
// values already taken.
std::mutex timeouts_mu;
ImapTimeouts& timeouts_slot() {
    static ImapTimeouts timeouts;
    return timeouts;
}

}  // namespace

ImapTimeouts imap_timeouts() {
    std::lock_guard lock(timeouts_mu);
    return timeouts_slot();
}

void set_imap_timeouts_for_tests(const ImapTimeouts& timeouts) {
    std::lock_guard lock(timeouts_mu);
    timeouts_slot() = timeouts;
}

// The reader is built from stream_, so stream_ has to stay declared ahead of it in the class. The
// time bounds are copied once here: a later set_imap_timeouts_for_tests affects new sessions, not
// this one.
ImapSession::ImapSession(TlsStream stream) : stream_(std::move(stream)), reader(*stream_.socket) {
    const ImapTimeouts t = imap_timeouts();
    io_timeout = t.io;
    command_time = t.command;
    min_rate = t.min_rate;
    reader.set_timeout(io_timeout);
}

void ImapSession::set_io_timeout(rt::Duration d) {
    io_timeout = d;
    reader.set_timeout(d);
}

// Closes the TCP socket beneath TLS without a TLS shutdown, so there is no waiting on the peer; an
// error from closing is ignored.
void ImapSession::close() {
    asio::error_code ignored;
    stream_.socket->lowest_layer().close(ignored);
}

// The running bound is saved in the initialiser list, before the body overwrites it. The
// destructor puts it back with its old start and mark, so time spent and bytes read under this
// clock count for the outer bound too.
CommandClock::CommandClock(ImapSession& s) : reader_(s.reader), before_(s.reader.command_bound) {
    reader_.command_bound = reader_.bound_from_now(s.command_time, s.min_rate, "command");
}

CommandClock::~CommandClock() { reader_.command_bound = before_; }

void imap_note_bye(ImapSession& s, std::string_view first_line) {
    if (untagged_kind(first_line) != UntaggedKind::bye) return;
    // For "* BYE Server going down" this skips past the first space and leaves "BYE Server going
    // down"; the next line drops the three letters and the space after them.
    std::string_view rest = trim_white_space(first_line.substr(first_line.find(' ') + 1));
    rest = trim_white_space(rest.substr(std::min<std::size_t>(3, rest.size())));  // "BYE"
    std::string reason;
    for (std::size_t pos = 0; pos < rest.size() && reason.size() < 200;) {
        // Whole UTF-8 sequences only (the line is valid UTF-8 already).
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(rest[pos]);
        if (b >= 0xF0) len = 4;
        else if (b >= 0xE0) len = 3;
        else if (b >= 0xC0) len = 2;
        if (len == 1 && (b < 0x20 || b == 0x7F)) {
            ++pos;
            continue;
        }
        // A character that would cross the limit is left out whole: with 199 bytes taken, a
        // two-byte character ends the loop.
        if (reason.size() + len > 200) break;
        reason.append(rest.substr(pos, len));
        pos += len;
    }
    // A later BYE replaces an earlier one. A BYE without text stores an empty string, so s.bye
    // still shows that it came, and imap_closed_error leaves out the colon.
    s.bye = std::move(reason);
}

std::string imap_closed_error(const ImapSession& s) {
    if (!s.bye || s.bye->empty()) return "imap connection closed";
    return "imap connection closed: " + *s.bye;
}

std::string imap_current_tag(const ImapSession& s) { return fmt::format("A{:04}", s.tag_counter); }

std::string imap_next_tag(ImapSession& s) {
    s.tag_counter += 1;  // wraps from 4294967295 to 0
    // Cleared before anything is sent, so a command whose sending fails leaves the session marked
    // as out of step.
    s.in_sync = false;
    return imap_current_tag(s);
}

rt::Task<Status> imap_send_raw(ImapSession& s, std::string_view bytes) {
    // One time-out covers the whole write, however many socket writes it takes.
    auto ec = co_await rt::with_timeout(write_all(s.socket(), bytes), s.io_timeout);
    if (!ec) co_return fail(fmt::format("imap write: timed out after {} s", seconds_text(s.io_timeout)));
    if (*ec) {
        s.reader.mark_lost();
        // Once the server has said BYE a failed write is expected, so its reason is reported in
        // place of the socket's error.
        if (s.bye) co_return fail(imap_closed_error(s));
        co_return fail("imap write: " + ec->message());
    }
    // The TLS stream buffers nothing of its own: a finished write is flushed.
    co_return Status{};
}

rt::Task<Status> imap_send_line(ImapSession& s, std::string_view line) {
    // A command line never carries a line break (or a NUL) of its own,
    // whatever the texts inserted into it hold.
    std::string out;
    out.reserve(line.size() + 2);
    for (char c : line) {
        if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    }
    out += "\r\n";
    // The write works on a view of out, which lives in this coroutine's frame; awaiting here keeps
    // it alive until the write is finished.
    co_return co_await imap_send_raw(s, out);
}

std::string imap_too_many_untagged(std::size_t max_count) {
    return fmt::format("more than {} untagged responses for one command", max_count);
}

rt::Task<Result<void, std::string>> imap_frame_response(ImapReader& reader, ResponseFramer& framer, bool timed) {
    for (;;) {
        // The framer stops at the end of its response, and the bytes after it stay buffered for
        // the next framer. This is what lets pipelined answers share one socket read.
        reader.consume(framer.feed(reader.buffered()));
        if (framer.state() != ResponseFramer::State::more) co_return Result<void, std::string>{};
        // Everything buffered was taken: the next bytes come off the socket.
        auto n = co_await reader.read_more(timed);
        if (!n) co_return fail(std::move(n).error());
        // The next pass feeds an empty buffer and then finds the state the framer took on at the
        // end of the stream.
        if (*n == 0) framer.end_of_stream();
    }
}

Result<ImapResponse> imap_framed_response(const ImapSession& s, ResponseFramer& framer,
                                          Result<void, std::string> fed) {
    if (!fed) {
        // After a BYE the server's reason is the news, whatever the socket
        // says after it (a reset when our next line found it gone).
        if (s.bye && s.reader.lost()) return fail(imap_closed_error(s));
        return fail((framer.in_literal() ? "imap literal read: " : "imap read: ") + std::move(fed).error());
    }
    switch (framer.state()) {
    case ResponseFramer::State::complete:
        return framer.take();
    case ResponseFramer::State::failed:
        return fail("imap read: " + framer.failure());
    case ResponseFramer::State::ended:
        if (framer.in_literal()) return fail("imap literal read: end of stream");
        return fail(imap_closed_error(s));
    case ResponseFramer::State::more:
        break;
    }
    return fail("imap read: response not complete");
}

namespace {

// What one command has read of untagged responses so far, against its bounds.
struct UntaggedBudget {
    UntaggedKeep keep;
    std::size_t count = 0;
    std::size_t bytes = 0;

    // The min keeps the unsigned subtraction from wrapping: once bytes reaches or passes max_bytes
    // the room is 0, not a huge number.
    std::size_t room() const { return keep.max_bytes - std::min(bytes, keep.max_bytes); }
};

// A framer for one response of a command: an untagged one may bring at most
// what is left of the command's bound.
ResponseFramer command_framer(const UntaggedBudget* budget) {
    // Without a budget the response is held to the framer's default bounds alone.
    if (!budget) return ResponseFramer();
    return ResponseFramer(budget->room(), budget->keep.max_bytes);
}

std::size_t response_bytes(const ImapResponse& r) {
    std::size_t n = r.text.size();
    for (const auto& l : r.literals) n += l.size();
    return n;
}

rt::Task<Result<ImapResponse>> read_response(ImapSession& s, const UntaggedBudget* budget) {
    ResponseFramer framer = command_framer(budget);
    auto fed = co_await imap_frame_response(s.reader, framer);
    co_return imap_framed_response(s, framer, std::move(fed));
}

// One untagged response against the command's bounds; then kept (handed to
// `each`) when it is of a kind the command reads, else dropped.
Status take_untagged(ImapSession& s, UntaggedBudget& budget, ImapResponse&& r,
                     const std::function<void(ImapResponse&&)>& each) {
    // Counted before the kind is looked at, so dropped responses use up the budget as well. The
    // limit itself is allowed: with max_count 100000 the 100001st response fails.
    budget.count += 1;
    budget.bytes += response_bytes(r);
    if (budget.count > budget.keep.max_count) return fail("imap read: " + imap_too_many_untagged(budget.keep.max_count));
    if (budget.bytes > budget.keep.max_bytes) {
        return fail("imap read: " + imap_too_many_untagged_bytes(budget.keep.max_bytes));
    }
    // The kind and any BYE reason are taken from r before it is moved into each below.
    const UntaggedKind kind = untagged_kind(r.text);
    if (kind == UntaggedKind::bye) {
        imap_note_bye(s, first_line_of(r.text));
    } else {
        s.answers += 1;
    }
    if (budget.keep.keeps(kind)) each(std::move(r));
    return Status{};
}

// Loops over responses until the one that carries this tag. The caller owns the budget, so that
// responses read earlier for the same command stay counted.
rt::Task<Result<TaggedResult>> read_until_tagged(ImapSession& s, std::string_view tag, UntaggedBudget& budget,
                                                 const std::function<void(ImapResponse&&)>& each) {
    // The space belongs to the match: without it "A1000" would also accept the completion "A10000
    // OK".
    const std::string prefix = std::string(tag) + " ";
    TaggedResult result;
    for (;;) {
        // Long answers arrive many responses per socket read: a response
        // that is buffered whole is framed here without suspending.
        ResponseFramer framer = command_framer(&budget);
        s.reader.consume(framer.feed(s.reader.buffered()));
        Result<void, std::string> fed{};
        // In this state the framer has taken the whole buffer, so the call goes on from a
        // half-read response with the next socket read.
        if (framer.state() == ResponseFramer::State::more) fed = co_await imap_frame_response(s.reader, framer);
        auto resp = imap_framed_response(s, framer, std::move(fed));
        if (!resp) co_return fail(std::move(resp).error());
        // A view into resp->text, valid until resp is moved into take_untagged below; the checks
        // on it have to come before that.
        std::string_view first = first_line_of(resp->text);
        if (starts_with(first, prefix)) {
            s.answers += 1;
            // With several commands pipelined, an earlier completion leaves others outstanding.
            // After sending A0005 to A0007, reading A0005 gives false, and A0007 gives true.
            s.in_sync = tag == imap_current_tag(s);
            result.status = std::string(first.substr(prefix.size()));
            result.ok = status_is_ok(result.status);
            co_return result;
        }
        if (is_continuation(first)) {
            s.answers += 1;
            // After a continuation request the server waits for a line from the client. Sending an
            // empty one lets it go on to a completion; otherwise both sides would wait.
            auto sent = co_await imap_send_line(s, "");
            if (!sent) co_return fail(std::move(sent).error());
            continue;
        }
        if (starts_with(first, "* ")) {
            if (auto taken = take_untagged(s, budget, std::move(*resp), each); !taken) co_return fail(taken.error());
        }
        // Anything else (another tag's completion, a malformed line) is dropped.
    }
}

}  // namespace

// Starts no command clock and has no untagged budget: only the read time-out and whatever bounds
// are already set on the reader limit it. It leaves answers and in_sync as they are.
rt::Task<Result<ImapResponse>> imap_read_response(ImapSession& s) {
    auto r = co_await read_response(s, nullptr);
    if (r) imap_note_bye(s, first_line_of(r->text));
    co_return r;
}

rt::Task<Result<TaggedResult>> imap_read_until_tagged_each(ImapSession& s, std::string_view tag,
                                                           const std::function<void(ImapResponse&&)>& each,
                                                           UntaggedKeep keep) {
    // The clock and the budget belong to this one tag, so reading pipelined completions one after
    // another gives each its own time and room.
    CommandClock clock(s);
    UntaggedBudget budget{keep};
    co_return co_await read_until_tagged(s, tag, budget, each);
}

rt::Task<Result<TaggedResult>> imap_read_until_tagged(ImapSession& s, std::string_view tag, UntaggedKeep keep) {
    std::vector<ImapResponse> untagged;
    auto r = co_await imap_read_until_tagged_each(
        s, tag, [&untagged](ImapResponse&& u) { untagged.push_back(std::move(u)); }, keep);
    // After an error the responses collected so far are discarded with the local vector.
    if (r) r->untagged = std::move(untagged);
    co_return r;
}

rt::Task<Result<TaggedResult>> imap_run_command(ImapSession& s, std::string_view command, UntaggedKeep keep) {
    // The command bound starts with the reading further down; sending the line is limited by the
    // write time-out alone.
    const std::string tag = imap_next_tag(s);
    std::string line;
    line.reserve(tag.size() + 1 + command.size());
    line += tag;
    line += ' ';
    line += command;
    auto sent = co_await imap_send_line(s, line);
    if (!sent) co_return fail(std::move(sent).error());
    co_return co_await imap_read_until_tagged(s, tag, keep);
}

// Sends text up to a literal's size, waits for the go-ahead, sends the literal's bytes and carries
// on with what follows. With the head APPEND, a text part "Sent" in quotes and a literal of 310
// bytes, the first line is A0007 APPEND "Sent" {310}, then come the 310 bytes, then the line end.
rt::Task<Result<TaggedResult>> imap_run_command_with_literals(ImapSession& s, std::string_view head,
                                                              const std::vector<CommandPart>& parts,
                                                              UntaggedKeep keep) {
    const std::string tag = imap_next_tag(s);
    const std::string prefix = tag + " ";
    std::string pending = prefix + std::string(head);
    CommandClock clock(s);
    UntaggedBudget budget{keep};
    std::vector<ImapResponse> collected;
    const std::function<void(ImapResponse&&)> collect = [&collected](ImapResponse&& u) {
        collected.push_back(std::move(u));
    };
    for (const auto& part : parts) {
        if (part.kind == CommandPart::Kind::Text) {
            pending += ' ';
            pending += part.value;
            continue;
        }
        pending += fmt::format(" {{{}}}", part.value.size());
        auto sent = co_await imap_send_line(s, pending);
        if (!sent) co_return fail(std::move(sent).error());
        pending.clear();
        // The literal may not be sent until the server asks for it. Untagged responses can arrive
        // first; they go into the same collection and budget as those of the final answer.
        for (;;) {
            auto resp = co_await read_response(s, &budget);
            if (!resp) co_return fail(std::move(resp).error());
            std::string_view first = first_line_of(resp->text);
            if (starts_with(first, prefix)) {
                s.answers += 1;
                // The completion came instead of the go-ahead, so the command is over and the
                // literal stays unsent: the connection stands between two commands and can be used
                // again.
                s.in_sync = true;
                co_return fail("server rejected literal: " + std::string(first.substr(prefix.size())));
            }
            if (is_continuation(first)) {
                s.answers += 1;
                break;
            }
            if (starts_with(first, "* ")) {
                if (auto taken = take_untagged(s, budget, std::move(*resp), collect); !taken) {
                    co_return fail(taken.error());
                }
            }
        }
        // Sent raw, because imap_send_line would strip line breaks and NULs, and the server
        // expects exactly the number of bytes announced.
        auto wrote = co_await imap_send_raw(s, part.value);
        if (!wrote) co_return fail(std::move(wrote).error());
    }
    // Even when the last part was a literal and pending is empty, this line is needed: its CRLF
    // ends the command.
    auto sent = co_await imap_send_line(s, pending);
    if (!sent) co_return fail(std::move(sent).error());
    // Calls the inner reader and not imap_read_until_tagged, which would start a fresh clock and
    // budget in the middle of the command.
    auto done = co_await read_until_tagged(s, tag, budget, collect);
    if (!done) co_return fail(std::move(done).error());
    done->untagged = std::move(collected);
    co_return done;
}

}  // namespace halvrin::mail
