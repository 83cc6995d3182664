/*
 * Owns secret bytes on the heap and wipes them before release: the destructor and move assignment
 * both go through clear(), which wipes while pointer and size are still set.
 */
#include "core/crypto/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace halvrin::crypto {

void cleanse(void* p, std::size_t n) {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

SecretBytes::SecretBytes(std::size_t n) : p_(n ? std::make_unique<unsigned char[]>(n) : nullptr), n_(n) {}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.size()) {
    if (n_ > 0) std::memcpy(p_.get(), bytes.data(), n_);
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Copying first keeps the old secret intact if the allocation throws.
        SecretBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The source's size goes to 0 with its pointer, so it reads as empty afterwards.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : p_(std::move(other.p_)), n_(std::exchange(other.n_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        p_ = std::move(other.p_);
        n_ = std::exchange(other.n_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
    cleanse(p_.get(), n_);
    p_.reset();
    n_ = 0;
}

}  // namespace halvrin::crypto
