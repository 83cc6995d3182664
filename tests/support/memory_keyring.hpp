// An in-memory credential store in place of the Secret Service for as long
// as the object lives (tests of code above the secret store).
#pragma once

#include "platform/memory_credential_store.hpp"
#include "secrets/secret_store.hpp"

#include <memory>

namespace halvrin::test {

class MemoryKeyring {
public:
    MemoryKeyring() : previous_(secrets::install_credential_backend(store)) {}
    ~MemoryKeyring() { secrets::install_credential_backend(previous_); }
    MemoryKeyring(const MemoryKeyring&) = delete;
    MemoryKeyring& operator=(const MemoryKeyring&) = delete;

    const std::shared_ptr<platform::MemoryCredentialBackend> store = std::make_shared<platform::MemoryCredentialBackend>();

private:
    std::shared_ptr<platform::CredentialBackend> previous_;
};

}  // namespace halvrin::test
