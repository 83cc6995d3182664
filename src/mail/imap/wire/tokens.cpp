/*
 * Cuts IMAP response text into words, tokens, numbers and UID ranges, and writes UID sets and
 * quoted strings for commands. The splitters work on UTF-8 characters, so Unicode white space also
 * separates, while case folding and digits are ASCII only. Number reading rests on parse_u64:
 * parse_u32 narrows its result, and the range reader builds on that. read_uid_ranges walks a set
 * piece by piece, and parse_uid_set expands what it hands over within fixed limits.
 */
#include "mail/imap/wire/tokens.hpp"

#include "core/text/text.hpp"

#include <algorithm>

namespace halvrin::mail {
namespace {

// Length in bytes of the White_Space character at `pos`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
    const auto d = text::decode_utf8(text, pos);
    // An invalid byte counts as no white space, so it stays inside its token.
    return (d.valid && is_white_space(d.cp)) ? d.len : 0;
}

}  // namespace

// The pieces are views into the given text and are valid only as long as it is.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = 0;
    bool in_piece = false;
    while (pos < text.size()) {
        // ASCII is told apart byte by byte; only the rest is decoded (a
        // SEARCH answer of 100,000 UIDs is some 600 KB of digits and blanks).
        const auto byte = static_cast<unsigned char>(text[pos]);
        bool ws = false;
        std::size_t len = 1;
        if (byte < 0x80) {
            ws = is_white_space(byte);
        } else {
            const auto d = text::decode_utf8(text, pos);
            ws = d.valid && is_white_space(d.cp);
            len = d.len;
        }
        if (ws && in_piece) {
            out.push_back(text.substr(start, pos - start));
            in_piece = false;
        } else if (!ws && !in_piece) {
            start = pos;
            in_piece = true;
        }
        pos += len;
    }
    // A piece that runs to the end has no white space after it to close it in the loop.
    if (in_piece) out.push_back(text.substr(start));
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    // Equal sizes also make the index valid for both texts in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view first_line(std::string_view text) noexcept {
    const auto lf = text.find('\n');
    // Without an LF the text comes back whole, a CR at its end included.
    if (lf == std::string_view::npos) return text;
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view leading_digits(std::string_view text) noexcept {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return text.substr(0, n);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    // Only one sign is taken: "++5" fails at the digit test, and a lone "+" is empty by the next
    // line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With value 1844674407370955161 a
        // digit 5 still fits and gives the 64-bit maximum; a digit 6 lowers the bound by one and
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
    const auto v = parse_u64(text);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::vector<std::string> split_imap_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size()) {
            const std::size_t n = white_space_at(text, pos);
            if (n == 0) break;
            pos += n;
        }
        if (pos >= text.size()) break;
        // A quote opens a string only at the start of a token; inside an atom, as in a"b, it is an
        // ordinary character. An empty string "" still yields an empty token, so later tokens keep
        // their positions. Without a closing quote the string runs to the end of the text.
        if (text[pos] == '"') {
            ++pos;
            std::string token;
            while (pos < text.size()) {
                const char c = text[pos];
                if (c == '"') {
                    ++pos;
                    break;
                }
                if (c == '\\') {
                    ++pos;  // a trailing lone backslash is dropped
                    if (pos < text.size()) token.push_back(text[pos++]);
                    continue;
                }
                token.push_back(c);
                ++pos;
            }
            tokens.push_back(std::move(token));
        } else {
            const std::size_t start = pos;
            while (pos < text.size() && white_space_at(text, pos) == 0)
                pos += text::decode_utf8(text, pos).len;
            tokens.emplace_back(text.substr(start, pos - start));
        }
    }
    return tokens;
}

std::optional<std::uint64_t> literal_length(std::string_view line) {
    line = trim_white_space_end(line);
    if (line.empty() || line.back() != '}') return std::nullopt;
    // The last brace is the one that counts, since a mailbox name earlier on the line may hold one
    // too.
    const auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // Leaves out both braces: for "{123+}" this is "123+", and the loop below takes off the plus.
    std::string_view count = line.substr(open + 1, line.size() - open - 2);
    while (!count.empty() && count.back() == '+') count.remove_suffix(1);
    return parse_u64(count);
}

void read_uid_ranges(std::string_view text, const std::function<bool(UidRange)>& take) {
    if (text.empty()) return;
    std::size_t start = 0;
    // The comparison includes the size so that the empty piece after a trailing comma is still
    // visited; after the last piece start is size + 1, which ends the loop.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = text.substr(start, comma - start);
        start = comma + 1;

        const auto colon = piece.find(':');
        std::optional<UidRange> range;
        if (colon != std::string_view::npos) {
            const auto a = parse_u32(piece.substr(0, colon));
            const auto b = parse_u32(piece.substr(colon + 1));
            // Both ends must read, so "5:*" leaves the range empty and is skipped. Ordering them
            // here lets receivers rely on first <= last.
            if (a && b) range = UidRange{std::min(*a, *b), std::max(*a, *b)};
        } else if (const auto uid = parse_u32(piece)) {
            range = UidRange{*uid, *uid};
        }
        if (range && !take(*range)) return;
    }
}

std::vector<std::uint32_t> parse_uid_set(std::string_view text) {
    std::vector<std::uint32_t> out;
    read_uid_ranges(text, [&out](UidRange r) {
        // The difference is one less than the count: 1:100000 gives 99999 and is expanded,
        // 1:100001 is not. Returning true skips just this piece and goes on with the next.
        if (r.last - r.first >= kMaxUidRangeSpan) return true;
        const std::size_t count = std::size_t{r.last - r.first} + 1;
        // A smaller piece later in the set may still fit after a larger one was passed over.
        if (out.size() + count > kMaxUidSetSize) return true;
        // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and
        // the loop would not end for a range with that last UID.
        for (std::uint64_t uid = r.first; uid <= r.last; ++uid) out.push_back(static_cast<std::uint32_t>(uid));
        return true;
    });
    return out;
}

std::string format_uid_set(std::span<const std::uint32_t> uids) {
    std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
    std::sort(sorted.begin(), sorted.end());
    // unique removes only neighbouring repeats, hence the sort before it. A repeat left in would
    // also break a run, as the test below looks for a step of exactly one.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string out;
    std::size_t i = 0;
    // Each pass writes one run from i to j: 7,2,1,3,2 is sorted to 1,2,3,7 and comes out as
    // "1:3,7". No UIDs give an empty string.
    while (i < sorted.size()) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
        if (!out.empty()) out.push_back(',');
        out += std::to_string(sorted[i]);
        if (j > i) {
            out.push_back(':');
            out += std::to_string(sorted[j]);
        }
        i = j + 1;
    }
    return out;
}

Result<std::string> imap_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes would be negative and fall under the 0x20 test; the
        // cast keeps them out of it.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return fail("invalid character in IMAP string");
        if (ch == '\\' || ch == '"') out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

}  // namespace halvrin::mail
