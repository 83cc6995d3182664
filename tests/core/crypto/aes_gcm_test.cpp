/*
 * Checks AES-256-GCM sealing and opening through a key object and through the Sealer and Opener
 * built from it. Published vectors fix the exact bytes first, then altered inputs must be refused,
 * wrong sizes rejected and one key shared between threads. A sealed value is the ciphertext
 * followed by its tag, and the tests build their damaged inputs on that layout. Sealer and Opener
 * are reused across successes and failures to show that no call affects the next.
 */
#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/hash.hpp"
#include "core/crypto/random.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace halvrin::crypto {
namespace {

// Turns each pair of hex digits into one byte, so "cafe" gives two bytes; an odd last digit is
// ignored. Writing the bound as i + 1 keeps an empty input from wrapping the unsigned size.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

Aes256Gcm key_of(std::string_view bytes) {
    auto k = Aes256Gcm::from_key(bytes);
    EXPECT_TRUE(k.ok());
    return *k;
}

TEST(Aes256Gcm, KnownAnswers) {
    // The 256-bit test cases 13, 14 and 16 published with the GCM algorithm.
    const struct {
        // All fields are hex, two digits to a byte: 64 digits make the 32-byte key and 24 the
        // 12-byte nonce.
        std::string key, nonce, plain, aad, cipher, tag;
    } cases[] = {
        {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
         "0de657ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
         "ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        Aes256Gcm key = key_of(unhex(c.key));
        auto sealed = key.seal(unhex(c.nonce), unhex(c.plain), unhex(c.aad));
        ASSERT_TRUE(sealed.ok());
        // With an empty plaintext, as in the first case, the sealed value is the tag alone.
        EXPECT_EQ(hex_encode(*sealed), c.cipher + c.tag);
        auto opened = key.open(unhex(c.nonce), *sealed, unhex(c.aad));
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(*opened, unhex(c.plain));
        // A context keyed once gives the same bytes seal after seal, each
        // appended to what the caller already holds.
        const Aes256Gcm::Sealer sealer(key);
        // Repeating a nonce is what makes the three results comparable here. Outside such a test,
        // a nonce must not be used twice with the same GCM key.
        std::string out = "prefix";
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(sealer.seal_append(unhex(c.nonce), unhex(c.plain), unhex(c.aad), out));
        }
        EXPECT_EQ(out, "prefix" + *sealed + *sealed + *sealed);
    }
}

TEST(Aes256Gcm, AnyChangeFailsToOpen) {
    const std::string k1 = *random_bytes(32), k2 = *random_bytes(32);
    Aes256Gcm key = key_of(k1), other = key_of(k2);
    const std::string nonce = *random_bytes(12), plain = "a message header", aad = "messages:abc:7";
    const std::string sealed = *key.seal(nonce, plain, aad);
    // The plaintext is 16 bytes and the tag 16, so sealed has 32: index 0 is ciphertext, index 31
    // the last tag byte, and a cut to 15 bytes can't even hold a tag.
    ASSERT_EQ(sealed.size(), plain.size() + Aes256Gcm::kTagSize);
    ASSERT_EQ(*key.open(nonce, sealed, aad), plain);

    // A copy of the key shares it and opens the same values.
    Aes256Gcm copy = key;
    EXPECT_EQ(*copy.open(nonce, sealed, aad), plain);

    // Takes the string by value, so the original stays intact for the other cases; a single
    // flipped bit must be enough to fail.
    auto flipped = [](std::string s, size_t i) {
        s[i] = static_cast<char>(s[i] ^ 0x01);
        return s;
    };
    const struct {
        const char* what;
        // Held by reference because the loops below compare its address to tell which key a case
        // uses.
        const Aes256Gcm& key;
        std::string nonce, data, aad;
    } cases[] = {
        {"first ciphertext byte changed", key, nonce, flipped(sealed, 0), aad},
        {"last tag byte changed", key, nonce, flipped(sealed, sealed.size() - 1), aad},
        {"associated data of another row", key, nonce, sealed, "messages:abc:8"},
        {"associated data missing", key, nonce, sealed, ""},
        {"another nonce", key, flipped(nonce, 5), sealed, aad},
        {"another key", other, nonce, sealed, aad},
        {"tag cut off", key, nonce, sealed.substr(0, sealed.size() - 1), aad},
        {"shorter than a tag", key, nonce, sealed.substr(0, 15), aad},
        {"nonce of the wrong size", key, nonce.substr(0, 11), sealed, aad},
    };
    for (const auto& c : cases) {
        auto r = c.key.open(c.nonce, c.data, c.aad);
        ASSERT_FALSE(r.ok()) << c.what;
        // Every cause gives the same message, so a caller can't learn from it which input was
        // wrong.
        EXPECT_EQ(r.error(), "AES-256-GCM open failed") << c.what;
    }

    // One opener through every case in a row: each fails alike, and a
    // failure leaves nothing behind for the next open.
    const Aes256Gcm::Opener opener(key);
    const std::string nonce2 = *random_bytes(12), plain2 = "the next header";
    const std::string sealed2 = *key.seal(nonce2, plain2, "messages:abc:9");
    for (const auto& c : cases) {
        // The "another key" case has undamaged data and differs in its key alone, so this opener
        // would rightly open it. It is checked separately after the loop with an opener for the
        // other key.
        if (&c.key != &key) continue;
        auto r = opener.open(c.nonce, c.data, c.aad);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), "AES-256-GCM open failed") << c.what;
        // Two good values with different nonces and associated data follow each failure, so state
        // left over from the failure or from the previous open would show.
        EXPECT_EQ(*opener.open(nonce, sealed, aad), plain) << "after: " << c.what;
        EXPECT_EQ(*opener.open(nonce2, sealed2, "messages:abc:9"), plain2) << "after: " << c.what;
    }
    EXPECT_FALSE(Aes256Gcm::Opener(other).open(nonce, sealed, aad).ok());

    // Into one reused buffer: a longer, then a shorter value each come out
    // whole, and a failed open leaves the buffer empty, never with the
    // unverified bytes of the value it refused.
    std::string out;
    // The first value has 16 bytes and the second 15, so a buffer that wasn't shortened would show
    // one stale byte.
    ASSERT_TRUE(opener.open_into(nonce, sealed, aad, out).ok());
    EXPECT_EQ(out, plain);
    ASSERT_TRUE(opener.open_into(nonce2, sealed2, "messages:abc:9", out).ok());
    EXPECT_EQ(out, plain2);
    for (const auto& c : cases) {
        if (&c.key != &key) continue;
        auto r = opener.open_into(c.nonce, c.data, c.aad, out);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), "AES-256-GCM open failed") << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        // Also refills the buffer, so that the next case's check for emptiness starts from one
        // that holds data.
        ASSERT_TRUE(opener.open_into(nonce, sealed, aad, out).ok()) << "after: " << c.what;
        EXPECT_EQ(out, plain) << "after: " << c.what;
    }
}

