// Bytes that hold a secret (keys, key material): wiped before their memory is
// given back, never copied implicitly into a growing buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace halvrin::crypto {

class SecretBytes {
public:
    SecretBytes() = default;
    // n zero bytes.
    explicit SecretBytes(std::size_t n);
    explicit SecretBytes(std::string_view bytes);
    SecretBytes(const SecretBytes& other);
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    unsigned char* data() { return p_.get(); }
    const unsigned char* data() const { return p_.get(); }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(p_.get()), n_}; }

    // Wipes and releases the bytes; size() becomes 0.
    void clear();

private:
    std::unique_ptr<unsigned char[]> p_;
    std::size_t n_ = 0;
};

// Wipes a buffer in a way the compiler may not optimise away.
void cleanse(void* p, std::size_t n);

}  // namespace halvrin::crypto
