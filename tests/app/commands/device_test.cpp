// The device subsystem as start-up registers it, without a display: the
// endpoint plug-in behind the permission check with the program's own
// manifests (refused everywhere, as configured; answering where a capability
// grants it), its argument reading, and the VPN commands given their state.
#include "app/commands/commands.hpp"
#include "app/config/capability.hpp"
#include "app/config/manifests.hpp"
#include "app/shell/fake_app.hpp"
#include "device/vpn/vpn.hpp"
#include "framework/acl.hpp"
#include "framework/router.hpp"
#include "support/reply.hpp"

#include <gtest/gtest.h>

namespace halvrin::app::commands {
namespace {

using nlohmann::json;

// The link and the request below carry the same enrolment in the two forms that enroll accepts, so
// a test can make one of them faulty and see which one counted.
const std::string kLink =
    "halvrin-edr://enroll?mdm=https://m.halvrin.example&edr=https://e.halvrin.example&token=ABCDEFGHIJKLMNOP";
const json kRequest = {
    {"mdmUrl", "https://m.halvrin.example"}, {"edrUrl", "https://e.halvrin.example"}, {"token", "ABCDEFGHIJKLMNOP"}};
// For enroll this text also means that the arguments were read and passed their checks, because
// bad ones are answered with their own error first.
const std::string kUnsupported = "Der Mobile-EDR-Sensor laeuft nur auf Android und iOS";

// The label is copied into window before it is moved into webview; the other order would leave
// window with a moved-from string.
fw::Caller page(std::string window, bool local = true) {
    fw::Caller c;
    c.window = window;
    c.webview = std::move(window);
    c.url = local ? "halvrin://localhost/index.html" : "https://remote.example/";
    c.local = local;
    return c;
}

// The program's permission check and the plug-in as start-up adds it.
struct EdrPlugin : ::testing::Test {
    shell::test::FakeApp app;
    std::shared_ptr<fw::Authority> authority;
    std::unique_ptr<fw::Router> router;

    // Builds the permission check from the program's own manifests, so a change to those manifests
    // can change what these tests see.
    void SetUp() override {
        auto catalogue = config::build_manifest_catalogue();
        auto grants = config::build_resolved_grants(catalogue);
        // The router's check and the fixture share this object, so a capability that a test adds
        // later applies to the router already built.
        authority = std::make_shared<fw::Authority>(std::move(catalogue), std::move(grants));
        router = std::make_unique<fw::Router>(
            [a = authority](std::string_view command, const fw::Caller& caller) { return a->check(command, caller); });
        auto plugin = edr_plugin();
        ASSERT_EQ(plugin.name, "halvrin-edr");
        ASSERT_TRUE(plugin.setup(app));
        plugin.commands.set_sources({&app, &app.store});
        router->add_plugin(plugin.name, plugin.commands);
    }

