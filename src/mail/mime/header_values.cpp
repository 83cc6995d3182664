/*
 * Decodes header values in two stages. A value first goes to the direct reader, and when that
 * answers nullopt the same value goes unchanged to the GMime reader, so a direct reader has to
 * refuse whenever it might differ from GMime. The functions at the end join the two stages, and a
 * caller cannot tell which one answered. No state is kept between calls apart from GMime's
 * one-time start, which runs when a GMime reader is first reached. The direct date and message_id
 * nest two optionals: the outer one says whether the shape was read, the inner one holds the
 * answer.
 */
#include "mail/mime/header_values.hpp"

#include "core/text/ascii.hpp"
#include "mail/mime/gmime.hpp"
#include "mail/mime/parts.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "core/text/text.hpp"

#include <gmime/gmime.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace halvrin::mail {

// --- GMime ---------------------------------------------------------------------

std::optional<std::string> date_text(GDateTime* dt) {
    if (!dt) return std::nullopt;
    // The fields are the clock time in the date's own zone, not UTC, so the text is ambiguous
    // without the suffix added below.
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(dt),
                                  g_date_time_get_month(dt), g_date_time_get_day_of_month(dt),
                                  g_date_time_get_hour(dt), g_date_time_get_minute(dt), g_date_time_get_second(dt));
    // GLib gives the offset in microseconds, so dividing by G_TIME_SPAN_MINUTE yields signed whole
    // minutes. An offset shorter than a minute becomes 0 and prints as "Z".
    const GTimeSpan offset = g_date_time_get_utc_offset(dt);
    const long long minutes = offset / G_TIME_SPAN_MINUTE;
    if (minutes == 0) {
        out += 'Z';
    } else {
        // The sign comes off before / and %, which would otherwise both give negative parts. An
        // offset of -210 minutes becomes 210, then 3 and 30, and prints as "-03:30".
        const long long m = minutes < 0 ? -minutes : minutes;
        out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
    return out;
}

namespace header_value {

// The bound is inclusive: 500 colons pass, 501 do not. This is a flat scan, so a hostile nesting
// depth costs no stack here.
bool address_value_bounded(std::string_view value) noexcept {
    return static_cast<std::size_t>(std::count(value.begin(), value.end(), ':')) <= kMaxAddressColons;
}

// Removes the break but not the white space that opens the continuation line, so "a\r\n b" becomes
// "a b" and the words stay apart.
std::string unfolded(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\n') continue;
        // The CR is dropped here and its LF on the next pass. A CR without an LF after it is
        // ordinary content and is copied.
        if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
        out += value[i];
    }
    return std::string(trim_white_space(out));
}

namespace {

// An empty value gives no entries rather than one empty entry.
std::vector<std::string> unparsed_addresses(std::string_view value) {
    if (value.empty()) return {};
    return {text::make_valid_utf8(value)};
}

}  // namespace
}  // namespace header_value

namespace header_value::gmime {

std::string text(std::string_view value) {
    ensure_gmime();
    // The C function needs a terminating NUL, which a string_view does not promise, hence the
    // temporary string; it lives until the call returns. The result belongs to this function and
    // must go to g_free, which accepts null.
    char* decoded = g_mime_utils_header_decode_text(nullptr, std::string(value).c_str());
    std::string out = decoded ? text::make_valid_utf8(decoded) : std::string();
    g_free(decoded);
    return out;
}

std::vector<std::string> addresses(std::string_view value) {
    // This test has to come before the parse, since GMime's recursion cannot be stopped once it
    // has begun.
    if (!address_value_bounded(value)) return unparsed_addresses(value);
    ensure_gmime();
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, std::string(value).c_str()));
    return address_strings(list.get());
}

std::optional<std::string> date(std::string_view value) {
    ensure_gmime();
    GDateTime* dt = g_mime_utils_header_decode_date(std::string(value).c_str());
    auto out = date_text(dt);
    // date_text accepts null for an unreadable date, but g_date_time_unref does not, so the
    // release needs its own test. The text is built before the reference is dropped.
    if (dt) g_date_time_unref(dt);
    return out;
}

std::optional<std::string> message_id(std::string_view value) {
    ensure_gmime();
    char* decoded = g_mime_utils_decode_message_id(std::string(value).c_str());
    std::optional<std::string> out;
    // Null stays nullopt, which keeps "no identifier" apart from an identifier that is empty.
    if (decoded) out = text::make_valid_utf8(decoded);
    g_free(decoded);
    return out;
}

