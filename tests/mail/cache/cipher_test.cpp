/*
 * Checks how cache values are sealed and opened, how key text is read, and how folder ids and blob
 * contexts are formed. Ciphers are built from 32 repeated bytes, so two fill characters stand for
 * two different keys. Values are sealed one at a time or through a batch sealer, then opened again
 * under the right or a wrong context or key. Failures are compared by their exact error text.
 */
#include "mail/cache/cipher.hpp"

#include "core/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halvrin::mail::cache {
namespace {

CacheCipher cipher_of(char fill) { return *cache_cipher_from_key(std::string(32, fill)); }

// Folds a Result into one string, so that success and each failure can be compared in the same
// table column.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error();
}

TEST(CacheCipher, SealedValueIsNonceCiphertextTagAndOpensOnlyUnderItsContextAndKey) {
    const auto c = cipher_of('k');
    auto a = seal_cache_blob(c, "messages:f:7", "hello");
    auto b = seal_cache_blob(c, "messages:f:7", "hello");
    ASSERT_TRUE(a && b);
    // The overhead is 28 bytes, a 12-byte nonce in front and a 16-byte tag behind, so the 5 bytes
    // of "hello" become 33.
    EXPECT_EQ(a->size(), 5u + 28u);
    EXPECT_NE(*a, *b) << "fresh nonce per sealing";
    EXPECT_EQ(*open_cache_blob(c, "messages:f:7", *a), "hello");
    EXPECT_EQ(error_of(open_cache_blob(c, "messages:f:8", *a)), "cache blob undecryptable");
    EXPECT_EQ(error_of(open_cache_blob(cipher_of('x'), "messages:f:7", *a)), "cache blob undecryptable");
    auto flipped = *a;
    // Index 14 lies past the 12 nonce bytes, on the third byte of the ciphertext; a single changed
    // bit there must fail authentication.
    flipped[14] ^= 1;
    EXPECT_EQ(error_of(open_cache_blob(c, "messages:f:7", flipped)), "cache blob undecryptable");

    auto empty = seal_cache_blob(c, "meta::0", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(*open_cache_blob(c, "meta::0", *empty), "");
}

// A batch sealer draws its nonces in blocks: every value it seals must still
// get a nonce of its own, also past the number announced and across blocks.
TEST(CacheCipher, BatchSealerGivesEveryValueItsOwnNonce) {
    const auto c = cipher_of('k');
    // All three announced sizes are below the 200 values sealed, so each round runs past its
    // announcement; 0 covers a sealer that was told to expect nothing.
    for (std::size_t announced : {0u, 1u, 150u}) {
        BlobSealer sealer(c, announced);
        std::set<std::string> nonces;
        for (int i = 0; i < 200; ++i) {
            const auto context = blob_context("messages", "f", static_cast<std::uint32_t>(i));
            // Lengths cycle from 0 to 6, so empty values are sealed in the batch too.
            const std::string plain(static_cast<std::size_t>(i % 7), 'p');
            auto sealed = sealer.seal(context, plain);
            ASSERT_TRUE(sealed);
            ASSERT_EQ(sealed->size(), plain.size() + 28u);
            // The nonce is the first 12 bytes. A set drops duplicates, so one reused nonce would
            // leave fewer than 200 entries.
            nonces.insert(sealed->substr(0, 12));
            EXPECT_EQ(*open_cache_blob(c, context, *sealed), plain);
            EXPECT_EQ(error_of(open_cache_blob(c, context + "x", *sealed)), "cache blob undecryptable");
        }
        EXPECT_EQ(nonces.size(), 200u) << "announced " << announced;
    }
}

TEST(CacheCipher, ShortBlobs) {
    const auto c = cipher_of('k');
    // Eleven bytes cannot even hold the nonce, which has its own error. From 12 to 27 bytes the
    // nonce is there but the tag is incomplete, so opening fails as it does for a wrong key.
    EXPECT_EQ(error_of(open_cache_blob(c, "x", std::string(11, 'a'))), "cache blob too short");
    EXPECT_EQ(error_of(open_cache_blob(c, "x", std::string(12, 'a'))), "cache blob undecryptable");
    EXPECT_EQ(error_of(open_cache_blob(c, "x", std::string(27, 'a'))), "cache blob undecryptable");
}

TEST(CacheCipher, KeyTextForms) {
    const std::string key(32, '\x11');
    const auto b64 = crypto::base64_encode(key);
    // Whitespace around the text is accepted, but a line break inside it is not. Cutting to 43
    // characters removes the closing pad. Empty text decodes to zero bytes and so fails on length,
    // not on base64.
    struct Case {
        std::string text;
        std::string error;  // "ok" when accepted
    } cases[] = {
        {b64, "ok"},
        {"  " + b64 + "\n", "ok"},
        {b64.substr(0, 43), "cache key base64: Invalid padding"},
        {"", "cache key must be 32 bytes"},
        {crypto::base64_encode(std::string(31, 'a')), "cache key must be 32 bytes"},
        {crypto::base64_encode(std::string(33, 'a')), "cache key must be 32 bytes"},
        {b64.substr(0, 20) + "\n" + b64.substr(20), "cache key base64: Invalid symbol 10, offset 20."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(cache_cipher_from_base64(c.text)), c.error) << c.text;
    // The same key by either road seals for the other.
    auto sealed = seal_cache_blob(*cache_cipher_from_key(key), "meta::0", "ok");
    EXPECT_EQ(*open_cache_blob(*cache_cipher_from_base64(b64), "meta::0", *sealed), "ok");
}

TEST(CacheCipher, NewKeyIs44Base64CharactersEndingInOnePad) {
    auto k = new_cache_key();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->base64.size(), 44u);
    EXPECT_EQ(k->base64.back(), '=');
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, with two, one and no pads. Exactly
    // one pad therefore proves 32 bytes.
    EXPECT_NE(k->base64[42], '=');
    auto again = cache_cipher_from_base64(k->base64);
    ASSERT_TRUE(again);
    // Folder ids depend on the key, so equal ids show that the returned text and the returned
    // cipher hold the same key.
    EXPECT_EQ(again->folder_id("INBOX"), k->cipher.folder_id("INBOX"));
}

TEST(CacheCipher, FolderIdsAreKeyedAndCaseSensitive) {
    const auto c = cipher_of('k');
    const auto inbox = c.folder_id("INBOX");
    EXPECT_EQ(inbox.size(), 64u);
    EXPECT_EQ(inbox.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(inbox, c.folder_id("INBOX"));
    EXPECT_NE(inbox, c.folder_id("Inbox"));
    EXPECT_NE(inbox, cipher_of('j').folder_id("INBOX"));
}

TEST(CacheCipher, ContextsAndHex) {
    // The parts are joined by colons, and an empty folder keeps its place, which leaves two colons
    // side by side.
    EXPECT_EQ(blob_context("meta", "", 0), "meta::0");
    EXPECT_EQ(blob_context("outbox", "", 4294967295u), "outbox::4294967295");
    std::string out = "x";
    // The explicit length 3 is needed because the data starts with a zero byte. The "x" already in
    // out shows that the digits are appended.
    push_hex_bytes(std::string("\x00\x0f\xab", 3), out);
    EXPECT_EQ(out, "x000fab");
}

}  // namespace
}  // namespace halvrin::mail::cache
