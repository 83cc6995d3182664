/*
 * Fills a string or a SecretBytes from OpenSSL's generator through one shared loop; on failure the
 * buffer is dropped and an error returned.
 */
#include "core/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace halvrin::crypto {
namespace {

bool fill(unsigned char* p, std::size_t n) {
    while (n > 0) {
        // RAND_bytes takes an int count, so larger requests go in pieces of at most INT_MAX.
        int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(p, chunk) != 1) return false;
        p += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return true;
}

}  // namespace

Result<std::string> random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (!fill(reinterpret_cast<unsigned char*>(out.data()), n)) return fail("rng unavailable");
    return out;
}

Result<SecretBytes> random_secret(std::size_t n) {
    SecretBytes out(n);
    if (!fill(out.data(), n)) return fail("rng unavailable");
    return out;
}

}  // namespace halvrin::crypto
