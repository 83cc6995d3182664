// The device status against a stand-in logon service on a Unix socket.
#include "device/status/device_status.hpp"

#include "platform/status_socket.hpp"
#include "support/run_task.hpp"
#include "support/status_socket_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace halvrin::device::status {
namespace {

using namespace std::chrono_literals;
using test::StatusSocketServer;

// Runs one request to completion and returns the reply as JSON text. Each call also checks that
// write_device_status_reply and the dump of to_json give the same bytes, so the two must change
// together.
std::string ask(const std::filesystem::path& socket, std::chrono::milliseconds timeout = kStatusReadTimeout) {
    auto reply = test::run_task(device_status({socket, timeout}));
    const std::string written = write_device_status_reply(reply);
    EXPECT_EQ(to_json(reply).dump(), written);
    return written;
}

// The error text goes in unescaped, so pass only text that JSON would not escape.
std::string unavailable(const std::string& error) {
    return R"({"available":false,"status":null,"error":")" + error + R"("})";
}

class DeviceStatusTest : public ::testing::Test {
protected:
    test::TempDir dir_{"halvrin-status"};
    // Built from dir_, so it must stay declared after it: members are initialised in declaration
    // order.
    std::filesystem::path socket_ = dir_.path() / "status.sock";
};

TEST_F(DeviceStatusTest, TheServiceObjectIsPassedThroughWhole) {
    StatusSocketServer server(socket_);
    struct Case {
        std::string sent;
        std::string reply;
    };
    // Keys out of alphabetical order, a non-ASCII letter and markup characters: sorting or
    // escaping on the way through would change the text and fail the comparison.
    const std::string object = R"({"schema":1,"zeta":{"nested":[1,"two",null]},"alpha":"ä","html":"<b>x</b>"})";
    // The first line counts, and text after it is ignored. The schema must be the integer 1, so
    // 1.0, 1e0 and the string are refused. 18446744073709551617 is 2^64 + 1, which would pass as 1
    // if it were cut to 64 bits. Spaces in the input vanish because the object is parsed and
    // written again.
    const Case cases[] = {
        {object + "\n", R"({"available":true,"status":)" + object + R"(,"error":null})"},
        {object, R"({"available":true,"status":)" + object + R"(,"error":null})"},
        {object + "\r\nsecond line that is not JSON {", R"({"available":true,"status":)" + object + R"(,"error":null})"},
        {"  {\"schema\" : 1}  \n", R"({"available":true,"status":{"schema":1},"error":null})"},
        {R"({"schema":2})", unavailable("Gerätestatus: unbekanntes Schema")},
        {R"({"schema":1.0})", unavailable("Gerätestatus: unbekanntes Schema")},
        {R"({"schema":1e0})", unavailable("Gerätestatus: unbekanntes Schema")},
        {R"({"schema":"1"})", unavailable("Gerätestatus: unbekanntes Schema")},
        {R"({"schema":-1})", unavailable("Gerätestatus: unbekanntes Schema")},
        {R"({"schema":18446744073709551617})", unavailable("Gerätestatus: unbekanntes Schema")},
        {R"([{"schema":1}])", unavailable("Gerätestatus: unbekanntes Schema")},
        {R"("schema")", unavailable("Gerätestatus: unbekanntes Schema")},
    };
    for (const auto& c : cases) {
        server.set_reply({c.sent});
        EXPECT_EQ(ask(socket_), c.reply) << c.sent;
    }
}

TEST_F(DeviceStatusTest, AnswersThatAreNotJson) {
    StatusSocketServer server(socket_);
    for (std::string sent : {std::string(), std::string("{\"schema\":1}{\"schema\":1}\n"), std::string("\xff\n"),
                             std::string(40000, '[')}) {
        server.set_reply({sent});
        const std::string reply = ask(socket_);
        // Only the fixed prefix is compared, since the parser's own message differs from input to
        // input.
        EXPECT_EQ(reply.rfind(R"({"available":false,"status":null,"error":"Gerätestatus ungültig: )", 0), 0u)
            << sent.substr(0, 40) << " -> " << reply;
    }
    server.set_reply({""});
    EXPECT_EQ(ask(socket_), unavailable("Gerätestatus ungültig: EOF while parsing a value at line 1 column 0"));
}

TEST_F(DeviceStatusTest, ReadsAtMostSixteenKilobytes) {
    StatusSocketServer server(socket_);
    // Complete JSON in the first 16384 bytes, no line feed: the rest is never read.
    std::string padded = R"({"schema":1,"pad":")" + std::string(16384 - 21, 'x') + R"("})";
    // The opening text takes 19 bytes and the closing quote and brace 2, which are the 21
    // subtracted above; 16363 x characters fill the rest.
    ASSERT_EQ(padded.size(), 16384u);
    server.set_reply({padded + std::string(100000, 'y')});
    const std::string ok = ask(socket_);
    EXPECT_EQ(ok.rfind(R"({"available":true,)", 0), 0u) << ok.substr(0, 80);

    // Cut in the middle of the JSON: not JSON.
    server.set_reply({R"({"schema":1,"pad":")" + std::string(20000, 'x') + R"("})"});
    // With 20000 x characters the closing quote lies beyond byte 16384, so the parser sees an
    // unfinished string.
    EXPECT_EQ(ask(socket_).rfind(R"({"available":false,"status":null,"error":"Gerätestatus ungültig: )", 0), 0u);
}

TEST_F(DeviceStatusTest, MissingService) {
    EXPECT_EQ(ask(socket_), unavailable("Logon-Dienst nicht erreichbar: No such file or directory"));
    // A socket file nobody listens on.
    { StatusSocketServer gone(socket_ ); }
    EXPECT_EQ(ask(dir_.path() / "nothing-here"), unavailable("Logon-Dienst nicht erreichbar: No such file or directory"));
    // 200 characters make a valid file name, but a Linux socket address holds only 108 bytes of
    // path, so the address itself is what fails.
    EXPECT_EQ(ask(dir_.path() / std::string(200, 'x')), unavailable("Logon-Dienst nicht erreichbar: File name too long"));
}

TEST_F(DeviceStatusTest, SilentServiceIsBoundedInTime) {
    StatusSocketServer server(socket_);
    server.set_reply({R"({"schema":1})", false});  // answers but never closes
    const auto begin = std::chrono::steady_clock::now();
    // Complete JSON does not end the read by itself. With neither a line feed nor a close the
    // request runs into its timeout, and the part that did arrive is dropped.
    EXPECT_EQ(ask(socket_, 400ms), unavailable("Gerätestatus nicht lesbar: Connection timed out"));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);

    server.set_reply({"", false});  // accepts and says nothing
    EXPECT_EQ(ask(socket_, 300ms), unavailable("Gerätestatus nicht lesbar: Connection timed out"));
}

// The environment belongs to the whole process. The variable is cleared first so that an outer
// value cannot hide the default path, and cleared again at the end so that later tests do not
// inherit this socket.
TEST_F(DeviceStatusTest, SocketPathFromTheEnvironment) {
    ::unsetenv(std::string(platform::kLogonStatusSocketEnv).c_str());
    EXPECT_EQ(platform::logon_status_socket_path(), "/run/halvrin-logon/status.sock");
    ::setenv(std::string(platform::kLogonStatusSocketEnv).c_str(), socket_.c_str(), 1);
    // The path is not cached: the same call returned the default a moment ago and now gives the
    // value just set.
    EXPECT_EQ(platform::logon_status_socket_path(), socket_);
    StatusSocketServer server(socket_);
    server.set_reply({R"({"schema":1})"});
    EXPECT_EQ(ask(platform::logon_status_socket_path()), R"({"available":true,"status":{"schema":1},"error":null})");
    ::unsetenv(std::string(platform::kLogonStatusSocketEnv).c_str());
}

}  // namespace
}  // namespace halvrin::device::status
