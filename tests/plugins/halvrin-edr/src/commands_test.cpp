#include "plugins/halvrin-edr/src/commands.hpp"

#include <gtest/gtest.h>

namespace halvrin::edr {
namespace {

using nlohmann::json;

const std::string kValidLink =
    "halvrin-edr://enroll?mdm=https://m.halvrin.example&edr=https://e.halvrin.example&token=ABCDEFGHIJKLMNOP";
const json kValidRequest = {
    {"mdmUrl", "https://m.halvrin.example"}, {"edrUrl", "https://e.halvrin.example"}, {"token", "ABCDEFGHIJKLMNOP"}};

std::string enroll(const json& args) {
    auto read = read_enroll_args(args);
    if (!read) return "args: " + read.error();
    auto e = edr_enroll(*read);
    return std::string(e.kind == EdrError::Kind::unsupported ? "unsupported: " : "invalid: ") + e.text;
}

TEST(EdrCommands, NamesAreExact) {
    EXPECT_EQ(edr_command("status"), EdrCommand::status);
    EXPECT_EQ(edr_command("enroll"), EdrCommand::enroll);
    EXPECT_EQ(edr_command("unenroll"), EdrCommand::unenroll);
    EXPECT_EQ(edr_command("run_now"), EdrCommand::run_now);
    EXPECT_EQ(edr_command("request_device_admin"), EdrCommand::request_device_admin);
    for (const char* other : {"Status", "run-now", "RUN_NOW", "requestDeviceAdmin", "", "status "})
        EXPECT_FALSE(edr_command(other)) << other;
}

TEST(EdrCommands, StatusIsNotSupportedNotEnrolled) {
    EXPECT_EQ(edr_status().dump(), R"({"enrolled":false,"supported":false})");
    (void)enroll({{"link", kValidLink}});
    EXPECT_EQ(edr_status().dump(), R"({"enrolled":false,"supported":false})");
}

TEST(EdrCommands, EnrollAlwaysRefuses) {
    const std::string unsupported = "unsupported: Der Mobile-EDR-Sensor laeuft nur auf Android und iOS";
    json bad_request = kValidRequest;
    bad_request["token"] = "short";
    struct Case {
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {{{"link", kValidLink}}, unsupported},
        {{{"request", kValidRequest}}, unsupported},
        {{{"link", kValidLink}, {"request", bad_request}}, unsupported},  // the link decides
        {{{"link", "halvrin-edr://enroll?"}, {"request", kValidRequest}}, "invalid: MDM-Adresse muss https://*.halvrin.example sein"},
        {{{"request", bad_request}}, "invalid: Einladungscode ungueltig"},
        {{{"link", ""}}, "invalid: kein Halvrin-EDR-Einladungscode"},
        {{{"link", nullptr}}, "invalid: Einladung fehlt"},
        {json::object(), "invalid: Einladung fehlt"},
        {{{"request", nullptr}, {"link", nullptr}, {"other", 1}}, "invalid: Einladung fehlt"},
        // Unreadable arguments are the framework's to refuse, also beside a valid one.
        {{{"request", {{"edrUrl", "x"}, {"token", "y"}}}, {"link", kValidLink}}, "args: missing field `mdmUrl`"},
        {{{"link", 5}}, "args: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(enroll(c.args), c.expected) << c.args.dump();
    EXPECT_EQ(edr_refuse(), EdrError::unsupported());
    EXPECT_EQ(edr_refuse().text, "Der Mobile-EDR-Sensor laeuft nur auf Android und iOS");
}

}  // namespace
}  // namespace halvrin::edr
