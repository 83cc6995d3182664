// AES-256-GCM with a 12-byte nonce, associated data and a 16-byte tag.
//
// A key is prepared once and can then be copied cheaply (copies share the
// key, which is wiped when the last copy goes) and used from several threads
// at once: every call works on its own cipher context.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace halvrin::crypto {

class Aes256Gcm {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    // Errors: "AES-256-GCM key must be 32 bytes", "AES-256-GCM key setup failed".
    static Result<Aes256Gcm> from_key(std::string_view key);

    // Encrypts and authenticates: ciphertext (as long as the plaintext)
    // followed by the tag. The nonce must be kNonceSize bytes and must never
    // repeat under one key. Error: "AES-256-GCM seal failed".
    Result<std::string> seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;

    // Verifies and decrypts ciphertext followed by the tag. Any changed byte,
    // another key, nonce or associated data fails with
    // "AES-256-GCM open failed"; no partial plaintext is ever returned.
    Result<std::string> open(std::string_view nonce, std::string_view ciphertext_and_tag,
                             std::string_view aad) const;

    struct Impl;

    // An encryption context keyed once, for many seals in a row on one
    // thread (a batch of stored values): each seal then sets only its nonce.
    // The same output and error as seal(); its key schedule is wiped when it
    // goes.
    class Sealer {
    public:
        explicit Sealer(const Aes256Gcm& key);
        ~Sealer();
        Sealer(Sealer&&) noexcept;
        Sealer& operator=(Sealer&&) = delete;
        // Appends the ciphertext and the tag to `out`; after a failure `out`
        // is as it was.
        Status seal_append(std::string_view nonce, std::string_view plaintext, std::string_view aad,
                           std::string& out) const;

    private:
        struct Ctx;
        std::unique_ptr<Ctx> ctx_;  // none when the set-up failed: every seal fails
    };

    // A decryption context keyed once, for many opens in a row on one thread
    // (a page of stored values): each open then sets only its nonce. Same
    // results and errors as open(); its key schedule is wiped when it goes.
    class Opener {
    public:
        explicit Opener(const Aes256Gcm& key);
        ~Opener();
        Opener(Opener&&) noexcept;
        Opener& operator=(Opener&&) = delete;

        Result<std::string> open(std::string_view nonce, std::string_view ciphertext_and_tag,
                                 std::string_view aad) const;
        // The same into `out`, whose storage is reused from one open to the
        // next; `out` is wiped and emptied when the open fails.
        Status open_into(std::string_view nonce, std::string_view ciphertext_and_tag, std::string_view aad,
                         std::string& out) const;

    private:
        struct Ctx;
        std::unique_ptr<Ctx> ctx_;  // none when the set-up failed: every open fails
    };

private:
    explicit Aes256Gcm(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace halvrin::crypto
