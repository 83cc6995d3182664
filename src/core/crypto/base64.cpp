#include "core/crypto/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace halvrin::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;
constexpr unsigned char kPad = '=';

using Table = std::array<uint8_t, 256>;

constexpr Table make_table(const char* alphabet) {
    Table t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t n = byte(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

std::string invalid_symbol(size_t offset, unsigned char b) {
    return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(b), offset);
}

// The order in which faults are found decides which one is reported, so the
// decoder works in fixed steps: a stray trailing byte after complete groups
// first, then the groups before the last one from left to right, then the
// last group with its padding and spare bits.
Result<std::string> decode(std::string_view text, const Table& table, bool padded) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t len = text.size();
    const size_t rem = len % 4;

    // A lone byte after the complete groups that is neither a symbol nor "="
    // (typically a line break) is reported as itself.
    if (rem == 1) {
        unsigned char last = in[len - 1];
        if (last != kPad && table[last] == kInvalid) return fail(invalid_symbol(len - 1, last));
    }

    // Every group except the last one (which may carry padding).
    size_t body = len - rem;
    if (rem == 0 && body >= 4) body -= 4;

    std::string out;
    out.reserve(len / 4 * 3 + 3);
    for (size_t i = 0; i < body; i += 4) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t v = table[in[i + k]];
            if (v == kInvalid) return fail(invalid_symbol(i + k, in[i + k]));
            n = n << 6 | v;
        }
        out += static_cast<char>(n >> 16 & 0xff);
        out += static_cast<char>(n >> 8 & 0xff);
        out += static_cast<char>(n & 0xff);
    }

    // The last group: 1 to 4 bytes.
    uint8_t morsels[4] = {0, 0, 0, 0};
    size_t symbols = 0, pads = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (size_t k = 0; body + k < len; ++k) {
        unsigned char b = in[body + k];
        if (b == kPad) {
            // "=" can only follow at least two symbols of a group.
            if (k < 2) return fail(invalid_symbol(body + k, b));
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after "=": the first "=" is what is out of place.
        if (pads > 0) return fail(invalid_symbol(body + first_pad, kPad));
        uint8_t v = table[b];
        if (v == kInvalid) return fail(invalid_symbol(body + k, b));
        last_symbol = b;
        morsels[symbols++] = v;
    }
    if (len > 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", body + symbols));

    if (padded) {
        if ((pads + symbols) % 4 != 0) return fail("Invalid padding");
    } else if (pads > 0) {
        return fail("Invalid padding");
    }

    const size_t bytes = symbols * 6 / 8;
    uint32_t n = uint32_t{morsels[0]} << 26 | uint32_t{morsels[1]} << 20 | uint32_t{morsels[2]} << 14 |
                 uint32_t{morsels[3]} << 8;
    const uint32_t spare = bytes == 0 ? ~uint32_t{0} : ~uint32_t{0} >> (bytes * 8);
    if ((n & spare) != 0)
        return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(last_symbol),
                                body + symbols - 1));
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>(n >> (24 - 8 * k) & 0xff);
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string> base64_decode(std::string_view text) { return decode(text, kStandardTable, true); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafeTable, false); }

}  // namespace halvrin::crypto
