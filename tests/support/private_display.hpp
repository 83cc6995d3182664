// An X display of one test's own: Xvfb on the next free display number,
// optionally with Debian's openbox managing its windows, so a test can move,
// maximise and hide windows without touching the windows of the GUI tests
// that share the common test display. Both end when this goes away.
//
// The windows on it are read the way a desktop's tools read them: the
// window manager's client list, each client's process and title, its place
// on the screen and its _NET_WM_STATE.
#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace halvrin::test {

class PrivateDisplay {
public:
    // Starts Xvfb (1280x800, 24 bits) and, with `window_manager`, openbox on
    // it; returns once openbox manages the screen. Aborts the test program
    // when either cannot start.
    explicit PrivateDisplay(bool window_manager);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

    // The managed top-level window of process `pid` titled `title` (its X
    // window id as "0x…"), if it is mapped now.
    std::optional<std::string> client(pid_t pid, const std::string& title) const;

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;  // the client area, in root coordinates
        bool maximized = false;                     // both maximised states set
        bool operator==(const Geometry&) const = default;
    };
    std::optional<Geometry> geometry(const std::string& window) const;

private:
    std::string output(const std::string& args) const;

    TempDir dir_{"halvrin-display"};
    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::string name_;
};

}  // namespace halvrin::test
