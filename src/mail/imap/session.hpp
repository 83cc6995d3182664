// One IMAP connection and the tagged command exchange every command is built
// from: tags, command lines, responses with their literals, completions,
// synchronising literals, and the wait race of an IDLE connection.
//
// A session belongs to one task at a time and runs one command at a time.
// After a transport error (every error here except "server rejected
// literal: {}") the connection's state is unknown and the owner drops it.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/parse/imap_types.hpp"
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

// Bounds on what a server may make us hold. A response line or a literal
// beyond them ends the read with an "imap read: …" error instead of an
// allocation of whatever size the server announces.
inline constexpr std::size_t kMaxImapLineBytes = 64u << 20;
inline constexpr std::size_t kMaxImapLiteralBytes = 256u << 20;
inline constexpr std::size_t kMaxImapResponseBytes = 512u << 20;

// How long one read or write may wait before the session gives up.
inline constexpr std::chrono::seconds kImapIoTimeout{120};

// ImapResponse (text and literals) and CommandPart (text or literal argument
// piece) are shared with the response parsers.

// The outcome of one tagged command. `ok` false (NO, BAD) is no error of the
// exchange: the caller words its own failure from `status`.
struct TaggedResult {
    std::vector<ImapResponse> untagged;  // responses whose first line begins "* "
    std::string status;                  // the completion line after tag and space
    bool ok = false;                     // status begins "OK" (any letter case)
};

// The buffered read side of a session: lines and literals.
class ImapReader {
public:
    static constexpr std::size_t kBufferSize = 32768;  // two TLS records
    explicit ImapReader(TlsSocket& socket) : socket_(&socket), buf_(kBufferSize) {}

    // Appends bytes up to and including the next LF (or up to the end of the
    // stream) to `line`; gives the number of bytes appended (0: end of
    // stream). Each socket read waits at most the reader's time-out when
    // `timed`. Fails when the line would grow past `max_line` bytes.
    rt::Task<Result<std::size_t, std::string>> read_line(std::string& line, std::size_t max_line, bool timed = true);
    // Reads exactly n bytes into out (appending). "end of stream" when the
    // stream ends first.
    rt::Task<Result<void, std::string>> read_exact(std::string& out, std::size_t n);
    // Whether a whole line is already buffered (no read needed).
    bool has_buffered_line() const;
    // What is buffered and not yet handed out; consume(n) hands out its
    // first n bytes (n at most the buffered size).
    std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) { begin_ += n; }
    void set_timeout(rt::Duration d) { timeout_ = d; }

private:
    rt::Task<Result<std::size_t, std::string>> fill(bool timed);
    TlsSocket* socket_;
    rt::Duration timeout_{kImapIoTimeout};
    bool at_end_ = false;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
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
    std::uint32_t tag_counter = 0;
    bool qresync_enabled = false;
    // True once the server accepted UTF-8 mailbox names (ENABLE UTF8=ACCEPT);
    // until then non-ASCII names travel in modified UTF-7.
    bool utf8_enabled = false;
    // Upper bound of each single read or write of the exchange. Read it
    // freely; change it with set_io_timeout so the reader follows.
    rt::Duration io_timeout = kImapIoTimeout;
    void set_io_timeout(rt::Duration d);

    TlsSocket& socket() { return *stream_.socket; }
    // Closes the connection at once (no LOGOUT).
    void close();
};

// "A" and the next counter value, at least four digits ("A0001", "A10000").
std::string imap_next_tag(ImapSession& s);

// Errors: "imap write: {}", "imap flush: {}".
rt::Task<Status> imap_send_raw(ImapSession& s, std::string_view bytes);
// Sends the line without any CR, LF or NUL it holds, then CRLF.
rt::Task<Status> imap_send_line(ImapSession& s, std::string_view line);

// Errors: "imap read: {}", "imap connection closed", "imap literal read: {}".
rt::Task<Result<ImapResponse>> imap_read_response(ImapSession& s);
// Reads until the completion of `tag`; answers a continuation request with an
// empty line.
rt::Task<Result<TaggedResult>> imap_read_until_tagged(ImapSession& s, std::string_view tag);
// The same, handing each untagged response to `each` as it arrives instead of
// keeping it (the result's `untagged` stays empty): long answers are then
// processed while the rest is still on its way.
rt::Task<Result<TaggedResult>> imap_read_until_tagged_each(ImapSession& s, std::string_view tag,
                                                           const std::function<void(ImapResponse&&)>& each);
// Tags, sends and reads one command (`command` is the line without the tag).
rt::Task<Result<TaggedResult>> imap_run_command(ImapSession& s, std::string_view command);
// Like imap_run_command with synchronising literals among the arguments.
// A completion while a literal waits for its go-ahead: "server rejected
// literal: {}".
rt::Task<Result<TaggedResult>> imap_run_command_with_literals(ImapSession& s, std::string_view head,
                                                              const std::vector<CommandPart>& parts);

// The outcome of idle_wait_race.
struct IdleWake {
    enum class Kind { LineRead, ReadFailed, Stopped, DeadlineReached };
    Kind kind = Kind::DeadlineReached;
    std::size_t bytes = 0;  // LineRead: bytes appended; 0 means the server closed
    std::string error;      // ReadFailed: the read's error text
    bool stopped = false;   // Stopped: the signal's value
};

// Waits for whichever comes first: a line (up to and including LF, appended to
// `line`), the stop signal, or the deadline. Ready branches are checked from a
// randomly drawn start, so none is favoured. Bytes already moved into `line`
// stay there when another branch wins; the reader's own buffer keeps the rest.
rt::Task<IdleWake> idle_wait_race(ImapSession& s, std::string& line, rt::StopSignal& stop,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace halvrin::mail
