// What the pages learn about the program and the machine it runs on.
#pragma once

#include <nlohmann/json.hpp>

namespace halvrin::app::shell {

// {"app_version","arch","is_mobile","platform"} of the running program, the
// operating system and machine it actually runs on ("linux", "x86_64").
nlohmann::json get_system_info();

}  // namespace halvrin::app::shell
