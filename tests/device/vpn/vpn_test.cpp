/*
 * Checks the VPN status record and the helpers around it with prepared input: client output is
 * passed as text, and the files that mark a managed installation live in a temporary folder.
 * parse_tailscale_status turns text into a VpnStatus or an error, and outcome folds either into
 * one string for the tables. MeshEnvironment carries the paths that is_mesh_managed looks at. In
 * the lock test the order matters, because the first failure decides what later calls on the same
 * manager return.
 */
#include "device/vpn/vpn.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace halvrin::device::vpn {
namespace {

// The prefix keeps a failure apart from a record, which starts with a brace.
std::string outcome(const Result<VpnStatus>& r) { return r ? write_vpn_status(*r) : "error: " + r.error(); }

TEST(VpnStatusRecord, WrittenInOrderWithNulls) {
    VpnStatus s;
    EXPECT_EQ(write_vpn_status(s),
              R"({"connected":false,"mode":"disconnected","mesh_ip":null,"exit_node":null,"proxy_listen":null,)"
              R"("web_proxy_active":false,"managed":false})");
    // Positional values follow the member order of VpnStatus. Swapping its last two flags would
    // still compile but change what this line sets.
    s = {true, VpnMode::full_tunnel, "100.64.0.1", "halvrin-webproxy", std::nullopt, true, true};
    EXPECT_EQ(write_vpn_status(s),
              R"({"connected":true,"mode":"full-tunnel","mesh_ip":"100.64.0.1","exit_node":"halvrin-webproxy",)"
              R"("proxy_listen":null,"web_proxy_active":true,"managed":true})");
    EXPECT_EQ(to_json(s).dump(), write_vpn_status(s));
    EXPECT_EQ(vpn_mode_name(VpnMode::proxy), "proxy");
}

TEST(VpnStatusRecord, ClientStatusMapping) {
    struct Case {
        std::string output;
        // The mode the caller passes in; it reaches the record only while the backend is running,
        // otherwise the record says disconnected.
        VpnMode mode;
        std::string expected;
    };
    // Depends on the requested mode, not on the connection: the proxy case that is not connected
    // lists the address too.
    const std::string off_proxy = R"("proxy_listen":"127.0.0.1:1055",)";
    const Case cases[] = {
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.7","fd7a::7"]}})", VpnMode::full_tunnel,
         R"({"connected":true,"mode":"full-tunnel","mesh_ip":"100.64.0.7","exit_node":null,"proxy_listen":null,"web_proxy_active":false,"managed":false})"},
        // Another state: not connected, but address and exit node still read.
        {R"({"BackendState":"Stopped","Self":{"TailscaleIPs":[1,null,"100.64.0.9"]},"ExitNodeStatus":{"ID":"nX"}})",
         VpnMode::full_tunnel,
         R"({"connected":false,"mode":"disconnected","mesh_ip":"100.64.0.9","exit_node":"halvrin-webproxy","proxy_listen":null,"web_proxy_active":true,"managed":false})"},
        {R"({"BackendState":"running"})", VpnMode::proxy,
         R"({"connected":false,"mode":"disconnected","mesh_ip":null,"exit_node":null,)" + off_proxy +
             R"("web_proxy_active":false,"managed":false})"},
        {R"({"BackendState":"Running","ExitNodeStatus":{"ID":""}})", VpnMode::proxy,
         R"({"connected":true,"mode":"proxy","mesh_ip":null,"exit_node":null,)" + off_proxy +
             R"("web_proxy_active":false,"managed":false})"},
        {R"({"BackendState":"Running","ExitNodeStatus":{"ID":7},"Self":{"TailscaleIPs":"100.64.0.1"}})", VpnMode::proxy,
         R"({"connected":true,"mode":"proxy","mesh_ip":null,"exit_node":null,)" + off_proxy +
             R"("web_proxy_active":false,"managed":false})"},
        {R"({"BackendState":"Running","Self":[],"ExitNodeStatus":{"ID":"any-node-at-all"}})", VpnMode::proxy,
         R"({"connected":true,"mode":"proxy","mesh_ip":null,"exit_node":"halvrin-webproxy",)" + off_proxy +
             R"("web_proxy_active":true,"managed":false})"},
        {"[]", VpnMode::full_tunnel,
         R"({"connected":false,"mode":"disconnected","mesh_ip":null,"exit_node":null,"proxy_listen":null,"web_proxy_active":false,"managed":false})"},
        {"", VpnMode::full_tunnel, "error: EOF while parsing a value at line 1 column 0"},
        {"{\"BackendState\":\"Running\"} trailing", VpnMode::full_tunnel, "error: trailing characters at line 1 column 28"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(parse_tailscale_status(c.output, c.mode, false)), c.expected) << c.output;
    }
    // The managed flag comes from the third argument, not from the client's output.
    auto managed = parse_tailscale_status("{}", VpnMode::full_tunnel, true);
    ASSERT_TRUE(managed);
    EXPECT_TRUE(managed->managed);
}

