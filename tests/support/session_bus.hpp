// A private D-Bus session bus for one test program: dbus-daemon started with
// its own configuration in a temp folder (any name may be owned, nothing is
// activated), stopped when this goes away.
#pragma once

#include "temp_dir.hpp"

#include <string>
#include <sys/types.h>

namespace halvrin::test {

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }
    // Sets DBUS_SESSION_BUS_ADDRESS to this bus; call it before anything in
    // the process first connects to the session bus (GIO keeps that one).
    void make_session_bus() const;

private:
    TempDir dir_{"halvrin-bus"};
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace halvrin::test
