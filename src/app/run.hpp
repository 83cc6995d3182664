#pragma once

#include "app/config/config_record.hpp"
#include "framework/app_handle.hpp"

#include <string>
#include <vector>

namespace halvrin::app {

// Assembles the application and runs its event loop; returns the exit code.
int run(int argc, char** argv);

// The framework's window description of a configured window.
fw::WindowSpec window_spec(const config::WindowConfig& window);

// The switches the framework itself takes from the command line.
struct FrameworkSwitches {
    // "--automation": let WebKitWebDriver drive the windows. Never on by default.
    bool automation = false;
};
FrameworkSwitches framework_switches(const std::vector<std::string>& args);

}  // namespace halvrin::app