std::vector<std::string> message_ids(std::string_view value) {
    ensure_gmime();
    std::vector<std::string> out;
    // The strings handed out by refs belong to it, so they are copied into the result before
    // g_mime_references_free runs. A null list returns early with an empty vector.
    GMimeReferences* refs = g_mime_references_parse(nullptr, std::string(value).c_str());
    if (!refs) return out;
    const int n = g_mime_references_length(refs);
    for (int i = 0; i < n; ++i)
        if (const char* id = g_mime_references_get_message_id(refs, i)) out.push_back(text::make_valid_utf8(id));
    g_mime_references_free(refs);
    return out;
}

}  // namespace header_value::gmime

// --- Direct readers --------------------------------------------------------------

namespace header_value::direct {
namespace {

// The characters RFC 5322 allows in an atom. The dot is left out because dot_atom_length decides
// where one may stand. Explicit ranges keep the answer independent of the locale.
bool is_atext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
        return true;
    default:
        return false;
    }
}

// Folds A to Z alone, by adding 32 ('A' 65 to 'a' 97); bytes from 0x80 up must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Printable ASCII and whole UTF-8 characters beyond ASCII; no controls.
bool plain_text_bytes(std::string_view s) {
    // A tab counts as a control here, so a value containing one is left to GMime. Empty input
    // passes.
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        const auto d = text::decode_utf8(s, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

// Decoded bytes fit for output as they are: valid UTF-8 without controls.
bool clean_decoded(std::string_view s, bool ascii_only) {
    // A word labelled us-ascii that decodes to bytes beyond ASCII contradicts its label. It is
    // refused, even if those bytes are valid UTF-8, and GMime settles what they become.
    if (ascii_only)
        for (char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
    return plain_text_bytes(s);
}

// One encoded word "=?charset?Q|B?payload?=" taking up all of `word`, with a
// UTF-8 or US-ASCII charset.
struct EncodedWord {
    char encoding = 0;  // 'Q' or 'B'
    bool ascii = false;
    bool padded = false;  // B: the payload ends in "="
    std::string bytes;    // payload decoded, not yet converted
};

std::optional<EncodedWord> encoded_word(std::string_view word) {
    // The length test comes first: it keeps size() - 2 from wrapping and stops the opener and the
    // closer from sharing a character, as they would in "=?=".
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return std::nullopt;
    // For "=?utf-8?Q?a=20b?=" inner is "utf-8?Q?a=20b": q1 is 5, the encoding letter stands at 6,
    // the second "?" at 7, and the payload starts at 8.
    const std::string_view inner = word.substr(2, word.size() - 4);
    const auto q1 = inner.find('?');
    if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return std::nullopt;
    const std::string_view charset = inner.substr(0, q1);
    const std::string_view payload = inner.substr(q1 + 3);
    // A "?" in the payload reveals two encoded words with no space between them, as in
    // "=?utf-8?Q?a?==?utf-8?Q?b?=", which passes the test of both ends above.
    if (payload.empty() || payload.find('?') != std::string_view::npos) return std::nullopt;
    EncodedWord w;
    // The whole charset field must match, so a language suffix such as "utf-8*en" is refused along
    // with other charsets.
    if (ascii_iequal(charset, "utf-8")) w.ascii = false;
    else if (ascii_iequal(charset, "us-ascii")) w.ascii = true;
    else return std::nullopt;
    const char enc = inner[q1 + 1];
    if (enc == 'Q' || enc == 'q') {
        w.encoding = 'Q';
        for (std::size_t i = 0; i < payload.size(); ++i) {
            const char c = payload[i];
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
            // In Q encoding "_" stands for the byte 0x20; a literal underscore arrives as "=5F".
            if (c == '_') {
                w.bytes.push_back(' ');
            } else if (c == '=') {
                // Both hex digits must lie inside the payload. "=C3" gives 12 and 3, so 12 * 16 +
                // 3 = 195 is stored as one byte; i then skips the two digits and the loop steps
                // past the third character.
                if (i + 2 >= payload.size()) return std::nullopt;
                const int hi = text::hex_digit_value(payload[i + 1]), lo = text::hex_digit_value(payload[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                w.bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else {
                w.bytes.push_back(c);
            }
        }
    } else if (enc == 'B' || enc == 'b') {
        w.encoding = 'B';
        // Whole groups of four are required, which also keeps the index i + k below from running
        // off the end.
        if (payload.size() % 4 != 0) return std::nullopt;
        w.padded = payload.back() == '=';
        for (std::size_t i = 0; i < payload.size(); i += 4) {
            const bool last = i + 4 == payload.size();
            int v[4];
            int pad = 0;
            for (int k = 0; k < 4; ++k) {
                const char c = payload[i + static_cast<std::size_t>(k)];
                // Padding is accepted as the third or fourth character of the last group. A digit
                // after it, as in "TQ=A", fails the pad test that follows.
                if (c == '=' && last && k >= 2) {
                    v[k] = 0;
                    ++pad;
                    continue;
                }
                if (pad > 0) return std::nullopt;
                v[k] = text::base64_digit_value(c);
                if (v[k] < 0) return std::nullopt;
            }
            // Four 6-bit digits form 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with
            // one pad the bytes 0x4D and 0x61 ("Ma") are stored and the third is left out.
            const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                    (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
            w.bytes.push_back(static_cast<char>((n >> 16) & 0xFF));
            if (pad < 2) w.bytes.push_back(static_cast<char>((n >> 8) & 0xFF));
            if (pad < 1) w.bytes.push_back(static_cast<char>(n & 0xFF));
        }
    } else {
        return std::nullopt;
    }
    return w;
}

// The words of a value split at runs of spaces; each word remembers the
// spaces before it.
struct Word {
    // Both views point into the value that was split, so a Word must not outlive it.
    std::string_view space;
    std::string_view text;
};

// Each byte of the value lands in one word, so writing space and text in turn restores it exactly.
// "a  b " gives ("", "a"), ("  ", "b") and (" ", ""): spaces at the end become a last word with
// empty text.
std::vector<Word> split_words(std::string_view value) {
    std::vector<Word> out;
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t space_start = i;
        while (i < value.size() && value[i] == ' ') ++i;
        const std::size_t word_start = i;
        while (i < value.size() && value[i] != ' ') ++i;
        out.push_back({value.substr(space_start, word_start - space_start), value.substr(word_start, i - word_start)});
    }
    return out;
}

// Joins words as GMime's decoder does: encoded words decoded, runs of them
// with the same encoding and charset converted as one, the spaces between two
// encoded words dropped, all other spaces kept. Nothing when a word holds an
// encoded-word opener anywhere but as a whole well-formed encoded word.
std::optional<std::string> join_words(const std::vector<Word>& words, std::string_view trailing_space) {
    std::string out;
    std::string run;  // raw bytes of the current run of encoded words
    char run_encoding = 0;
    bool run_ascii = false;
    bool run_padded = false;  // GMime decodes a B run as one stream: padding ends it
    bool previous_encoded = false;
    // Checks the run as a whole, not word by word, because a character may be cut between two
    // encoded words: "=C3" in one and "=A9" in the next are invalid alone but make "é" together.
    // It must run before anything else is appended to out, or the text would change order.
    auto flush = [&]() -> bool {
        if (!run_encoding) return true;
        if (!clean_decoded(run, run_ascii)) return false;
        out += run;
        run.clear();
        run_encoding = 0;
        return true;
    };
    for (const auto& w : words) {
        if (w.text.find("=?") != std::string_view::npos) {
            auto e = encoded_word(w.text);
            if (!e) return std::nullopt;
            // After plain text, or at the start, the spaces before an encoded word are real
            // content and are kept.
            if (!previous_encoded) {
                if (!flush()) return std::nullopt;
                // A change of encoding or charset closes the run, yet the spaces are still dropped
                // because both neighbours are encoded: "=?utf-8?Q?a?= =?utf-8?B?Yg==?=" gives
                // "ab".
                out += w.space;
            } else if (e->encoding != run_encoding || e->ascii != run_ascii) {
                if (!flush()) return std::nullopt;
            } else if (run_padded) {
                // Joining these bytes would add text after the point where GMime's stream has
                // ended, so the value is given up.
                return std::nullopt;
            }
            run_padded = e->padded;
            run_encoding = e->encoding;
            run_ascii = e->ascii;
            run += e->bytes;
            previous_encoded = true;
            continue;
        }
        if (!flush()) return std::nullopt;
        out += w.space;
        out += w.text;
        previous_encoded = false;
    }
    // A value may end in an encoded word, whose bytes are still waiting in run.
    if (!flush()) return std::nullopt;
    out += trailing_space;
    return out;
}

// --- addresses ---

// A dot-atom: atext runs separated by single dots.
std::size_t dot_atom_length(std::string_view s) {
    // Returns the length of the longest dot-atom at the front, or 0 when there is none. A dot is
    // taken if an atom character follows it, so "a.b." gives 3 and "a..b" gives 1. Callers must
    // check what stands after that length.
    std::size_t i = 0;
    for (;;) {
        const std::size_t start = i;
        while (i < s.size() && is_atext(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start) return 0;
        if (i < s.size() && s[i] == '.' && i + 1 < s.size() && is_atext(static_cast<unsigned char>(s[i + 1]))) {
            ++i;
            continue;
        }
        return i;
    }
}

// local@domain with a dot-atom local part and a host name of letters, digits
// and hyphens (no IDNA labels): the length taken, or 0.
std::size_t addr_spec_length(std::string_view s) {
    const std::size_t local = dot_atom_length(s);
    if (local == 0 || local >= s.size() || s[local] != '@') return 0;
    std::size_t i = local + 1;
    for (;;) {
        const std::size_t label = i;
        while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') ||
                                (s[i] >= '0' && s[i] <= '9') || s[i] == '-'))
            ++i;
        if (i == label) return 0;
        const std::string_view l = s.substr(label, i - label);
        // The label is known to be non-empty here, which front() and back() rely on.
        if (l.front() == '-' || l.back() == '-') return 0;
        if (l.size() >= 4 && ascii_iequal(l.substr(0, 4), "xn--")) return 0;
        if (i < s.size() && s[i] == '.') {
            ++i;
            continue;
        }
        return i;
    }
}

// Bytes from 0x80 up are let through one at a time; mailbox checks afterwards that the collected
// atom is valid UTF-8.
bool is_phrase_atom_char(unsigned char c) { return is_atext(c) || c == '.' || c >= 0x80; }

// A display name followed by " <addr-spec>": the name and the address, or
// nothing. Words are atoms, quoted strings without escapes, or encoded words,
// separated by single spaces.
struct Mailbox {
    // Absent for a bare "<a@b>", but present and empty for a pair of empty quotes before the
    // address.
    std::optional<std::string> name;
    std::string address;
};

// Consumes one mailbox from the front of s, up to and including ">". On failure s stays as it was.
// The words are collected as views first and decoded at the end, because encoded words depend on
// their neighbours.
std::optional<Mailbox> mailbox(std::string_view& s) {
    Mailbox m;
    std::vector<Word> words;
    std::size_t i = 0;
    bool quoted_seen = false;
    while (i < s.size() && s[i] != '<') {
        // After a word exactly one space is due, followed by another word or the "<". A second
        // space in a row matches no word and ends in nullopt.
        if (!words.empty()) {
            if (s[i] != ' ') return std::nullopt;
            ++i;
            if (i < s.size() && s[i] == '<') break;
        }
        if (i >= s.size()) return std::nullopt;
        const std::size_t start = i;
        if (s[i] == '"') {
            // The first quote found is taken as the closing one, which holds because backslashes
            // are refused below. A name with an escaped quote is cut right after its backslash and
            // so fails that test.
            const auto close = s.find('"', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view inner = s.substr(i + 1, close - i - 1);
            if (inner.find('\\') != std::string_view::npos || !plain_text_bytes(inner)) return std::nullopt;
            // join_words would take such an opener for an encoded word and decode it although it
            // is quoted.
            if (inner.find("=?") != std::string_view::npos) return std::nullopt;
            // GMime trims and folds the spaces of a quoted name.
            if (!inner.empty() && (inner.front() == ' ' || inner.back() == ' ')) return std::nullopt;
            if (inner.find("  ") != std::string_view::npos) return std::nullopt;
            words.push_back({{}, inner});
            quoted_seen = true;
            i = close + 1;
            continue;
        }
        // A word may hold dots ("Dr.") but not begin with one.
        if (s[i] == '.') return std::nullopt;
        while (i < s.size() && is_phrase_atom_char(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start) return std::nullopt;
        const std::string_view atom = s.substr(start, i - start);
        if (!plain_text_bytes(atom)) return std::nullopt;
        words.push_back({{}, atom});
    }
    if (i >= s.size() || s[i] != '<') return std::nullopt;
    if (!words.empty() && s[i - 1] != ' ') return std::nullopt;
    const std::size_t spec = addr_spec_length(s.substr(i + 1));
    if (spec == 0 || i + 1 + spec >= s.size() || s[i + 1 + spec] != '>') return std::nullopt;
    m.address = std::string(s.substr(i + 1, spec));
    if (!words.empty()) {
        // A quoted string is read when it is the whole name; mixed with other words it goes to
        // GMime.
        if (quoted_seen && words.size() > 1) return std::nullopt;
        // The loop dropped the single spaces between words. They are put back here because
        // join_words decides which to keep; the first word keeps its empty space so that the name
        // does not begin with one.
        for (std::size_t k = 1; k < words.size(); ++k) words[k].space = " ";
        auto name = join_words(words, {});
        if (!name) return std::nullopt;
        m.name = std::move(*name);
    }
    s.remove_prefix(i + 2 + spec);
    return m;
}

// --- dates ---

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads between min and max digits and refuses when one more digit follows, so "123" with a
// maximum of 2 fails instead of leaving "3" behind. s moves on success alone. The callers ask for
// at most four digits, so v cannot overflow.
std::optional<int> digits(std::string_view& s, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < min || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
    s.remove_prefix(n);
    return v;
}

bool take(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// month must be 1 to 12, as it indexes the table. By the Gregorian rule 2000 is a leap year and
// 2100 is not.
int days_in_month(int year, int month) {
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

}  // namespace

std::optional<std::string> text(std::string_view value) {
    if (!plain_text_bytes(value)) return std::nullopt;
    // Without an opener there is nothing to decode, and the value is returned byte for byte.
    if (value.find("=?") == std::string_view::npos) return std::string(value);
    const auto words = split_words(value);
    std::string_view trailing;
    const std::size_t last_end = words.empty() ? 0
                                               : static_cast<std::size_t>(words.back().text.data() - value.data()) +
                                                     words.back().text.size();
    trailing = value.substr(last_end);
    return join_words(words, trailing);
}

std::optional<std::vector<std::string>> addresses(std::string_view value) {
    // GMime gives such a value as it stands; the caller's fallback does too.
    if (!address_value_bounded(value)) return std::nullopt;
    std::vector<std::string> out;
    std::string_view s = value;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // No address at all is GMime's to answer; the same holds for an empty entry after a comma
    // further down.
    if (s.empty()) return std::nullopt;
    for (;;) {
        if (const std::size_t bare = addr_spec_length(s);
            bare > 0 && (bare == s.size() || s[bare] == ',' || s[bare] == ' ')) {
            out.emplace_back(s.substr(0, bare));
            s.remove_prefix(bare);
        } else if (!s.empty() && s.front() == '<') {
            std::string_view rest = s;
            // Works on a copy of the view, and s takes over the new position after success.
            auto m = mailbox(rest);
            if (!m) return std::nullopt;
            out.push_back(std::move(m->address));
            s = rest;
        } else {
            std::string_view rest = s;
            auto m = mailbox(rest);
            if (!m) return std::nullopt;
            // An empty name is dropped together with its brackets, so the entry is the plain
            // address.
            out.push_back(m->name && !m->name->empty() ? *m->name + " <" + m->address + ">" : m->address);
            s = rest;
        }
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        if (s.empty()) return out;
        // Entries already read are discarded on a refusal: GMime then reads the whole field, and
        // results of the two readers are not mixed.
        if (s.front() != ',') return std::nullopt;
        s.remove_prefix(1);
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
    }
}

std::optional<std::optional<std::string>> date(std::string_view value) {
    std::string_view s = value;
    // The weekday is optional. It has to be one of the seven English names in this exact case, but
    // it takes no part in the result.
    if (s.size() >= 5 && s[3] == ',') {
        bool known = false;
        for (auto d : kDays) known = known || s.substr(0, 3) == d;
        if (!known || s[4] != ' ') return std::nullopt;
        s.remove_prefix(5);
    }
    const auto day = digits(s, 1, 2);
    // The length test leaves room for the three letters of the month and the space after them.
    if (!day || !take(s, ' ') || s.size() < 4) return std::nullopt;
    int month = 0;
    for (std::size_t m = 0; m < kMonths.size(); ++m)
        if (s.substr(0, 3) == kMonths[m]) month = static_cast<int>(m) + 1;
    if (month == 0) return std::nullopt;
    s.remove_prefix(3);
    if (!take(s, ' ')) return std::nullopt;
    const auto year = digits(s, 4, 4);
    if (!year || !take(s, ' ')) return std::nullopt;
    const auto hour = digits(s, 2, 2);
    if (!hour || !take(s, ':')) return std::nullopt;
    const auto minute = digits(s, 2, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    // Seconds may be missing: "Mon, 5 Jan 2015 09:07 -0330" gives "2015-01-05T09:07:00-03:30".
    if (take(s, ':')) {
        const auto sec = digits(s, 2, 2);
        if (!sec) return std::nullopt;
        second = *sec;
    }
    // The zone must be a sign and four digits with nothing behind them. Zone names such as "GMT"
    // and a trailing "(CET)" are left to GMime.
    if (!take(s, ' ') || s.size() != 5 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    const auto zone = digits(s, 4, 4);
    if (!zone || !s.empty()) return std::nullopt;
    // The zone is hours and minutes written side by side: 0530 is read as 530 and splits into 5
    // and 30.
    const int zh = *zone / 100, zm = *zone % 100;
    // GMime reads no year before 1969; the header listing must not show a date
    // the message view does not.
    if (*year < 1969 || *day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 ||
        second > 59 || zh > 14 || zm > 59)
        return std::nullopt;
    // Must keep the same layout as date_text, since callers get either text for the same field.
    // Both "+0000" and "-0000" end in "Z".
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", *year, month, *day, *hour, *minute, second);
    if (*zone == 0) out += 'Z';
    else out += fmt::format("{}{:02}:{:02}", negative ? '-' : '+', zh, zm);
    return std::optional<std::string>(std::move(out));
}

// The brackets must be the first and last characters. Both sides of the "@" are measured with
// dot_atom_length, and text it stops short of, such as a domain in square brackets, leaves the
// value to GMime.
std::optional<std::optional<std::string>> message_id(std::string_view value) {
    if (value.size() < 5 || value.front() != '<' || value.back() != '>') return std::nullopt;
    const std::string_view inner = value.substr(1, value.size() - 2);
    const std::size_t local = dot_atom_length(inner);
    if (local == 0 || local >= inner.size() || inner[local] != '@') return std::nullopt;
    if (dot_atom_length(inner.substr(local + 1)) != inner.size() - local - 1) return std::nullopt;
    return std::optional<std::string>(std::string(inner));
}

// One token that message_id refuses sends the whole field to GMime, so the list is complete or not
// given. Identifiers with no white space between them form one token and are refused.
std::optional<std::vector<std::string>> message_ids(std::string_view value) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i == value.size()) break;
        std::size_t end = i;
        while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
        auto id = message_id(value.substr(i, end - i));
        if (!id || !*id) return std::nullopt;
        out.push_back(std::move(**id));
        i = end;
    }
    // A value without tokens is not answered as an empty list here; GMime decides.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace header_value::direct

// --- Both ----------------------------------------------------------------------------

namespace header_value {

std::string text(std::string_view value) {
    // The test is on the optional, not on the text: an empty value is a valid direct answer and
    // does not reach GMime.
    if (auto v = direct::text(value)) return std::move(*v);
    return gmime::text(value);
}

std::vector<std::string> addresses(std::string_view value) {
    if (auto v = direct::addresses(value)) return std::move(*v);
    // A value over the colon bound also arrives here, and gmime::addresses applies the bound again
    // before parsing.
    return gmime::addresses(value);
}

std::optional<std::string> date(std::string_view value) {
    // The outer optional alone chooses the reader; what is moved out is the inner one, already in
    // the return type.
    if (auto v = direct::date(value)) return std::move(*v);
    return gmime::date(value);
}

std::optional<std::string> message_id(std::string_view value) {
    if (auto v = direct::message_id(value)) return std::move(*v);
    return gmime::message_id(value);
}

std::vector<std::string> message_ids(std::string_view value) {
    if (auto v = direct::message_ids(value)) return std::move(*v);
    return gmime::message_ids(value);
}

}  // namespace header_value
}  // namespace halvrin::mail
