// The desktop plug-in's answers once its arguments are read: the status, the
// invitation checks of `enroll` and the fixed refusal. Reading the arguments
// and selecting a command by name are the framework's, tested with the
// plug-in's registration (tests/app/commands/device_test.cpp).
#include "plugins/halvrin-edr/src/commands.hpp"

#include <gtest/gtest.h>

namespace halvrin::edr {
namespace {

const std::string kValidLink =
    "halvrin-edr://enroll?mdm=https://m.halvrin.example&edr=https://e.halvrin.example&token=ABCDEFGHIJKLMNOP";
const EnrollRequest kValidRequest{"https://m.halvrin.example", "https://e.halvrin.example", "ABCDEFGHIJKLMNOP",
                                  std::nullopt};

std::string enroll(const EnrollArgs& args) {
    auto e = edr_enroll(args);
    return std::string(e.kind == EdrError::Kind::unsupported ? "unsupported: " : "invalid: ") + e.text;
}

TEST(EdrCommands, StatusIsNotSupportedNotEnrolled) {
    EXPECT_EQ(edr_status().dump(), R"({"enrolled":false,"supported":false})");
    (void)enroll({std::nullopt, kValidLink});
    EXPECT_EQ(edr_status().dump(), R"({"enrolled":false,"supported":false})");
}

TEST(EdrCommands, EnrollAlwaysRefuses) {
    const std::string unsupported = "unsupported: Der Mobile-EDR-Sensor laeuft nur auf Android und iOS";
    EnrollRequest bad_request = kValidRequest;
    bad_request.token = "short";
    struct Case {
        EnrollArgs args;
        std::string expected;
    };
    const Case cases[] = {
        {{std::nullopt, kValidLink}, unsupported},
        {{kValidRequest, std::nullopt}, unsupported},
        {{bad_request, kValidLink}, unsupported},  // the link decides
        {{kValidRequest, "halvrin-edr://enroll?"}, "invalid: MDM-Adresse muss https://*.halvrin.example sein"},
        {{bad_request, std::nullopt}, "invalid: Einladungscode ungueltig"},
        {{std::nullopt, ""}, "invalid: kein Halvrin-EDR-Einladungscode"},
        {{std::nullopt, std::nullopt}, "invalid: Einladung fehlt"},
    };
    for (const auto& c : cases) EXPECT_EQ(enroll(c.args), c.expected) << c.expected;
    EXPECT_EQ(edr_refuse(), EdrError::unsupported());
    EXPECT_EQ(edr_refuse().text, "Der Mobile-EDR-Sensor laeuft nur auf Android und iOS");
}

}  // namespace
}  // namespace halvrin::edr