TEST(Aes256Gcm, RefusesKeysAndNoncesOfTheWrongSize) {
    // Covers empty, a length valid for AES-128, and one byte either side of the required 32.
    for (size_t n : {0u, 16u, 31u, 33u}) {
        auto k = Aes256Gcm::from_key(std::string(n, 'k'));
        ASSERT_FALSE(k.ok());
        EXPECT_EQ(k.error(), "AES-256-GCM key must be 32 bytes");
    }
    Aes256Gcm key = key_of(std::string(32, 'k'));
    // GCM as such allows other nonce lengths, but this interface refuses 16 bytes, here and in the
    // sealer below.
    auto r = key.seal(std::string(16, 'n'), "x", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "AES-256-GCM seal failed");
    const Aes256Gcm::Sealer sealer(key);
    std::string out = "kept";
    auto st = sealer.seal_append(std::string(16, 'n'), "x", "", out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "AES-256-GCM seal failed");
    EXPECT_EQ(out, "kept") << "a failed seal leaves the caller's bytes as they were";
    ASSERT_TRUE(sealer.seal_append(std::string(12, 'n'), "x", "", out)) << "and the sealer still works";
    // The same key, nonce and input seal to the same bytes, so this also shows that the failed
    // attempt added nothing in between.
    EXPECT_EQ(out, "kept" + *key.seal(std::string(12, 'n'), "x", ""));
}

TEST(Aes256Gcm, OneKeyServesManyThreadsAtOnce) {
    const Aes256Gcm key = key_of(*random_bytes(32));
    std::vector<std::thread> threads;
    // Each thread writes its own element, and the counts are read after the joins, so they need no
    // lock.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Plaintext lengths run from 0 to 199, so the empty value is covered too.
            for (int i = 0; i < 200; ++i) {
                // All threads seal under one key, so each seal draws a fresh nonce.
                std::string nonce = *random_bytes(12);
                std::string plain(static_cast<size_t>(i), static_cast<char>('a' + t));
                std::string aad = "ctx:" + std::to_string(t);
                auto sealed = key.seal(nonce, plain, aad);
                // The fallback "?" can't equal a plaintext, which is empty or made of the letters
                // a to h, so a failed open is not counted.
                if (sealed.ok() && key.open(nonce, *sealed, aad).value_or("?") == plain) ++ok[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace halvrin::crypto
