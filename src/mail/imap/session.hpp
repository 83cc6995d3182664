// One IMAP connection and the tagged command exchange every command is built
// from: tags, command lines, responses with their literals (framed by
// imap/wire/framing.hpp), completions, synchronising literals.
//
// A session belongs to one task at a time and runs one command at a time.
// After a transport error (every error here except "server rejected
// literal: {}") the connection's state is unknown and the owner drops it.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/imap/wire/framing.hpp"
#include "mail/imap/wire/types.hpp"
#include "mail/tls/tls_connect.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail {

// The bounds on one response (kMaxImapLineBytes, kMaxImapLiteralBytes,
// kMaxImapResponseBytes) are the framing's, in imap/wire/framing.hpp.

// Bounds on the untagged responses of one command, counted over every one
// that arrives before its completion, kept or dropped. Beyond them the
// command ends with "imap read: more than {} untagged responses for one
// command" or "imap read: more than {} bytes of untagged responses for one
// command". The message fetches raise the byte bound to a whole response;
// a command whose answer grows with the mailbox (a FETCH over many UIDs)
// raises the count by the UIDs it asks for, as the header listing does.
inline constexpr std::size_t kMaxUntaggedResponses = 100000;
inline constexpr std::size_t kMaxUntaggedBytes = 64u << 20;

// Time bounds. Each single read or write waits at most kImapIoTimeout. On
// top of that, opening a connection (TCP, TLS, greeting, authentication)
// must be done within kImapOpenTimeout, and a command's answer must be
// complete within kImapCommandTime plus one second for every kImapMinRate
// bytes received for it so far: an answer of any length arrives in time on
// any link faster than kImapMinRate (64 kbit/s; a listing of 100,000 headers,
// some 50 MB, earns well over an hour), while a server that trickles earns
// next to nothing and is cut off after about kImapCommandTime. A server
// that keeps sending at kImapMinRate meets the untagged bounds above first
// (kMaxUntaggedBytes at kImapMinRate: about 2 hours; a message fetch, with
// its larger bound, about 18 hours).
inline constexpr std::chrono::seconds kImapIoTimeout{120};
inline constexpr std::chrono::seconds kImapCommandTime{120};
inline constexpr std::size_t kImapMinRate = 8 * 1024;  // bytes per second
inline constexpr std::chrono::seconds kImapOpenTimeout{120};

// The time bounds every new session starts with; tests shorten them.
struct ImapTimeouts {
    rt::Duration io = kImapIoTimeout;
    rt::Duration command = kImapCommandTime;
    std::size_t min_rate = kImapMinRate;
    rt::Duration open = kImapOpenTimeout;
};
ImapTimeouts imap_timeouts();
void set_imap_timeouts_for_tests(const ImapTimeouts& timeouts);

// Which untagged responses a command keeps (bits of UntaggedKind; the others
// are dropped as they arrive) and the bounds on all it reads.
struct UntaggedKeep {
    std::uint32_t kinds = ~0u;
    std::size_t max_count = kMaxUntaggedResponses;
    std::size_t max_bytes = kMaxUntaggedBytes;

    bool keeps(UntaggedKind kind) const noexcept { return (kinds & static_cast<std::uint32_t>(kind)) != 0; }
};
// Keeps only the given kinds, with the default bounds.
template <class... Kinds>
constexpr UntaggedKeep keep_untagged(Kinds... kinds) {
    return UntaggedKeep{(0u | ... | static_cast<std::uint32_t>(kinds))};
}

// ImapResponse (text and literals) and CommandPart (text or literal argument
// piece) are shared with the response parsers.

// The outcome of one tagged command. `ok` false (NO, BAD) is no error of the
// exchange: the caller words its own failure from `status`.
struct TaggedResult {
    std::vector<ImapResponse> untagged;  // the kept responses whose first line begins "* "
    std::string status;                  // the completion line after tag and space
    bool ok = false;                     // status begins "OK" (any letter case)
};

// The buffered read side of a session: bytes off the socket, handed to the
// framing (imap_frame_response).
class ImapReader {
public:
    static constexpr std::size_t kBufferSize = 32768;  // two TLS records
    explicit ImapReader(TlsSocket& socket) : socket_(&socket), buf_(kBufferSize) {}

    // What is buffered and not yet handed out; consume(n) hands out its
    // first n bytes (n at most the buffered size).
    std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) {
        begin_ += n;
        handed_out_ += n;
    }
    // Refills the buffer with one socket read, once everything buffered has
    // been handed out; gives the bytes read (0: the stream ended). When
    // `timed` the read waits at most the reader's time-out and the exchange
    // bounds below ("timed out after {} s", the bounds' texts).
    rt::Task<Result<std::size_t, std::string>> read_more(bool timed = true);
    void set_timeout(rt::Duration d) { timeout_ = d; }
    // The peer ended the stream or a socket operation failed (not a time-out):
    // the connection is gone.
    bool lost() const { return lost_; }
    void mark_lost() { lost_ = true; }

    // Bounds on a whole exchange, on top of the time-out of each read: a
    // timed read fails once one of them has passed. The command bound lasts
    // `base` plus one second per `bytes_per_second` bytes handed out since it
    // began ("command not completed within {} s"); the opening bound is a
    // fixed instant ("connection opening not completed within {} s").
    struct ExchangeBound {
        std::chrono::steady_clock::time_point start;
        rt::Duration base{};
        std::size_t bytes_per_second = 0;  // 0: the bound does not grow
        std::uint64_t mark = 0;            // bytes handed out when it began
        std::string_view what;
    };
    std::optional<ExchangeBound> command_bound;
    std::optional<ExchangeBound> opening_bound;
    ExchangeBound bound_from_now(rt::Duration base, std::size_t bytes_per_second, std::string_view what) const;

