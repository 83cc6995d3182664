/*
 * Turns the host text of a URL into a typed Host with a normalised spelling. parse_host picks the
 * route: bracketed input goes to the IPv6 parser, a non-special host is checked and escaped as
 * opaque text, and the rest is percent-decoded, mapped to ASCII and tried as an IPv4 address
 * before it is accepted as a domain. Parsed addresses go back through the serialisers, so
 * different spellings of one address end up with the same text. The ICU handle in uts46() is the
 * only state kept between calls.
 */
#include "core/url/host.hpp"

#include "core/url/percent.hpp"

#include <unicode/uidna.h>

#include <memory>
#include <optional>
#include <vector>

namespace halvrin::url {
namespace {

Failure<std::string> failure(std::string_view text) { return fail(std::string(text)); }

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call only when is_ascii_hex(c) holds: any other character falls into the upper-case branch and
// gives a meaningless number.
int hex_value(char c) noexcept {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_forbidden_host_code_point(char c) noexcept {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A '%' found here survived percent-decoding: "%2541" decodes to "%41", which is refused rather
// than decoded again.
bool is_forbidden_domain_code_point(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// Yields at least one part, so callers may use back() unchecked: "" gives one empty part, "a."
// gives "a" and "". The parts are views into text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numbers beyond any valid address saturate here so that huge inputs fail
// the range checks instead of wrapping around.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x"/"0X" hex or "0" octal; nullopt when
// the text is not a number of its radix.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        // Digits after the prefix are optional: for "0x" the loop does not run and the value is 0.
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // A lone "0" stays decimal through the size check. "010" is read as octal "10", giving 8,
        // while "08" fails on its last digit.
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Clamping after each digit keeps the next step at or below 2^40 * 16 + 15, far inside 64
        // bits.
        if (value > kSaturated) value = kSaturated;
    }
    return value;
}

// Decides whether a domain has to be read as IPv4. Only the last label counts, after one trailing
// dot is dropped: "foo.0x1f" says yes and then fails in parse_ipv4 instead of passing as a domain.
bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        // Digits alone are enough, even when they form no valid number: "09" is not octal, yet it
        // must end in an IPv4 error and not become a domain.
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, the last filling the bytes that the others leave free: "127.1" becomes
// 127.0.0.1. An inner empty part, as in "1..2", fails in parse_ipv4_number.
Result<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return failure(error::invalid_ipv4);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return failure(error::invalid_ipv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return failure(error::invalid_ipv4);
    // The last of n numbers covers 5 - n bytes, so the limit is 256 for four parts, 2^24 for two
    // and 2^32 for one.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return failure(error::invalid_ipv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Expects the text between the brackets. p is the read position, piece the index of the next
// 16-bit piece, and compress the index just after a "::". Pieces are stored from the left, and
// those after the "::" move to the end once their number is known.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    const auto eof = [&] { return p >= input.size(); };
    const auto bad = [] { return failure(error::invalid_ipv6); };

    if (at(p) == ':' && !eof()) {
        if (at(p + 1) != ':' || p + 1 >= input.size()) return bad();
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return bad();
        // The colon that ends a piece is consumed further down, so a colon seen here is the second
        // of a "::". It may occur once, or the length of each gap would be unknown.
        if (input[p] == ':') {
            if (compress) return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_ascii_hex(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
            ++p;
            ++length;
        }
        if (!eof() && input[p] == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return bad();
            // These digits were read as hex, so go back and read them as decimal. The IPv4 part
            // fills two pieces, hence at most six before it.
            p -= length;
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (input[p] == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (eof() || !is_ascii_digit(input[p])) return bad();
                while (!eof() && is_ascii_digit(input[p])) {
                    const unsigned number = static_cast<unsigned>(input[p] - '0');
                    // An unset v4 marks the first digit. A number that starts with 0 takes no
                    // further digit, so "0" passes and "01" fails.
                    if (!v4) v4 = number;
                    else if (*v4 == 0) return bad();
                    else v4 = *v4 * 10 + number;
                    if (*v4 > 255) return bad();
                    ++p;
                }
                // Two numbers share one piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        }
        if (!eof() && input[p] == ':') {
            ++p;
            if (eof()) return bad();
        } else if (!eof()) {
            return bad();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // For "1::2:3" compress is 2 and piece is 4, so two swaps move 3 to index 7 and then 2 to
        // index 6. The gap is zero because address started out zeroed.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    return address;
}

// '%' is neither forbidden here nor in the c0_control set, so existing escapes pass unchanged.
// Case is kept too.
Result<Host> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_code_point(c)) return failure(error::invalid_host_character);
    Host host;
    host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    host.text = percent_encode(input, EncodeSet::c0_control);
    return host;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// A failed open is remembered: the static then holds null, and each later call returns null as
// well.
const UIDNA* uts46() {
    // Not strict: CheckHyphens and VerifyDnsLength off, STD3 rules off;
    // CheckBidi and CheckJoiners on; non-transitional processing. The object
    // is immutable and safe to share between threads.
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                                      &status);
        return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? made : nullptr);
    }();
    return idna.get();
}

// Errors that the non-strict form of domain to ASCII does not check.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Only a domain with a code point beyond ASCII goes through UTS #46. An
// all-ASCII domain comes out lowercased even where ToASCII would fail it,
// for example on an "xn--" label that does not decode ("xn--", "xn--a"):
// names like that are in use, and browsers open them.
bool needs_idna(std::string_view domain) {
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

Result<std::string> uts46_to_ascii(std::string_view domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return failure(error::invalid_idna);
    // If this guess is too small, the first call reports the length needed and the second attempt
    // allocates that plus a terminator.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // Faults in the name itself show up in info.errors and not in status, so both have to be
        // tested.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return failure(error::invalid_idna);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return failure(error::invalid_idna);
}

}  // namespace

// The empty and forbidden checks run on the mapped text because mapping can create such
// characters: the full-width solidus U+FF0F becomes "/" and is refused.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // Keeps the lengths handed to ICU within int32_t: at this limit the buffer of size * 4 + 64 is
    // about 2^30 bytes.
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 8)) return failure(error::invalid_idna);
    std::string result;
    if (needs_idna(domain)) {
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return mapped;
        result = std::move(*mapped);
    } else {
        // ASCII: lowercased, whatever UTS #46 would make of its "xn--" labels.
        result.assign(domain);
        for (char& c : result)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (result.empty()) return failure(error::invalid_idna);
    for (char c : result)
        if (is_forbidden_domain_code_point(c)) return failure(error::invalid_domain_character);
    return result;
}

Result<Host> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return failure(error::invalid_ipv6);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(std::move(address).error());
        Host host;
        host.kind = HostKind::ipv6;
        host.ipv6 = *address;
        host.text = "[" + serialize_ipv6(*address) + "]";
        return host;
    }
    if (!special) return parse_opaque_host(input);
    if (input.empty()) return failure(error::empty_host);

    // Decoding comes before mapping, so "ex%41mple" and "exAmple" give the same domain. Decoded
    // bytes need not be valid UTF-8, hence utf8_lossy.
    auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
    if (!ascii) return fail(std::move(ascii).error());
    Host host;
    // Tested after mapping, so escaped digits are recognised too. A name that ends in a number but
    // does not parse is an error.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return fail(std::move(address).error());
        host.kind = HostKind::ipv4;
        host.ipv4 = *address;
        host.text = serialize_ipv4(*address);
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of at least two zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
    // the first of equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before has already written its ":", so one more completes the "::". At
            // index 0 there is none, and both are written.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            // Skips leading zeros but keeps the last digit: 0x00a0 gives "a0" and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

}  // namespace halvrin::url
