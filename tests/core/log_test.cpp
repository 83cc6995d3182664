/*
 * Checks which log messages pass the filter and what the written line looks like. configure sets a
 * filter that outlasts the call and is shared by the whole program, so the tests set their own
 * before they log or ask enabled. The output tests then create a Capture, log, and read the text
 * back while the Capture still exists. Two tables drive the filter rules and the escaping.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace lg = halvrin::log;

namespace {

struct FilterCase {
    const char* filter;
    lg::Level level;
    const char* target;
    bool written;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DecidesByLongestTargetPrefix) {
    const auto& c = GetParam();
    // Replaces the filter left by the case before, so the order of the cases does not matter.
    lg::configure(c.filter, "never");
    EXPECT_EQ(lg::enabled(c.level, c.target), c.written) << c.filter << " " << c.target;
}

// A target in the filter also covers what lies below it, but only at a `::` boundary: `mail=debug`
// lets `mail::imap` through, while `mailbox` falls back to `warn`. A target without a level admits
// even trace, level names ignore case, and an empty filter blocks even errors.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilter,
    ::testing::Values(
        FilterCase{"error", lg::Level::warn, "halvrin_desktop_lib", false},
        FilterCase{"error", lg::Level::error, "halvrin_desktop_lib", true},
        FilterCase{"info", lg::Level::info, "halvrin_desktop_lib", true},
        FilterCase{"info", lg::Level::debug, "halvrin_desktop_lib", false},
        FilterCase{"warn,halvrin_desktop_lib::mail=debug", lg::Level::debug, "halvrin_desktop_lib::mail::imap", true},
        FilterCase{"warn,halvrin_desktop_lib::mail=debug", lg::Level::debug, "halvrin_desktop_lib::mailbox", false},
        FilterCase{"warn,halvrin_desktop_lib::mail=debug", lg::Level::info, "halvrin_desktop_lib", false},
        FilterCase{"halvrin_desktop_lib", lg::Level::trace, "halvrin_desktop_lib::vpn", true},
        FilterCase{"off", lg::Level::error, "halvrin_desktop_lib", false},
        FilterCase{"INFO", lg::Level::info, "x", true},
        FilterCase{"", lg::Level::error, "x", false}));

TEST(Log, LineCarriesLevelTargetAndMessage) {
    lg::configure("info", "never");
    lg::Capture cap;
    lg::info(lg::kAppTarget, "Halvrin.Dorv v{} gestartet ({})", "1.6.15", "Desktop");
    lg::debug(lg::kAppTarget, "not written");
    auto text = cap.text();
    // Searched for and not compared whole, because the text before the level varies. The level is
    // padded to five letters, hence two spaces after INFO and one after ERROR.
    EXPECT_NE(text.find(" INFO  halvrin_desktop_lib] Halvrin.Dorv v1.6.15 gestartet (Desktop)\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_EQ(text.front(), '[');
}

// Whatever a message holds, the line stays one line of visible text: controls,
// separators, bidirectional overrides and bytes that are not UTF-8 are
// written as escapes; everything else is kept as it is.
struct EscapeCase {
    std::string message;
    std::string written;
    // GoogleTest prints parameters through this. PrintToString shows control bytes as escapes, so
    // the raw message doesn't reach the terminal.
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.message); }
};

class LogEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, LineCarriesNoRawControlCharacter) {
    const auto& c = GetParam();
    lg::configure("info", "never");
    lg::Capture cap;
    lg::warn(lg::kAppTarget, "link: {}", c.message);
    const auto text = cap.text();
    // The first `]` ends the line's own header, so a bracket inside the message does no harm.
    EXPECT_EQ(text.substr(text.find(']') + 1), " link: " + c.written + "\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, LogEscape,
    ::testing::Values(
        EscapeCase{"x:\r\n[2024-01-01T00:00:00Z ERROR halvrin_desktop_lib] forged",
                   "x:\\r\\n[2024-01-01T00:00:00Z ERROR halvrin_desktop_lib] forged"},
        EscapeCase{"a\tb\vc\fd\be", "a\\tb\\x0bc\\x0cd\\x08e"},
        EscapeCase{"nul\0end"s, "nul\\x00end"},
        EscapeCase{"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        EscapeCase{"del\x7f", "del\\x7f"},
        EscapeCase{"nel\xc2\x85 csi\xc2\x9b", "nel\\u{85} csi\\u{9b}"},
        EscapeCase{"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
        EscapeCase{"rlo\xe2\x80\xae lri\xe2\x81\xa6", "rlo\\u{202e} lri\\u{2066}"},
        EscapeCase{"raw\x9b\xff\xfe", "raw\\x9b\\xff\\xfe"},
        EscapeCase{"cut\xe2\x80", "cut\\xe2\\x80"},
        EscapeCase{"overlong\xc0\x8a", "overlong\\xc0\\x8a"},
        EscapeCase{"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        EscapeCase{"J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91 zwj\xe2\x80\x8d",
                   "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91 zwj\xe2\x80\x8d"},
        EscapeCase{"C:\\path \"q\" ~", "C:\\path \"q\" ~"}));

TEST(Log, TargetIsEscapedToo) {
    lg::configure("info", "never");
    lg::Capture cap;
    lg::error("halvrin_desktop_lib\nforged", "m");
    EXPECT_NE(cap.text().find(" ERROR halvrin_desktop_lib\\nforged] m\n"), std::string::npos) << cap.text();
}

}  // namespace
