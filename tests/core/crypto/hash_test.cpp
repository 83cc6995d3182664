/*
 * Pins SHA-256, HMAC-SHA-256 and hex encoding to published answers, then checks the random source
 * and the container for secret bytes by their behaviour. Digests are compared as hex text, so a
 * mistake in hex_encode would show up in the hash tests too. Random output has no known answer, so
 * it is judged by its length and by the absence of repeats.
 */
#include "core/crypto/hash.hpp"
#include "core/crypto/random.hpp"
#include "core/crypto/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halvrin::crypto {
namespace {

TEST(Sha256, KnownAnswers) {
    // The 56-byte row forces the padding into a second block: 56 bytes, one marker byte and an
    // 8-byte length make 65, one more than a 64-byte block holds. The million-byte row runs over
    // many blocks.
    const struct {
        std::string in, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_encode(sha256(c.in)), c.hex) << c.in.substr(0, 20);
}

TEST(HmacSha256, KnownAnswers) {
    // RFC 4231 test cases 1, 2, 6 and 7 (keys shorter than, and longer
    // than, the block size).
    const struct {
        std::string key, data, hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.hex) << c.data;
    // An empty key is a valid key (zero-padded block), not an error.
    EXPECT_EQ(hex_encode(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // A key set up once answers every message as a fresh set-up would, in
    // any order and from copies.
    const HmacSha256 jefe("Jefe");
    // The copy is taken before first use and then called in turn with the original, so state left
    // behind by one message would spoil the next round's answers.
    const HmacSha256 copy = jefe;
    for (int i = 0; i < 3; ++i) {
        // Index 1 is the "Jefe" row of the table above, so reordering the rows breaks this line.
        EXPECT_EQ(hex_encode(jefe("what do ya want for nothing?")), cases[1].hex);
        EXPECT_EQ(copy("x"), hmac_sha256("Jefe", "x"));
        EXPECT_EQ(hex_encode(HmacSha256("")("")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    }
}

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex_encode(""), "");
    // The explicit length is needed because the text starts with a NUL. Byte 0f must give "0f",
    // not "f".
    EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(RandomBytes, GivesTheLengthAskedForAndFreshValues) {
    // A set drops repeats, so 16 entries at the end mean 16 different draws; a chance repeat among
    // 32-byte values is negligible.
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        auto r = random_bytes(32);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->size(), 32u);
        seen.insert(*r);
    }
    EXPECT_EQ(seen.size(), 16u);
    // Asking for nothing is a success with an empty value, not an error.
    EXPECT_EQ(random_bytes(0)->size(), 0u);
    auto s = random_secret(12);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->size(), 12u);
}

TEST(SecretBytes, CopiesAndMovesKeepTheBytesAndEmptyTheSource) {
    SecretBytes a(std::string_view("key material"));
    SecretBytes b = a;
    EXPECT_EQ(b.view(), "key material");
    SecretBytes c = std::move(a);
    EXPECT_EQ(c.view(), "key material");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    // Clearing c after the assignment shows that b holds bytes of its own.
    b = c;
    c.clear();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(b.view(), "key material");
    // A length alone gives that many zero bytes, and assigning it over the 12-byte value must
    // shrink b to 3.
    b = SecretBytes(3);
    EXPECT_EQ(b.view(), std::string_view("\0\0\0", 3));
}

}  // namespace
}  // namespace halvrin::crypto
