// SHA-256 and HMAC-SHA256, and lower-case hexadecimal text of bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halvrin::crypto {

inline constexpr std::size_t kSha256Size = 32;

// The 32-byte digest of the bytes.
std::string sha256(std::string_view bytes);
// The 32-byte HMAC-SHA256 of data under key (a key of any length).
std::string hmac_sha256(std::string_view key, std::string_view data);

// HMAC-SHA256 under one key for many messages: the key is set up once
// instead of for every message. Copies share the set-up, which is only read
// after it, so they may be used from several threads.
class HmacSha256 {
public:
    explicit HmacSha256(std::string_view key);
    // The 32-byte HMAC-SHA256 of data under the key.
    std::string operator()(std::string_view data) const;

private:
    struct Keyed;
    std::shared_ptr<const Keyed> keyed_;
};

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_encode(std::string_view bytes);

}  // namespace halvrin::crypto
