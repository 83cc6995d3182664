// The operating system's cryptographically secure random source.
#pragma once

#include "core/crypto/secret_bytes.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>

namespace halvrin::crypto {

// n random bytes, or "rng unavailable" when the source fails.
Result<std::string> random_bytes(std::size_t n);
// The same, for key material.
Result<SecretBytes> random_secret(std::size_t n);

}  // namespace halvrin::crypto
