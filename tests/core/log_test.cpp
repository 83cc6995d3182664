#include "core/log.hpp"

#include <gtest/gtest.h>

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
    lg::configure(c.filter, "never");
    EXPECT_EQ(lg::enabled(c.level, c.target), c.written) << c.filter << " " << c.target;
}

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
    EXPECT_NE(text.find(" INFO  halvrin_desktop_lib] Halvrin.Dorv v1.6.15 gestartet (Desktop)\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_EQ(text.front(), '[');
}

}  // namespace
