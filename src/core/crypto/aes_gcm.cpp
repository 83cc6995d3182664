/*
 * Encrypts and authenticates messages with AES-256-GCM through OpenSSL's EVP interface; sealed
 * output is the ciphertext followed by the tag. from_key tests and stores the key. Aes256Gcm's own
 * seal and open set up a keyed context for each call, while Sealer and Opener set one up at
 * construction and change just the nonce per message. All paths end in seal_keyed or open_keyed,
 * which check lengths and clean up on failure. Nonces come from the caller and must never repeat
 * under one key, or GCM loses both secrecy and authenticity.
 */
#include "core/crypto/aes_gcm.hpp"

#include "core/crypto/secret_bytes.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace halvrin::crypto {
namespace {

// Freeing the context also clears the key material inside it.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// Fetched once: looking the algorithm up in the provider per call is the
// costly part of a small seal.
const EVP_CIPHER* aes_256_gcm() {
    // Initialised once, even with several threads arriving together. A failed fetch is kept as
    // null as well, and from_key then refuses every key.
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    return cipher.get();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP takes lengths as int; a larger size would be mangled by the casts further down.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

struct Aes256Gcm::Impl {
    SecretBytes key;
};

Result<Aes256Gcm> Aes256Gcm::from_key(std::string_view key) {
    // Has to come first: OpenSSL gets a bare pointer and reads 32 bytes from it whatever the real
    // length.
    if (key.size() != kKeySize) return fail("AES-256-GCM key must be 32 bytes");
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (cipher == nullptr) return fail("AES-256-GCM key setup failed");
    // A trial set-up, so that a key that cannot be used fails here and not at
    // the first seal.
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, bytes(key), nullptr, nullptr) != 1)
        return fail("AES-256-GCM key setup failed");
    auto impl = std::make_shared<Impl>();
    impl->key = SecretBytes(key);
    return Aes256Gcm(std::move(impl));
}

namespace {

// Encrypts with a context that holds the key already: sets the nonce, then
// appends ciphertext and tag to `out`.
Status seal_keyed(EVP_CIPHER_CTX* ctx, std::string_view nonce, std::string_view plaintext, std::string_view aad,
                  std::string& out) {
    const char* const err = "AES-256-GCM seal failed";
    // What `out` held before is kept, and a failure cuts it back to this length. `plaintext` and
    // `aad` must not point into `out`, because the resize may move its storage.
    const std::size_t start = out.size();
    const auto refuse = [&] {
        out.resize(start);
        return fail(err);
    };
    if (ctx == nullptr || nonce.size() != Aes256Gcm::kNonceSize || !fits_int(plaintext.size()) ||
        !fits_int(aad.size()))
        return fail(err);
    // Null cipher and key leave those in the context as they are and set only the nonce, which is
    // what lets a Sealer reuse its context.
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, bytes(nonce), nullptr) != 1) return fail(err);
    int len = 0;
    // A null output marks this as additional data: it counts towards the tag but is not written to
    // `out`. It must go in before the plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
        return fail(err);
    // With 12 bytes already in `out` and 100 of plaintext the size becomes 12 + 100 + 16 = 128:
    // ciphertext from 12, tag from 112. Empty plaintext adds just the tag.
    out.resize(start + plaintext.size() + Aes256Gcm::kTagSize);
    auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx, o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
            return refuse();
        written = len;
    }
    // GCM needs no padding, so this adds no bytes, but the tag can be read only after it. The
    // length check that follows makes sure the tag lands directly behind the ciphertext.
    if (EVP_EncryptFinal_ex(ctx, o + written, &len) != 1) return refuse();
    written += len;
    if (static_cast<std::size_t>(written) != plaintext.size()) return refuse();
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(Aes256Gcm::kTagSize), o + written) != 1)
        return refuse();
    return {};
}

// An encryption context holding the key, or none.
Ctx keyed_encrypt_ctx(const SecretBytes& key) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    // The cipher is not null here, since from_key gives out no key without it. A null context is
    // passed on, and seal_keyed turns it into an error.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nullptr, nullptr) != 1) return nullptr;
    return ctx;
}

}  // namespace

Result<std::string> Aes256Gcm::seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
    std::string out;
    if (auto st = seal_keyed(keyed_encrypt_ctx(impl_->key).get(), nonce, plaintext, aad, out); !st)
        return fail(st.error());
    return out;
}

// Inside Sealer the name Ctx means this struct, hence the qualified crypto::Ctx for the member.
struct Aes256Gcm::Sealer::Ctx {
    crypto::Ctx ctx;
};

