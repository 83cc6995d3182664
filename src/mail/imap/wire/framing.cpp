/*
 * Cuts a byte stream into single responses, each a text with its literals kept apart. feed
 * alternates between collecting a line and collecting the literal that line announced; finish_line
 * decides which comes next, or that the response is complete. Work goes on only while state_ is
 * `more`, so once a response is complete, failed or ended, further input is left unconsumed. The
 * size limits are checked before a literal's bytes are taken.
 */
#include "mail/imap/wire/framing.hpp"

#include "core/text/text.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace halvrin::mail {

std::string imap_too_many_untagged_bytes(std::size_t max_bytes) {
    return fmt::format("more than {} bytes of untagged responses for one command", max_bytes);
}

std::optional<std::string> imap_literal_over_limit(std::uint64_t announced, std::size_t response_bytes,
                                                   std::size_t untagged_room, std::size_t untagged_max) {
    if (announced > kMaxImapLiteralBytes) {
        return fmt::format("literal of {} bytes exceeds the limit of {} bytes", announced, kMaxImapLiteralBytes);
    }
    // The check above must come first: a huge announced number could wrap this sum to a small one.
    const std::uint64_t whole = response_bytes + announced;
    if (whole > kMaxImapResponseBytes) {
        return fmt::format("response of {} bytes exceeds the limit of {} bytes", whole, kMaxImapResponseBytes);
    }
    if (whole > untagged_room) return imap_too_many_untagged_bytes(untagged_max);
    return std::nullopt;
}

std::size_t ResponseFramer::feed(std::string_view data) {
    std::size_t pos = 0;
    while (pos < data.size() && state_ == State::more) {
        // Literal bytes are counted, not scanned, so a line feed inside them ends nothing.
        if (literal_left_ > 0) {
            const std::size_t take = std::min(literal_left_, data.size() - pos);
            response_.literals.back().append(data.data() + pos, take);
            pos += take;
            literal_left_ -= take;
            continue;
        }
        const void* lf = std::memchr(data.data() + pos, '\n', data.size() - pos);
        const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) + 1 : data.size();
        // Counts the part kept from earlier calls and the line ending too, so a line without end
        // cannot grow partial_ past the limit.
        if (partial_.size() + (end - pos) > kMaxImapLineBytes) {
            failure_ = fmt::format("response line longer than {} bytes", kMaxImapLineBytes);
            state_ = State::failed;
            return pos;
        }
        if (!lf) {
            partial_.append(data.data() + pos, end - pos);
            return end;
        }
        if (partial_.empty()) {
            finish_line(data.substr(pos, end - pos));
        } else {
            partial_.append(data.data() + pos, end - pos);
            // finish_line gets a view of partial_, which may be cleared only afterwards.
            finish_line(partial_);
            partial_.clear();
        }
        pos = end;
        // A literal that has fully arrived is taken in one piece.
        if (literal_left_ > 0 && data.size() - pos >= literal_left_) {
            response_.literals.back().assign(data.data() + pos, literal_left_);
            pos += literal_left_;
            literal_left_ = 0;
        }
    }
    // Bytes past this position belong to the next response: "* 1 EXISTS\r\n* 2" returns 12.
    return pos;
}

void ResponseFramer::end_of_stream() {
    if (state_ != State::more) return;
    if (literal_left_ == 0 && !partial_.empty()) {
        std::string line = std::move(partial_);
        partial_.clear();
        finish_line(line);
    }
    // Still `more` here means the stream stopped between responses, inside a literal, or before
    // the text that follows one.
    if (state_ == State::more) state_ = State::ended;
}

void ResponseFramer::finish_line(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    const std::size_t start = response_.text.size();
    // Almost every line is valid UTF-8 already: it is taken as it is.
    if (text::is_valid_utf8(raw)) response_.text.append(raw);
    else response_.text += text::make_valid_utf8(raw);
    line_done_ = true;
    // Taken after any UTF-8 repair, and valid only until the text grows again below.
    const std::string_view line = std::string_view(response_.text).substr(start);
    counted_ += line.size();
    const auto announced = literal_length(line);
    if (!announced) {
        state_ = State::complete;
        return;
    }
    // The command's bound applies to untagged responses only.
    const bool untagged = response_.text.starts_with("* ");
    // counted_ holds the line but not yet the literal, which the check adds itself: 21 bytes of
    // line announcing {5} are tested as 26.
    if (auto over = imap_literal_over_limit(*announced, counted_, untagged ? untagged_room_ : SIZE_MAX,
                                            untagged ? untagged_max_ : SIZE_MAX)) {
        failure_ = std::move(*over);
        state_ = State::failed;
        return;
    }
    const auto size = static_cast<std::size_t>(*announced);
    counted_ += size;
    // This line feed marks where the literal belongs; FetchReader::literal searches for it.
    response_.text += '\n';
    response_.literals.emplace_back();
    // Grow with what actually arrives; a large announcement alone costs at
    // most this much up front.
    response_.literals.back().reserve(std::min<std::size_t>(size, 1u << 20));
    // For {0} this stays 0: the literal is an empty string and the next line is read at once.
    literal_left_ = size;
}

}  // namespace halvrin::mail