private:
    TlsSocket* socket_;
    rt::Duration timeout_{kImapIoTimeout};
    bool at_end_ = false;
    bool lost_ = false;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t handed_out_ = 0;  // bytes handed out since the start
};

class ImapSession {
    TlsStream stream_;  // first: the reader points into it

public:
    explicit ImapSession(TlsStream stream);
    ImapSession(ImapSession&&) = default;
    ImapSession& operator=(ImapSession&&) = default;

    ImapReader reader;
    std::optional<std::string> selected;                  // last successful SELECT
    std::optional<std::vector<std::string>> capabilities;  // upper-cased, cached once
    std::optional<Namespaces> namespaces;                 // asked once (imap/folders.hpp)
    std::uint32_t tag_counter = 0;
    bool qresync_enabled = false;
    // Upper bound of each single read or write of the exchange. Read it
    // freely; change it with set_io_timeout so the reader follows.
    rt::Duration io_timeout = kImapIoTimeout;
    void set_io_timeout(rt::Duration d);
    // The command bound (see kImapCommandTime), from imap_timeouts().
    rt::Duration command_time = kImapCommandTime;
    std::size_t min_rate = kImapMinRate;
    // What the server's last untagged BYE said: the reason given when the
    // connection then closes ("imap connection closed: {}").
    std::optional<std::string> bye;
    // Every response of the server to a command (completions, continuation
    // requests, untagged answers other than BYE) counts one: a command that
    // failed while this stayed put got no answer at all.
    std::uint64_t answers = 0;
    // The last command sent has been answered with its completion: the
    // connection stands between two commands.
    bool in_sync = true;
    // The tag of an UNSELECT sent when the session was last given back to
    // the mail commands' pool, whose answer the next borrower reads first
    // (so that giving a session back costs no round trip).
    std::optional<std::string> pending_unselect;

    TlsSocket& socket() { return *stream_.socket; }
    // Closes the connection at once (no LOGOUT).
    void close();
};

// Runs the command bound of the session's reader for as long as it lives
// (a bound already running is set aside and comes back afterwards).
class CommandClock {
public:
    explicit CommandClock(ImapSession& s);
    ~CommandClock();
    CommandClock(const CommandClock&) = delete;
    CommandClock& operator=(const CommandClock&) = delete;

private:
    ImapReader& reader_;
    std::optional<ImapReader::ExchangeBound> before_;
};

// Remembers the reason of an untagged BYE line (its text after "BYE",
// control characters left out, at most 200 bytes) in `s.bye`.
void imap_note_bye(ImapSession& s, std::string_view first_line);
// "imap connection closed", with ": " and the BYE reason when there is one.
std::string imap_closed_error(const ImapSession& s);

// "A" and the next counter value, at least four digits ("A0001", "A10000").
std::string imap_next_tag(ImapSession& s);
// The tag of the last command sent.
std::string imap_current_tag(const ImapSession& s);

// Errors: "imap write: {}", "imap flush: {}"; imap_closed_error when the
// server had said BYE.
rt::Task<Status> imap_send_raw(ImapSession& s, std::string_view bytes);
// Sends the line without any CR, LF or NUL it holds, then CRLF.
rt::Task<Status> imap_send_line(ImapSession& s, std::string_view line);

// "more than {} untagged responses for one command".
std::string imap_too_many_untagged(std::size_t max_count);

// Feeds the framer from the reader until it holds a whole response, broke a
// bound or saw the stream end (its state says which). An error only when a
// socket read failed: the read's text.
rt::Task<Result<void, std::string>> imap_frame_response(ImapReader& reader, ResponseFramer& framer,
                                                        bool timed = true);
// The framer's outcome after imap_frame_response, worded for the session:
// "imap read: {}" (a broken bound, a failed read), "imap literal read: {}"
// (a failed read or the end of the stream inside a literal), or
// imap_closed_error (the end of the stream, or a socket that failed after
// the server said BYE).
Result<ImapResponse> imap_framed_response(const ImapSession& s, ResponseFramer& framer,
                                          Result<void, std::string> fed);

// One response, read under the session's time-outs. Errors: those of
// imap_framed_response.
rt::Task<Result<ImapResponse>> imap_read_response(ImapSession& s);
// Reads until the completion of `tag`, keeping the untagged responses of the
// kinds `keep` names; answers a continuation request with an empty line. The
// reading runs under the command bound (CommandClock).
rt::Task<Result<TaggedResult>> imap_read_until_tagged(ImapSession& s, std::string_view tag, UntaggedKeep keep = {});
// The same, handing each kept untagged response to `each` as it arrives
// instead of keeping it (the result's `untagged` stays empty): long answers
// are then processed while the rest is still on its way.
rt::Task<Result<TaggedResult>> imap_read_until_tagged_each(ImapSession& s, std::string_view tag,
                                                           const std::function<void(ImapResponse&&)>& each,
                                                           UntaggedKeep keep = {});
// Tags, sends and reads one command (`command` is the line without the tag).
rt::Task<Result<TaggedResult>> imap_run_command(ImapSession& s, std::string_view command, UntaggedKeep keep = {});
// Like imap_run_command with synchronising literals among the arguments.
// A completion while a literal waits for its go-ahead: "server rejected
// literal: {}". One command bound covers the whole command.
rt::Task<Result<TaggedResult>> imap_run_command_with_literals(ImapSession& s, std::string_view head,
                                                              const std::vector<CommandPart>& parts,
                                                              UntaggedKeep keep = {});

}  // namespace halvrin::mail
