/*
 * Reports program version, architecture and platform to the pages as one JSON object, built on the
 * first call and copied out afterwards.
 */
#include "app/shell/system_info.hpp"

#include <sys/utsname.h>

#include <string>

namespace halvrin::app::shell {

namespace {

std::string machine_arch() {
    struct utsname u {};
    // The running kernel's answer takes precedence; the build's architecture is only the fallback.
    if (uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace

nlohmann::json get_system_info() {
    static const nlohmann::json info = {
        {"app_version", HALVRIN_VERSION},
        {"arch", machine_arch()},
        {"is_mobile", false},
        {"platform", "linux"},
    };
    return info;
}

}  // namespace halvrin::app::shell
