// The one logging facade. Every line carries a target, the module path of the
// code that writes it ("halvrin_desktop_lib", "halvrin_desktop_lib::mail::imap").
//
// The filter comes from HALVRIN_LOG: comma-separated directives, each a level
// ("info"), a target ("halvrin_desktop_lib::mail", meaning every level) or
// "target=level"; the longest matching target prefix wins. "off" silences.
// Without HALVRIN_LOG only errors are written. HALVRIN_LOG_STYLE is "auto"
// (colour on a terminal), "always" or "never".
//
// Never pass a secret, token, key or request payload to these functions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace halvrin::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

inline constexpr std::string_view kAppTarget = "halvrin_desktop_lib";

// Reads the environment and installs the process-wide logger. Idempotent;
// the first log call installs it too.
void init();
// Replaces the filter and style, as if the variables had these values (tests).
void configure(std::string_view filter, std::string_view style);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Lines written go to standard error; a test can capture them instead.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string text() const;
};

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) { at(Level::trace, target, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { at(Level::debug, target, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { at(Level::info, target, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { at(Level::warn, target, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { at(Level::error, target, f, std::forward<A>(a)...); }

}  // namespace halvrin::log
