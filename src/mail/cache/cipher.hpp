// The cache's encryption: every value of substance is sealed with
// AES-256-GCM under the account's 32-byte cache key, bound to its place in
// the database by a sealing context passed as associated data, and every
// folder name is replaced by a keyed hash (the folder id), so the file shows
// neither mail content nor folder names.
//
// Sealed value: 12-byte nonce, ciphertext, 16-byte tag (28 bytes more than
// the plaintext). Context: "{table}:{folder part}:{number}".
#pragma once

#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/hash.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvrin::mail::cache {

inline constexpr std::size_t kCacheKeySize = 32;

// The account's sealing key and folder-id key. Copies share the prepared AES
// key read-only and may be used from several threads.
class CacheCipher {
public:
    // The folder id of a name: HMAC-SHA256 under the folder key over the
    // name's bytes as given, 64 lower-case hex digits.
    std::string folder_id(std::string_view folder) const;

    const crypto::Aes256Gcm& aead() const { return aead_; }

private:
    friend Result<CacheCipher> cache_cipher_from_key(std::string_view key);
    CacheCipher(crypto::Aes256Gcm aead, crypto::HmacSha256 folder_mac)
        : aead_(std::move(aead)), folder_mac_(std::move(folder_mac)) {}
    crypto::Aes256Gcm aead_;
    crypto::HmacSha256 folder_mac_;
};

// Errors: "cache key must be 32 bytes", "cache key invalid".
Result<CacheCipher> cache_cipher_from_key(std::string_view key);
// Trims Unicode white space at both ends, decodes canonical standard Base64.
// Errors: "cache key base64: {decoder's text}", then those of the key.
Result<CacheCipher> cache_cipher_from_base64(std::string_view text);

struct NewCacheKey {
    std::string base64;  // 44 characters
    CacheCipher cipher;
};
// 32 fresh random bytes. Error: "rng unavailable".
Result<NewCacheKey> new_cache_key();

// Errors: "rng unavailable", "cache seal failed".
Result<std::string> seal_cache_blob(const CacheCipher& c, std::string_view context, std::string_view plaintext);
// Errors: "cache blob too short" (under 12 bytes), "cache blob undecryptable"
// (under 28 bytes, or the tag does not verify under this key and context).
Result<std::string> open_cache_blob(const CacheCipher& c, std::string_view context, std::string_view sealed);

// Opens many sealed values in a row on one thread with one prepared
// context (a page of headers); the same results and errors as
// open_cache_blob.
class BlobOpener {
public:
    explicit BlobOpener(const CacheCipher& c) : opener_(c.aead()) {}
    ~BlobOpener();
    BlobOpener(BlobOpener&&) noexcept = default;
    BlobOpener& operator=(BlobOpener&&) = delete;

    Result<std::string> open(std::string_view context, std::string_view sealed) const;
    // The same, into storage the opener keeps and reuses: the text is valid
    // until the next open_view.
    Result<std::string_view> open_view(std::string_view context, std::string_view sealed) const;

private:
    crypto::Aes256Gcm::Opener opener_;
    mutable std::string scratch_;
};

// Seals many values in a row on one thread with one prepared context (a
// batch of headers); the same output and errors as seal_cache_blob. The
// nonces are drawn from the random source a block at a time, up to the
// number of seals announced: each draw costs a lock and a system call, more
// than sealing a header. Each nonce is as random as one drawn alone.
class BlobSealer {
public:
    BlobSealer(const CacheCipher& c, std::size_t expected_seals);
    BlobSealer(BlobSealer&&) noexcept = default;
    BlobSealer& operator=(BlobSealer&&) = delete;

    Result<std::string> seal(std::string_view context, std::string_view plaintext);

private:
    crypto::Aes256Gcm::Sealer sealer_;
    std::size_t unannounced_;  // seals announced, nonces not yet drawn for
    std::string nonces_;
    std::size_t next_ = 0;
};

// "{table}:{folder}:{number}".
std::string blob_context(std::string_view table, std::string_view folder, std::uint32_t number);

// blob_context for many numbers of one table and folder, in one reused
// string: each text is valid until the next call.
class BlobContexts {
public:
    BlobContexts(std::string_view table, std::string_view folder);
    std::string_view operator()(std::uint32_t number);
    // The text for one number, taking the string over.
    std::string take(std::uint32_t number) &&;

private:
    std::string text_;
    std::size_t prefix_;
};

// Appends two lower-case hex digits per byte.
void push_hex_bytes(std::string_view bytes, std::string& out);

}  // namespace halvrin::mail::cache
