/*
 * Converts mailbox names between UTF-8 and modified UTF-7 by way of UTF-16 code units. Encoding
 * gathers neighbouring characters outside printable ASCII into one run and writes it out when a
 * printable character or the end of the name comes. Decoding gives up on the whole name at the
 * first malformed piece, so no half-decoded name leaves it. The display form then falls back on
 * the name as it was given.
 */
#include "mail/imap/wire/mutf7.hpp"

#include "core/text/ascii.hpp"
#include "core/text/text.hpp"

#include <cstdint>
#include <vector>

namespace halvrin::mail {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Modified Base64: "," stands where the standard alphabet has "/".
int alphabet_index(char c) noexcept {
    if (c == ',') return 63;
    if (c == '/') return -1;
    return text::base64_digit_value(static_cast<unsigned char>(c));
}

// Writes one run, high byte of each unit first, six bits per character. For "ü" the unit 0x00FC
// gives the groups 000000, 001111 and 1100, the last filled up to 110000, so the run is "&APw-".
// Old bits stay in `bits` above the `nbits` unread ones and are masked off on output.
void flush_run(std::string& out, const std::vector<std::uint16_t>& units) {
    out.push_back('&');
    std::uint32_t bits = 0;
    int nbits = 0;
    for (const std::uint16_t u : units) {
        for (const int shift : {8, 0}) {
            bits = (bits << 8) | ((u >> shift) & 0xFF);
            nbits += 8;
            while (nbits >= 6) {
                nbits -= 6;
                out.push_back(kAlphabet[(bits >> nbits) & 0x3F]);
            }
        }
    }
    // The missing low bits are filled with zeros, which mutf7_decode insists on.
    if (nbits > 0) out.push_back(kAlphabet[(bits << (6 - nbits)) & 0x3F]);
    out.push_back('-');
}

}  // namespace

std::string mutf7_encode(std::string_view name) {
    std::string out;
    std::vector<std::uint16_t> run;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto d = text::decode_utf8(name, pos);
        pos += d.len;
        const char32_t cp = d.valid ? d.cp : 0xFFFD;
        if (cp >= 0x20 && cp <= 0x7E) {
            // The waiting run has to go out before this character, or the two would swap places.
            if (!run.empty()) {
                flush_run(out, run);
                run.clear();
            }
            if (cp == '&') out += "&-";
            else out.push_back(static_cast<char>(cp));
        } else if (cp >= 0x10000) {
            // Beyond 16 bits a character becomes a surrogate pair: U+1F600 leaves 0xF600, hence
            // 0xD83D and 0xDE00.
            const char32_t v = cp - 0x10000;
            run.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
            run.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
        } else {
            run.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    if (!run.empty()) flush_run(out, run);
    return out;
}

std::optional<std::string> mutf7_decode(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const char c = name[pos];
        const auto uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc > 0x7E) return std::nullopt;
        if (c != '&') {
            out.push_back(c);
            ++pos;
            continue;
        }
        ++pos;
        // "-" is not in the alphabet, so the first one closes the run.
        const auto end = name.find('-', pos);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == pos) {  // "&-"
            out.push_back('&');
            pos = end + 1;
            continue;
        }
        std::uint32_t bits = 0;
        int nbits = 0;
        std::vector<std::uint16_t> units;
        for (std::size_t i = pos; i < end; ++i) {
            const int v = alphabet_index(name[i]);
            if (v < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            nbits += 6;
            // At most 15 bits wait here before a character adds 6, so one character completes at
            // most one unit.
            if (nbits >= 16) {
                nbits -= 16;
                units.push_back(static_cast<std::uint16_t>((bits >> nbits) & 0xFFFF));
            }
        }
        // Leftover bits are padding: fewer than 6 of them, all zero.
        if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0 || units.empty()) return std::nullopt;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const std::uint16_t u = units[i];
            char32_t cp = u;
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
                // Undoes the encoder's split: 0xD83D and 0xDE00 give 0xF600 + 0x10000, U+1F600
                // again.
                cp = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00));
                ++i;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return std::nullopt;
            }
            text::append_utf8(out, cp);
        }
        pos = end + 1;
    }
    return out;
}

std::string mailbox_display_name(std::string_view name) {
    if (auto decoded = mutf7_decode(name)) return std::move(*decoded);
    return std::string(name);
}

}  // namespace halvrin::mail