TEST(VpnRunner, ArgumentListAsFailureTextsShowIt) {
    EXPECT_EQ(format_args({}), "[]");
    EXPECT_EQ(format_args({"status", "--json"}), R"(["status", "--json"])");
    // The element after --authkey is replaced, so the key does not show up in a failure text; the
    // flag and its neighbours stay.
    EXPECT_EQ(format_args({"up", "--authkey", "tskey-secret", "--accept-routes"}),
              R"(["up", "--authkey", "<authkey>", "--accept-routes"])");
    // As the last element the flag has no value to replace, and nothing is added.
    EXPECT_EQ(format_args({"--authkey"}), R"(["--authkey"])");
    // The explicit length of 2 is needed because a string built from the bare literal would stop
    // at the zero byte.
    EXPECT_EQ(format_args({"a\"b\\c", "l\n\t\x01", std::string("z\0", 2)}),
              R"(["a\"b\\c", "l\n\t\u{1}", "z\0"])");
}

TEST(VpnRunner, ManagedInstallation) {
    test::TempDir dir("halvrin-vpn-managed");
    MeshEnvironment env;
    env.managed_client = dir.path() / "Mesh" / "tailscale";
    env.hosts_file = dir.path() / "hosts";
    EXPECT_FALSE(is_mesh_managed(env));  // neither exists

    struct Case {
        std::string hosts;
        bool managed;
    };
    // The mark must end a line once trailing white space is cut off, Unicode spaces such as U+00A0
    // and U+3000 included, and its case counts. One byte that is not UTF-8 rules out the whole
    // file, even though the second line would match alone.
    const Case cases[] = {
        {"127.0.0.1 localhost\n", false},
        {"10.0.0.1 portal # Halvrin Join\n", true},
        {"10.0.0.1 portal # Halvrin Join  \t\r\n", true},
        {"# Halvrin Join\u00a0\u3000", true},
        {"10.0.0.1 portal # Halvrin Join # more\n", false},
        {"10.0.0.1 portal # halvrin join\n", false},
        {"\xff\n10.0.0.1 portal # Halvrin Join\n", false},  // not UTF-8
        {"", false},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the check reads it. Binary mode keeps CR LF as written.
        std::ofstream(env.hosts_file, std::ios::binary | std::ios::trunc) << c.hosts;
        EXPECT_EQ(is_mesh_managed(env), c.managed) << c.hosts;
        EXPECT_EQ(disconnected_status(env).managed, c.managed);
    }
    // With the mark gone from the hosts file, only the client path can decide the checks below.
    std::ofstream(env.hosts_file, std::ios::trunc) << "";
    std::filesystem::create_directories(env.managed_client);  // a folder of that name does not count
    EXPECT_FALSE(is_mesh_managed(env));
    std::filesystem::remove(env.managed_client);
    std::ofstream(env.managed_client) << "";
    EXPECT_TRUE(is_mesh_managed(env));
}

TEST(VpnManagerLock, AFailureInsidePoisonsIt) {
    VpnManager manager;
    // The exception does not leave with_lock: its text becomes the error, and the manager stays
    // unusable from then on.
    auto first = manager.with_lock<int>([](VpnManager::State&) -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "boom");
    // This callback would return 1; the error below shows that its result is not reached.
    auto later = manager.with_lock<int>([](VpnManager::State&) -> Result<int> { return 1; });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "poisoned lock: another task failed inside");
    MeshEnvironment env;
    // Both operations go through the same lock, so they report the poisoning instead of a status.
    EXPECT_EQ(outcome(vpn_status(manager, env)), "error: poisoned lock: another task failed inside");
    EXPECT_EQ(outcome(vpn_disconnect(manager, env)), "error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace halvrin::device::vpn
