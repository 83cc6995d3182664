// Which addresses the system browser gets.
#include "mail/oauth/web.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

TEST(SystemBrowser, OpensOnlyHttpsAndLocalHttpAddresses) {
    std::vector<std::string> opened;
    const BrowserOpener opener = [&](const std::string& address) -> Status {
        opened.push_back(address);
        return {};
    };
    struct Case {
        std::string address;
        std::optional<std::string> handed_over;  // none: refused
    };
    const Case cases[] = {
        {"https://portal.example.org/approve?code=1", "https://portal.example.org/approve?code=1"},
        {"HTTPS://Portal.Example.ORG:443/a b", "https://portal.example.org/a%20b"},
        {"http://127.0.0.1:8080/cb", "http://127.0.0.1:8080/cb"},
        {"http://localhost/cb", "http://localhost/cb"},
        {"http://portal.example.org/approve", std::nullopt},
        {"http://[::1]/cb", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"mailto:a@example.org", std::nullopt},
        {"--help", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The list is shared by all cases, so it is emptied first; a refused address must leave it
        // empty.
        opened.clear();
        const Status st = open_in_system_browser(opener, c.address);
        if (c.handed_over) {
            EXPECT_TRUE(st) << st.error();
            EXPECT_EQ(opened, std::vector<std::string>{*c.handed_over});
        } else {
            EXPECT_FALSE(st);
            EXPECT_TRUE(opened.empty());
        }
    }
    // A missing opener gives an error even for an address that would be accepted.
    EXPECT_FALSE(open_in_system_browser(nullptr, "https://portal.example.org/"));
    const BrowserOpener failing = [](const std::string&) -> Status { return fail("xdg-open: not found"); };
    auto st = open_in_system_browser(failing, "https://portal.example.org/");
    ASSERT_FALSE(st);
    // The opener's own error reaches the caller unchanged.
    EXPECT_EQ(st.error(), "xdg-open: not found");
}

}  // namespace
}  // namespace halvrin::mail
