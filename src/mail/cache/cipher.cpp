/*
 * Derives the cache's two keys from one 32-byte key, seals and opens values with AES-GCM, and
 * builds the context texts that tie a value to its place. The factories all end in
 * cache_cipher_from_key, and the one-shot seal and open functions are a BlobSealer or BlobOpener
 * used once, so single and batch use share one format. A value opens only with the context it was
 * sealed under, so a caller must build the same table, folder and number text both times.
 */
#include "mail/cache/cipher.hpp"

#include "core/crypto/base64.hpp"
#include "core/crypto/hash.hpp"
#include "core/crypto/random.hpp"
#include "core/crypto/secret_bytes.hpp"
#include "core/hosts/hosts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace halvrin::mail::cache {

namespace {

// Mixed into the folder-id key so it never equals the sealing key. Fixed for
// every account and release: changing it changes every folder id.
constexpr std::string_view kFolderKeyLabel = "halvrin-dorv mail folder ids";
// An edit that keeps the length passes this check and still changes every folder id.
static_assert(kFolderKeyLabel.size() == 28);

constexpr std::size_t kNonce = crypto::Aes256Gcm::kNonceSize;
constexpr std::size_t kOverhead = kNonce + crypto::Aes256Gcm::kTagSize;

}  // namespace

std::string CacheCipher::folder_id(std::string_view folder) const {
    std::string out;
    out.reserve(64);
    push_hex_bytes(folder_mac_(folder), out);
    return out;
}

Result<CacheCipher> cache_cipher_from_key(std::string_view key) {
    if (key.size() != kCacheKeySize) return fail("cache key must be 32 bytes");
    auto aead = crypto::Aes256Gcm::from_key(key);
    if (!aead) return fail("cache key invalid");
    // The folder key is SHA-256 over the 32 key bytes followed by the 28 label bytes, 60 in all.
    // The order is part of the derivation: swapping the parts would give other folder ids.
    crypto::SecretBytes material(key.size() + kFolderKeyLabel.size());
    std::copy(key.begin(), key.end(), material.data());
    std::copy(kFolderKeyLabel.begin(), kFolderKeyLabel.end(), material.data() + key.size());
    auto folder_key = crypto::sha256(material.view());
    crypto::HmacSha256 folder_mac(folder_key);
    // Wiped only after the HMAC object has been set up from it.
    crypto::cleanse(folder_key.data(), folder_key.size());
    return CacheCipher(std::move(*aead), std::move(folder_mac));
}

Result<CacheCipher> cache_cipher_from_base64(std::string_view text) {
    auto bytes = crypto::base64_decode(hosts::trim_white_space(text));
    if (!bytes) return fail(fmt::format("cache key base64: {}", bytes.error()));
    crypto::SecretBytes key(*bytes);
    // The decoded bytes are wiped once SecretBytes has been built from them, so the ordinary
    // string does not keep the key.
    crypto::cleanse(bytes->data(), bytes->size());
    return cache_cipher_from_key(key.view());
}

Result<NewCacheKey> new_cache_key() {
    auto key = crypto::random_secret(kCacheKeySize);
    if (!key) return fail("rng unavailable");
    auto cipher = cache_cipher_from_key(key->view());
    if (!cipher) return fail(std::move(cipher).error());
    return NewCacheKey{crypto::base64_encode(key->view()), std::move(*cipher)};
}

Result<std::string> seal_cache_blob(const CacheCipher& c, std::string_view context, std::string_view plaintext) {
    return BlobSealer(c, 1).seal(context, plaintext);
}

BlobSealer::BlobSealer(const CacheCipher& c, std::size_t expected_seals)
    : sealer_(c.aead()), unannounced_(expected_seals) {}

Result<std::string> BlobSealer::seal(std::string_view context, std::string_view plaintext) {
    // True at the start and whenever the drawn nonces are used up. With 100 seals announced, the
    // first draw is 64 nonces (768 bytes) and the 65th seal draws the other 36. From the 101st on,
    // the clamp raises 0 to 1 and each seal draws its own, while the min below keeps the counter
    // from wrapping under zero.
    if (next_ == nonces_.size()) {
        // At most 64 at a time: a batch that stops early wastes little.
        const std::size_t n = std::clamp<std::size_t>(unannounced_, 1, 64);
        auto drawn = crypto::random_bytes(n * kNonce);
        if (!drawn) return fail("rng unavailable");
        nonces_ = std::move(*drawn);
        next_ = 0;
        unannounced_ -= std::min(unannounced_, n);
    }
    const std::string_view nonce = std::string_view(nonces_).substr(next_, kNonce);
    // Advanced before sealing, so a failed seal still uses up its nonce. Using a nonce twice under
    // one key would break GCM's protection.
    next_ += kNonce;
    std::string out;
    out.reserve(kOverhead + plaintext.size());
    out += nonce;
    if (!sealer_.seal_append(nonce, plaintext, context, out)) return fail("cache seal failed");
    return out;
}

Result<std::string> open_cache_blob(const CacheCipher& c, std::string_view context, std::string_view sealed) {
    return BlobOpener(c).open(context, sealed);
}

// The scratch string can still hold the last opened plaintext.
BlobOpener::~BlobOpener() { crypto::cleanse(scratch_.data(), scratch_.size()); }

Result<std::string> BlobOpener::open(std::string_view context, std::string_view sealed) const {
    if (sealed.size() < kNonce) return fail("cache blob too short");
    // From 12 to 27 bytes there is a nonce but no room for a full tag. Exactly 28 bytes passes and
    // stands for an empty plaintext.
    if (sealed.size() < kOverhead) return fail("cache blob undecryptable");
    auto plain = opener_.open(sealed.substr(0, kNonce), sealed.substr(kNonce), context);
    if (!plain) return fail("cache blob undecryptable");
    return std::move(*plain);
}

Result<std::string_view> BlobOpener::open_view(std::string_view context, std::string_view sealed) const {
    if (sealed.size() < kNonce) return fail("cache blob too short");
    if (sealed.size() < kOverhead) return fail("cache blob undecryptable");
    // Only this method writes the scratch string, so a view from it survives calls to open.
    if (!opener_.open_into(sealed.substr(0, kNonce), sealed.substr(kNonce), context, scratch_))
        return fail("cache blob undecryptable");
    return std::string_view(scratch_);
}

std::string blob_context(std::string_view table, std::string_view folder, std::uint32_t number) {
    return BlobContexts(table, folder).take(number);
}

BlobContexts::BlobContexts(std::string_view table, std::string_view folder) {
    // The 12 covers two colons and the ten digits of the largest number, 4294967295, so later
    // calls need not reallocate.
    text_.reserve(table.size() + folder.size() + 12);
    text_.append(table).append(1, ':').append(folder).append(1, ':');
    prefix_ = text_.size();
}

std::string_view BlobContexts::operator()(std::uint32_t number) {
    // Ten digits hold every 32-bit value, so the conversion cannot run out of room and its error
    // code is not looked at.
    char digits[10];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    // Cuts the previous number off first; without it, 7 after 120 would read "1207".
    text_.resize(prefix_);
    text_.append(digits, end);
    return text_;
}

std::string BlobContexts::take(std::uint32_t number) && {
    (*this)(number);
    // Moves the text out, prefix included, so the object must not build further contexts; hence
    // the call on an expiring object only.
    return std::move(text_);
}

void push_hex_bytes(std::string_view bytes, std::string& out) { out += crypto::hex_encode(bytes); }

}  // namespace halvrin::mail::cache
