// The one framing of IMAP server responses: bytes as they come off the
// connection, cut into whole responses (lines and the literals they
// announce), with the bounds on what a server may make us hold. The session
// feeds it from its socket, the IDLE connection likewise, the fuzz target and
// the tests from memory.
#pragma once

#include "mail/imap/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// Bounds on what a server may make us hold. A response line, a literal or a
// response beyond them ends the read with an "imap read: …" error naming the
// limit, instead of an allocation of whatever size the server announces.
inline constexpr std::size_t kMaxImapLineBytes = 64u << 20;
inline constexpr std::size_t kMaxImapLiteralBytes = 256u << 20;
inline constexpr std::size_t kMaxImapResponseBytes = 512u << 20;

// The first limit that a literal of `announced` bytes breaks in a response
// of `response_bytes` bytes so far, as the text after "imap read: ": the
// literal's (kMaxImapLiteralBytes), the response's (kMaxImapResponseBytes),
// or, for an untagged response with `untagged_room` bytes left of its
// command's bound of `untagged_max`, the command's. None when it fits.
std::optional<std::string> imap_literal_over_limit(std::uint64_t announced, std::size_t response_bytes,
                                                   std::size_t untagged_room, std::size_t untagged_max);

// "more than {} bytes of untagged responses for one command".
std::string imap_too_many_untagged_bytes(std::size_t max_bytes);

// Frames one response. Each line ends at LF; CR and LF at its end are cut
// off and the line is made valid UTF-8 (ill-formed sequences as U+FFFD). A
// line that ends in "{n}" or "{n+}" announces a literal: its n bytes follow
// the line end and go to `literals` untouched, and the response goes on with
// the line after them (joined to the text by "\n"). The response is whole at
// the end of a line that announces nothing.
//
// Bytes are fed as they arrive, in pieces of any size; the framer takes no
// byte beyond its response, so what is left belongs to the next one.
class ResponseFramer {
public:
    enum class State {
        more,      // needs more bytes
        complete,  // a whole response is ready: take()
        failed,    // a bound was broken: failure() names it
        ended,     // the stream ended before the response was whole
    };

    // `untagged_room` and `untagged_max`: the bytes an untagged response may
    // still bring to its command, and the command's whole bound (for the
    // text); the defaults bound nothing but the response itself.
    explicit ResponseFramer(std::size_t untagged_room = SIZE_MAX, std::size_t untagged_max = SIZE_MAX)
        : untagged_room_(untagged_room), untagged_max_(untagged_max) {}

    // Takes bytes from the front of `data` and gives how many it took: all
    // of them while the state stays `more`, else up to the end of the
    // response or the byte that broke a bound.
    std::size_t feed(std::string_view data);
    // The stream ended. A line begun counts as a line (a response may then
    // still be whole); inside a literal, or with nothing begun, the state
    // becomes `ended`.
    void end_of_stream();

    State state() const noexcept { return state_; }
    // Whether the framer is (or was, when the stream ended) inside a literal.
    bool in_literal() const noexcept { return literal_left_ > 0; }
    // Whether nothing of a response has arrived yet.
    bool untouched() const noexcept { return response_.text.empty() && partial_.empty() && !line_done_; }
    // The broken bound, as the text after "imap read: ".
    const std::string& failure() const noexcept { return failure_; }
    // The whole response (state `complete`); the framer is then spent.
    ImapResponse take() { return std::move(response_); }

private:
    void finish_line(std::string_view raw);

    std::size_t untagged_room_;
    std::size_t untagged_max_;
    ImapResponse response_;
    std::string partial_;         // a line whose end has not arrived yet
    std::size_t literal_left_ = 0;
    std::size_t counted_ = 0;     // the response's bytes so far, for the bounds
    bool line_done_ = false;      // at least one line is in `response_`
    State state_ = State::more;
    std::string failure_;
};

}  // namespace halvrin::mail