    // Sends one request through the router, permission check included, waits for the reply and
    // requires exactly one answer. The pair holds success and the value or error.
    std::pair<bool, json> call(const std::string& name, json args, fw::Caller caller) {
        test::Reply r;
        router->dispatch(test::request(name, std::move(args), std::move(caller)), r.responder());
        EXPECT_TRUE(r.wait()) << name;
        EXPECT_EQ(r.answers(), 1) << name;
        return r.get();
    }
};

// Each of the four windows tries all five commands with a valid link. The refusal has to come from
// the permission check, since a command that ran would answer with something else.
TEST_F(EdrPlugin, NoWindowOfTheConfigurationHoldsAGrant) {
    for (const auto& window : {"main", "hub", "chat", "sso-login-0"}) {
        for (const auto& name : {"status", "enroll", "unenroll", "run_now", "request_device_admin"}) {
            const std::string key = std::string("plugin:halvrin-edr|") + name;
            EXPECT_EQ(call(key, {{"link", kLink}}, page(window)), std::pair(false, json("Command " + key + " not allowed by ACL")))
                << window << " " << name;
        }
    }
}

TEST_F(EdrPlugin, WhereAGrantHoldsTheCommandsAnswer) {
    // A capability as a deployment could add one: the plug-in's default set
    // for one window's local pages.
    fw::Capability probe;
    probe.identifier = "edr-probe";
    probe.windows = {"probe"};
    probe.permissions = {"halvrin-edr:default"};
    // Added to the live authority after the router was built. It names the window "probe" and no
    // other, which the last checks of this test rely on.
    ASSERT_TRUE(authority->add_capability(probe));
    const auto local = page("probe");

    EXPECT_EQ(call("plugin:halvrin-edr|status", json::object(), local),
              std::pair(true, json{{"enrolled", false}, {"supported", false}}));
    // Differs from kRequest in the token alone, so the error it causes can only come from the
    // token check.
    json bad = kRequest;
    bad["token"] = "short";
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"link", kLink}}, kUnsupported},
        {{{"request", kRequest}}, kUnsupported},
        {{{"request", json::array({"https://m.halvrin.example", "https://e.halvrin.example", "ABCDEFGHIJKLMNOP"})}},
         kUnsupported},
        {{{"request", bad}, {"link", kLink}}, kUnsupported},  // the link decides
        {{{"request", kRequest}, {"link", "halvrin-edr://enroll?"}}, "MDM-Adresse muss https://*.halvrin.example sein"},
        {{{"request", bad}}, "Einladungscode ungueltig"},
        {{{"link", ""}}, "kein Halvrin-EDR-Einladungscode"},
        {{{"link", nullptr}, {"request", nullptr}, {"other", 1}}, "Einladung fehlt"},
        {json::object(), "Einladung fehlt"},
        // Unreadable arguments are refused before the command runs, also
        // beside a valid one.
        {{{"request", {{"edrUrl", "x"}, {"token", "y"}}}, {"link", kLink}},
         "invalid args `request` for command `enroll`: missing field `mdmUrl`"},
        {{{"request", {{"mdmUrl", "a"}, {"edrUrl", "b"}, {"token", "c"}, {"deviceName", 5}}}},
         "invalid args `request` for command `enroll`: invalid type: integer `5`, expected a string"},
        {{{"link", 5}}, "invalid args `link` for command `enroll`: expected a string, found integer `5`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("plugin:halvrin-edr|enroll", c.args, local), std::pair(false, json(c.error))) << c.args.dump();
    // These commands take no arguments, so the extra key must not turn into an argument error.
    for (const auto& name : {"unenroll", "run_now", "request_device_admin"}) {
        EXPECT_EQ(call(std::string("plugin:halvrin-edr|") + name, {{"any", 1}}, local), std::pair(false, json(kUnsupported)))
            << name;
    }
    // The enroll attempts above must leave no trace in the status.
    EXPECT_EQ(call("plugin:halvrin-edr|status", json::object(), local).second["enrolled"], false);

    // Names are exact; other windows and remote pages stay refused.
    for (const auto& name : {"Status", "run-now", "RUN_NOW", "status "}) {
        // Case, hyphen and trailing space are not normalised, so each variant misses the grant and
        // gets the refusal text with the name exactly as sent.
        const std::string key = std::string("plugin:halvrin-edr|") + name;
        EXPECT_EQ(call(key, json::object(), local), std::pair(false, json("Command " + key + " not allowed by ACL")));
    }
    // Same window label as the grant, but a remote page: the label alone is not enough.
    EXPECT_EQ(call("plugin:halvrin-edr|status", json::object(), page("probe", false)),
              std::pair(false, json("Command plugin:halvrin-edr|status not allowed by ACL")));
    // A local page in a window that the capability does not list.
    EXPECT_EQ(call("plugin:halvrin-edr|status", json::object(), page("main")),
              std::pair(false, json("Command plugin:halvrin-edr|status not allowed by ACL")));
}

// The VPN commands take the manager that start-up manages; without it they
// could only answer the framework's "state not managed".
TEST(DeviceCommands, VpnCommandsTakeTheManagedManager) {
    shell::test::FakeApp app;
    Commands commands;
    commands.set_sources({&app, &app.store});
    ASSERT_TRUE(register_commands(commands));
    // Called twice with the same command table, before and after the manager is added, so the two
    // answers differ only through the state.
    auto status = [&] {
        test::Reply r;
        auto req = test::request("vpn_status", json::object(), page("main"));
        EXPECT_TRUE(commands.invoke_handler(req, r.responder()));
        EXPECT_TRUE(r.wait());
        EXPECT_EQ(r.answers(), 1);
        return r.get();
    };
    EXPECT_EQ(status(), std::pair(false, json(fw::StateStore::not_managed_text("state", "vpn_status"))));
    // The table was registered before this and is not rebuilt. It holds a pointer to the store and
    // finds the manager when the command runs, so adding it now is enough.
    ASSERT_TRUE(app.store.manage(std::make_shared<device::vpn::VpnManager>()));
    auto [ok, value] = status();
    ASSERT_TRUE(ok) << value;
    EXPECT_EQ(value["connected"], false);
    EXPECT_EQ(value["mode"], "disconnected");
    EXPECT_EQ(value["proxy_listen"], nullptr);
}

}  // namespace
}  // namespace halvrin::app::commands
