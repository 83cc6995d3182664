// Shared by the tests that talk to the real Secret Service (gnome-keyring on
// the private session bus that the test command starts).
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/secret_schema.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace halvrin::testing {

// True when a session bus is there; the tests then require the Secret
// Service on it, so a broken keyring fails instead of skipping.
inline bool have_session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && *bus != '\0';
}

#define HALVRIN_REQUIRE_SECRET_SERVICE()                                                                  \
    do {                                                                                                 \
        if (!::halvrin::testing::have_session_bus())                                                     \
            GTEST_SKIP() << "no D-Bus session bus, so no Secret Service: run under scripts/test "        \
                            "(dbus-run-session with gnome-keyring)";                                     \
    } while (0)

// A service name no other run or test uses.
inline std::string unique_service(const std::string& stem) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "halvrin-itest-" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(now);
}

// The schema the credential store writes with (same name and attributes).
inline const SecretSchema* credential_test_schema() { return platform::credential_schema(); }

// Removes every item of the service, whatever its user.
inline void clear_service(const std::string& service) {
    secret_password_clear_sync(credential_test_schema(), nullptr, nullptr, "service", service.c_str(), nullptr);
}

}  // namespace halvrin::testing