// The context holds its own copy of the key, so `key` need not outlive the Sealer. A failed set-up
// is not reported here but by each seal_append.
Aes256Gcm::Sealer::Sealer(const Aes256Gcm& key) : ctx_(std::make_unique<Ctx>(Ctx{keyed_encrypt_ctx(key.impl_->key)})) {}
Aes256Gcm::Sealer::~Sealer() = default;
Aes256Gcm::Sealer::Sealer(Sealer&&) noexcept = default;

Status Aes256Gcm::Sealer::seal_append(std::string_view nonce, std::string_view plaintext, std::string_view aad,
                                      std::string& out) const {
    // ctx_ is null after a move, which gives an error instead of a null access. Though const, the
    // call changes the shared context, so one Sealer must not be used by two threads at once.
    return seal_keyed(ctx_ ? ctx_->ctx.get() : nullptr, nonce, plaintext, aad, out);
}

namespace {

// Decrypts with a context that holds the key already: sets the nonce, then
// verifies and decrypts into `out` (its storage reused).
Status open_keyed(EVP_CIPHER_CTX* ctx, std::string_view nonce, std::string_view ciphertext_and_tag,
                  std::string_view aad, std::string& out) {
    const char* const err = "AES-256-GCM open failed";
    // Unlike sealing, opening replaces `out`: any failure, even a wrong nonce length, wipes and
    // empties it, including what it held before.
    const auto refuse = [&] {
        // Bytes decrypted before the tag failed to verify are not to be
        // trusted and must not leave this function.
        cleanse(out.data(), out.size());
        out.clear();
        return fail(err);
    };
    // Exactly 16 bytes of input is valid and stands for an empty message. An input of 128 bytes
    // splits into 112 of ciphertext and 16 of tag.
    if (ctx == nullptr || nonce.size() != Aes256Gcm::kNonceSize || ciphertext_and_tag.size() < Aes256Gcm::kTagSize ||
        !fits_int(ciphertext_and_tag.size()) || !fits_int(aad.size()))
        return refuse();
    const std::string_view ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - Aes256Gcm::kTagSize);
    // Copied because the ctrl call below takes a non-const pointer.
    unsigned char tag[Aes256Gcm::kTagSize];
    std::memcpy(tag, ciphertext_and_tag.data() + ciphertext.size(), sizeof tag);
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes(nonce), nullptr) != 1) return refuse();
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
        return refuse();
    // The input must not be a view into `out`, whose contents are overwritten from here on.
    out.resize(ciphertext.size());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!ciphertext.empty()) {
        if (EVP_DecryptUpdate(ctx, o, &len, bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1)
            return refuse();
        written = len;
    }
    // The tag has to be set before the final call, which compares it and fails on a mismatch.
    // Until then the bytes in `out` are unverified.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, o + written, &len) != 1)
        return refuse();
    return {};
}

Result<std::string> open_keyed(EVP_CIPHER_CTX* ctx, std::string_view nonce, std::string_view ciphertext_and_tag,
                               std::string_view aad) {
    std::string out;
    if (auto st = open_keyed(ctx, nonce, ciphertext_and_tag, aad, out); !st) return fail(st.error());
    return out;
}

// A decryption context holding the key, or none.
Ctx keyed_decrypt_ctx(const SecretBytes& key) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    // Separate from the encryption set-up because the direction is fixed with the key; open_keyed
    // changes only the nonce.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nullptr, nullptr) != 1) return nullptr;
    return ctx;
}

}  // namespace

Result<std::string> Aes256Gcm::open(std::string_view nonce, std::string_view ciphertext_and_tag,
                                    std::string_view aad) const {
    return open_keyed(keyed_decrypt_ctx(impl_->key).get(), nonce, ciphertext_and_tag, aad);
}

struct Aes256Gcm::Opener::Ctx {
    crypto::Ctx ctx;
};

// As with Sealer, a failed set-up shows up as an error from each later open.
Aes256Gcm::Opener::Opener(const Aes256Gcm& key) : ctx_(std::make_unique<Ctx>(Ctx{keyed_decrypt_ctx(key.impl_->key)})) {}
Aes256Gcm::Opener::~Opener() = default;
Aes256Gcm::Opener::Opener(Opener&&) noexcept = default;

Result<std::string> Aes256Gcm::Opener::open(std::string_view nonce, std::string_view ciphertext_and_tag,
                                            std::string_view aad) const {
    return open_keyed(ctx_ ? ctx_->ctx.get() : nullptr, nonce, ciphertext_and_tag, aad);
}

Status Aes256Gcm::Opener::open_into(std::string_view nonce, std::string_view ciphertext_and_tag, std::string_view aad,
                                    std::string& out) const {
    // A caller that passes the same string for many messages saves allocations; after an error it
    // is empty.
    return open_keyed(ctx_ ? ctx_->ctx.get() : nullptr, nonce, ciphertext_and_tag, aad, out);
}

}  // namespace halvrin::crypto
