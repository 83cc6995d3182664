/*
 * Checks that get_system_info dumps to one exact JSON text, with the machine name from uname as
 * its arch, and that a second call returns an equal value.
 */
#include "app/shell/system_info.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace halvrin::app::shell {
namespace {

TEST(SystemInfo, ReportsTheRunningSystem) {
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    const nlohmann::json info = get_system_info();
    EXPECT_EQ(info.dump(), std::string(R"({"app_version":"1.6.15","arch":")") + u.machine +
                                R"(","is_mobile":false,"platform":"linux"})");
    EXPECT_EQ(get_system_info(), info);
}

}  // namespace
}  // namespace halvrin::app::shell
