/*
 * Holds the standard and the URL-safe Base64 codecs to fixed vectors and to a round trip over all
 * byte values, then pins how malformed text is refused. A table row runs through encode and decode
 * in both alphabets, so a fault in one direction cannot hide behind the other. The two tables of
 * bad input compare the whole error text, with the symbol as a decimal byte value and a zero-based
 * offset, so rewording a message fails here even if the same input is still refused.
 */
#include "core/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::crypto {
namespace {

struct Vector {
    std::string bytes, standard, urlsafe;
};

TEST(Base64, EncodesAndDecodesRfcVectorsAndEveryByte) {
    // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two symbols on which the
    // alphabets differ: "+/+/" against "-_-_".
    const Vector vectors[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\0\0", 2), "AAA=", "AAA"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(base64_encode(v.bytes), v.standard);
        EXPECT_EQ(base64url_encode(v.bytes), v.urlsafe);
        auto d = base64_decode(v.standard);
        ASSERT_TRUE(d.ok()) << v.standard << ": " << d.error();
        EXPECT_EQ(*d, v.bytes);
        auto u = base64url_decode(v.urlsafe);
        ASSERT_TRUE(u.ok()) << v.urlsafe << ": " << u.error();
        EXPECT_EQ(*u, v.bytes);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Dropping 0, 1 or 2 bytes leaves 256, 255 or 254, which are 1, 0 and 2 modulo 3, so all three
    // tail lengths are round-tripped.
    for (size_t cut = 0; cut < 3; ++cut) {
        std::string bytes = all.substr(cut);
        EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
        EXPECT_EQ(*base64url_decode(base64url_encode(bytes)), bytes);
    }
}

struct Bad {
    std::string text, error;
};

TEST(Base64, StandardDecodingIsStrictAndNamesTheFault) {
    // In "Zh==" the 'h' stands for 33, binary 100001, but one output byte uses just its top two
    // bits. The low four must be zero, as in 'g' (32), or two texts would decode to the same byte.
    const Bad cases[] = {
        {"Zg", "Invalid padding"},                          // padding missing
        {"Zg=", "Invalid padding"},                         // padding short
        {"Zm8==", "Invalid symbol 61, offset 3."},          // surplus padding
        {"Zh==", "Invalid last symbol 104, offset 1."},     // spare bits set
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zg==\n", "Invalid symbol 10, offset 4."},         // trailing line break
        {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},     // inner line break
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9-", "Invalid symbol 45, offset 3."},           // URL-safe symbol
        {"Zm9_Zm9v", "Invalid symbol 95, offset 3."},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},       // padding inside
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"=Zm9", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Base64, UrlSafeDecodingRejectsPaddingAndStandardSymbols) {
    // The URL-safe decoder refuses "Zg==", which the standard one accepts; spare bits and a lone
    // fifth symbol are refused by both.
    const Bad cases[] = {
        {"Zg==", "Invalid padding"},
        {"Zm8=", "Invalid padding"},
        {"Zh", "Invalid last symbol 104, offset 1."},
        {"Zm9+", "Invalid symbol 43, offset 3."},
        {"Zm9/Zm9v", "Invalid symbol 47, offset 3."},
        {"Zm9vY", "Invalid input length: 5"},
    };
    for (const auto& c : cases) {
        auto r = base64url_decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace halvrin::crypto
