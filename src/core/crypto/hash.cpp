#include "core/crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstdio>

namespace halvrin::crypto {
namespace {

// These primitives fail only when the library itself is broken (no default
// provider); there is no meaningful way to go on then.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "crypto: %s failed\n", what);
    std::abort();
}

}  // namespace

std::string sha256(std::string_view bytes) {
    std::string out(kSha256Size, '\0');
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   EVP_sha256(), nullptr) != 1 ||
        len != kSha256Size)
        broken("SHA-256");
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(kSha256Size, '\0');
    unsigned int len = 0;
    // HMAC() rejects a null key pointer even with length 0.
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
        len != kSha256Size)
        broken("HMAC-SHA256");
    return out;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace halvrin::crypto
