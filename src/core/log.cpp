/*
 * Filters log messages by target and level and writes them as single lines to stderr or into a
 * capture buffer. One process-wide State holds the directives, the colour choice, the logger and
 * the capture pointer, and its mutex guards them all. The public functions take that lock and then
 * call ensure or apply, which do not lock themselves. Settings come from the environment on first
 * use unless configure has already set them. Filtering and output are separate steps: enabled
 * consults the directives, write does not.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace halvrin::log {
namespace {

struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
};

struct State {
    std::mutex mu;
    bool installed = false;
    std::vector<Directive> directives;  // sorted: longest target first
    bool colour = false;
    std::shared_ptr<spdlog::logger> sink;
    // Null while nothing is being captured; otherwise write appends here and the logger is left
    // out.
    std::string* capture = nullptr;
};

State& state() {
    static State s;
    return s;
}

std::optional<Level> parse_level(std::string_view s) {
    std::string l;
    // The cast matters because tolower is undefined for a negative char. Lowercasing makes "WARN"
    // and "Warning" both give Level::warn.
    for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (l == "trace") return Level::trace;
    if (l == "debug") return Level::debug;
    if (l == "info") return Level::info;
    if (l == "warn" || l == "warning") return Level::warn;
    if (l == "error") return Level::error;
    if (l == "off") return Level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits a comma-separated list of directives. "info,a::b=debug" gives a::b at debug, then the
// empty target at info. Empty items are passed over, and an item whose level is not known is
// dropped without an error.
std::vector<Directive> parse_filter(std::string_view spec) {
    std::vector<Directive> out;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is tried as a level first, so "debug" sets the level for every target,
            // while "a::b" names a target and opens it fully at trace.
            if (auto lvl = parse_level(item)) {
                out.push_back({"", *lvl});
            } else {
                out.push_back({std::string(item), Level::trace});
            }
        } else if (auto lvl = parse_level(trim(item.substr(eq + 1)))) {
            out.push_back({std::string(trim(item.substr(0, eq))), *lvl});
        }
    }
    // enabled stops at the first match, so the longest target has to come first for the most
    // specific rule to win. The stable sort keeps written order among equal lengths: in
    // "a=info,a=debug" the first one counts.
    std::stable_sort(out.begin(), out.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return out;
}

// "a::b" matches the target "a::b" and "a::b::c", not "a::bc".
bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

void apply(State& s, std::string_view filter, std::string_view style, bool have_filter) {
    // Without a filter only errors pass. An empty filter that was given is different: it yields no
    // directives, and enabled then refuses everything.
    s.directives = have_filter ? parse_filter(filter) : std::vector<Directive>{{"", Level::error}};
    if (style == "always") {
        s.colour = true;
    } else if (style == "never") {
        s.colour = false;
    } else {
        // Any other style, "auto" included, uses colour only when stderr is a terminal.
        s.colour = isatty(STDERR_FILENO) != 0;
    }
    // The logger is created once and kept across later configure calls, since spdlog throws when a
    // name is registered twice.
    if (!s.sink) {
        s.sink = spdlog::stderr_logger_mt("halvrin");
        // write lays out the whole line itself, so spdlog must add nothing to it.
        s.sink->set_pattern("%v");
        s.sink->set_level(spdlog::level::trace);
        // Every line is flushed at once, so the last ones are not left in a buffer if the process
        // dies.
        s.sink->flush_on(spdlog::level::trace);
    }
    s.installed = true;
}

// Call with the mutex held. After the first call, or after configure, the environment is not read
// again.
void ensure(State& s) {
    if (s.installed) return;
    const char* filter = std::getenv("HALVRIN_LOG");
    const char* style = std::getenv("HALVRIN_LOG_STYLE");
    apply(s, filter ? filter : "", style ? style : "auto", filter != nullptr);
}

std::string_view level_name(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        // The trailing space pads the name to five characters, so targets line up.
        case Level::info: return "INFO ";
        case Level::warn: return "WARN ";
        case Level::error: return "ERROR";
        case Level::off: break;
    }
    return "";
}

std::string_view level_colour(Level l) {
    switch (l) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
        case Level::off: break;
    }
    return "";
}

// Code points that end or reorder what a reader sees as one line: C0 and C1
// controls and DEL, the Unicode line and paragraph separators, and the
// bidirectional embeddings, overrides and isolates.
bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Length and value of the well-formed UTF-8 sequence at the start of s, or
// 0 when s does not start with one (a stray, overlong, surrogate or cut
// sequence).
std::size_t utf8_sequence(std::string_view s, char32_t& out) {
    // Reads s[0] unconditionally, so s must not be empty; append_escaped's loop condition sees to
    // that. On a result of 0, out may hold a partial value and must not be used.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char lead = b(0);
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values past
    // U+10FFFF, so both fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, out = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, out = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, out = lead & 0x07;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (!cont(i)) return 0;
        // Each continuation byte adds six bits. E2 80 A8 starts as 0x2, becomes 0x80 and ends as
        // 0x2028.
        out = (out << 6) | (b(i) & 0x3F);
    }
    // E0 80 80 passes the byte checks but yields 0, below the minimum 0x800 for three bytes, so it
    // is refused as overlong.
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return len;
}

// Appends text with every character of needs_escape() written as an escape
// ("\r", "\n", "\t", "\xNN" below 0x80, "\u{NNNN}" above) and every byte
// that is not part of well-formed UTF-8 as "\xNN", so nothing from outside
// can break a line, forge one, or send a terminal a control sequence.
void append_escaped(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        if (first >= 0x20 && first < 0x7F) {  // the common case: plain ASCII
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        char32_t c = 0;
        const std::size_t len = utf8_sequence(text, c);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", first);
            // Only one byte is dropped, so a valid character right after a bad byte is still
            // recognised.
            text.remove_prefix(1);
            continue;
        }
        if (!needs_escape(c)) {
            out.append(text.substr(0, len));
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
        text.remove_prefix(len);
    }
}

}  // namespace

void init() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ensure(s);
}

void configure(std::string_view filter, std::string_view style) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    apply(s, filter, style, true);
}

bool enabled(Level level, std::string_view target) {
    // Without this check a message at off could satisfy the comparison below.
    if (level == Level::off) return false;
    auto& s = state();
    std::lock_guard lock(s.mu);
    ensure(s);
    for (const auto& d : s.directives) {
        // The first matching directive decides, even when it says no and a shorter one would allow
        // the message. The comparison relies on the levels being ordered from trace up to off.
        if (target_matches(d.target, target)) return level >= d.level;
    }
    return false;
}

void write(Level level, std::string_view target, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    auto& s = state();
    std::lock_guard lock(s.mu);
    ensure(s);
    // Target and message are escaped; the layout around them is the
    // facade's own, colour codes included.
    std::string line;
    line.reserve(target.size() + message.size() + 48);
    // Captured text stays free of colour codes whatever the style says.
    if (s.colour && !s.capture) {
        line = fmt::format("[{} {}{}\x1b[0m ", stamp, level_colour(level), level_name(level));
    } else {
        line = fmt::format("[{} {} ", stamp, level_name(level));
    }
    append_escaped(line, target);
    line += "] ";
    append_escaped(line, message);
    if (s.capture) {
        s.capture->append(line).push_back('\n');
        return;
    }
    // The level is already part of the text, so info serves for every message. Passed as the only
    // argument, the line is not treated as a format string, and braces in it stay as they are.
    s.sink->info(line);
}

Capture::Capture() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ensure(s);
    s.capture = new std::string;
}

Capture::~Capture() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Frees the captured text; clearing the pointer afterwards sends later messages to stderr
    // again.
    delete s.capture;
    s.capture = nullptr;
}

std::string Capture::text() const {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Returns a copy made under the lock, so other threads may go on logging while the caller
    // reads it.
    return s.capture ? *s.capture : std::string{};
}

}  // namespace halvrin::log
