#include "core/crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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

std::string hmac_sha256(std::string_view key, std::string_view data) { return HmacSha256(key)(data); }

namespace {

// Fetched once: the look-up by name is most of a short message's cost.
EVP_MAC* hmac_algorithm() {
    static const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                                        &EVP_MAC_free);
    return mac.get();
}

}  // namespace

struct HmacSha256::Keyed {
    EVP_MAC_CTX* ctx = nullptr;
    ~Keyed() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256::HmacSha256(std::string_view key) {
    auto keyed = std::make_shared<Keyed>();
    keyed->ctx = hmac_algorithm() ? EVP_MAC_CTX_new(hmac_algorithm()) : nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A null key would mean "the key set before": an empty one needs a pointer.
    static const unsigned char empty = 0;
    const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (keyed->ctx == nullptr || EVP_MAC_init(keyed->ctx, k, key.size(), params) != 1) broken("HMAC-SHA256");
    keyed_ = std::move(keyed);
}

std::string HmacSha256::operator()(std::string_view data) const {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_->ctx), &EVP_MAC_CTX_free);
    std::string out(kSha256Size, '\0');
    std::size_t len = 0;
    if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1 ||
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
