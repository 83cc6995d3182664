// open_url: the address rules, and the action through scripted consent with
// a desktop stand-in that records what it opens.
#include "local_actions/commands.hpp"
#include "stand_ins.hpp"

#include <gtest/gtest.h>

namespace halvrin::local_actions {
namespace {

using testing::AuditLines;
using testing::Bench;
using Reply = testing::ScriptedConsent::Reply;

// The two sources of allowed hosts differ: the base domain admits itself and its subdomains, while
// a configured host admits only exactly itself, so x.docs.example.net is refused.
const std::optional<std::string> kBase = "example.org";
const std::vector<std::string> kHosts = {"docs.example.net"};

// Folds both results into one string, "ok " plus the serialised address or the error text, so a
// table row needs a single expected value.
std::string check(std::string_view address, const std::optional<std::string>& base = kBase,
                  const std::vector<std::string>& hosts = kHosts) {
    auto r = check_open_url(address, base, hosts);
    return r ? "ok " + r->href() : r.error();
}

// Expected values are the serialised form, not the input: scheme and host in lower case, the
// default port 443 dropped and an empty path written as "/". Where an input breaks several rules,
// the message shows which check comes first.
TEST(OpenUrl, AddressRules) {
    struct Case {
        std::string address;
        std::string result;
    };
    const Case cases[] = {
        {"https://example.org/", "ok https://example.org/"},
        {"https://a.b.example.org/x?y=1", "ok https://a.b.example.org/x?y=1"},
        {"HTTPS://Dorv.Example.ORG", "ok https://dorv.example.org/"},
        {"https://example.org:443/", "ok https://example.org/"},
        {"https://docs.example.net/", "ok https://docs.example.net/"},
        {"https://x.docs.example.net/", "Host nicht freigegeben: x.docs.example.net"},
        {"https://notexample.org/", "Host nicht freigegeben: notexample.org"},
        {"https://example.org.evil.net/", "Host nicht freigegeben: example.org.evil.net"},
        {"http://example.org/", "Nur https-Adressen sind erlaubt"},
        {"ftp://example.org/", "Nur https-Adressen sind erlaubt"},
        {"javascript:alert(1)", "Nur https-Adressen sind erlaubt"},
        {"file:///etc/passwd", "Nur https-Adressen sind erlaubt"},
        {"https://user:pw@example.org/", "Adressen mit Zugangsdaten sind nicht erlaubt"},
        {"https://user@example.org/", "Adressen mit Zugangsdaten sind nicht erlaubt"},
        {"https://:pw@example.org/", "Adressen mit Zugangsdaten sind nicht erlaubt"},
        {"https://example.org:8443/", "Abweichende Ports sind nicht erlaubt"},
        {"https://192.168.0.10/", "IP-Adressen sind nicht erlaubt"},
        {"https://[::1]/", "IP-Adressen sind nicht erlaubt"},
        {"https://0x7f.1/", "IP-Adressen sind nicht erlaubt"},
        {"https://localhost/", "ungueltiger Hostname: localhost"},
        {"https://" + std::string(64, 'a') + ".example.org/", "ungueltiger Hostname: " + std::string(64, 'a') + ".example.org"},
        {"https://a_b.example.org/", "ungueltiger Hostname: a_b.example.org"},
        {"https://example.org/a b", "Adresse enthaelt Steuer- oder Leerzeichen"},
        {" https://example.org/", "Adresse enthaelt Steuer- oder Leerzeichen"},
        {"https://example.org/\t", "Adresse enthaelt Steuer- oder Leerzeichen"},
        {"https://example.org/\u00a0", "Adresse enthaelt Steuer- oder Leerzeichen"},
        {"https://example.org/\u0085", "Adresse enthaelt Steuer- oder Leerzeichen"},
        {"https://example.org/\u3000", "Adresse enthaelt Steuer- oder Leerzeichen"},
        {std::string("https://example.org/\0", 21), "Adresse enthaelt Steuer- oder Leerzeichen"},
        {"not a url", "Adresse enthaelt Steuer- oder Leerzeichen"},
        {"notaurl", "Adresse nicht lesbar"},
        {"https://", "Adresse nicht lesbar"},
        // International names are checked in their ASCII form.
        {"https://b\u00fccher.example.org/", "ok https://xn--bcher-kva.example.org/"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.address), c.result) << c.address;
}

// The limit is 2048 bytes of the address as given, and an address of exactly that size still
// passes.
TEST(OpenUrl, LengthLimitInBytes) {
    const std::string head = "https://example.org/";
    // The head has 20 bytes, so 2028 letters fill it up to 2048.
    const std::string at_limit = head + std::string(2048 - head.size(), 'a');
    EXPECT_EQ(check(at_limit), "ok " + at_limit);
    EXPECT_EQ(check(at_limit + "a"), "Adresse zu lang");
    // Bytes, not characters: 1014 two-byte characters fill the rest exactly.
    std::string wide = head;
    for (int i = 0; i < 1014; ++i) wide += "\u00e9";
    // Checks the sum the two expectations below rest on: 20 + 1014 * 2 = 2048.
    ASSERT_EQ(wide.size(), 2048u);
    // Only the prefix is compared, since the serialised form writes each of these characters as a
    // six-character percent escape and is much longer than the input. It would not pass a limit
    // applied after parsing.
    EXPECT_EQ(check(wide).substr(0, 3), "ok ");
    EXPECT_EQ(check(wide + "a"), "Adresse zu lang");
}

// The base domain may be missing, unusable or untidy. Configured hosts keep working without one.
TEST(OpenUrl, AllowListWithoutOrWithABadBaseDomain) {
    EXPECT_EQ(check("https://example.org/", std::nullopt, {}), "Host nicht freigegeben: example.org");
    EXPECT_EQ(check("https://docs.example.net/", std::nullopt), "ok https://docs.example.net/");
    // A base domain that is no host name admits nothing, not even itself.
    EXPECT_EQ(check("https://intranet/", std::string("intranet"), {}), "ungueltiger Hostname: intranet");
    // The stored value is tidied before use: blanks around it, upper case and the trailing dot are
    // removed, so "  Example.ORG. " works as example.org.
    EXPECT_EQ(check("https://a.example.org/", std::string("  Example.ORG. "), {}), "ok https://a.example.org/");
}

// The raw address is given in mixed case and without a path, so a use of the input in place of the
// serialised form would show.
TEST(OpenUrl, ApprovedOpensTheSerialisedAddress) {
    Bench b;
    b.state->store_base_domain("example.org");
    b.consent->push(Reply::approve);
    AuditLines log;
    auto out = b.run(open_url({"a1", "en", "HTTPS://Dorv.Example.ORG"}, b.state, b.deps()));
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"a1","tool":"local_open_url","status":"approved","detail":"dorv.example.org"})");
    ASSERT_EQ(b.consent->asked().size(), 1u);
    // The person must see exactly the string that is handed to the desktop below.
    EXPECT_EQ(b.consent->asked()[0].message,
              "The Orvenel wants to open this address in your default browser:\n\nhttps://dorv.example.org/\n\n"
              "Only continue if you just asked the Orvenel for this.\nRequest: a1");
    EXPECT_EQ(b.desktop->addresses, std::vector<std::string>{"https://dorv.example.org/"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local-actions: local_open_url approved request=a1"});
}

// The address is checked before consent, so no reply is scripted. The detail names the refused
// host.
TEST(OpenUrl, RefusedAddressNeverReachesTheDialog) {
    Bench b;
    b.state->store_base_domain("example.org");
    auto out = b.run(open_url({"a2", std::nullopt, "https://notexample.org/"}, b.state, b.deps()));
    EXPECT_EQ(serialize_outcome(out), R"({"request_id":"a2","tool":"local_open_url","status":"failed",)"
                                      R"("detail":"Host nicht freigegeben: notexample.org"})");
    EXPECT_TRUE(b.consent->asked().empty());
    EXPECT_FALSE(b.state->busy.load());
}

// The address is an allowed one, so the denial is the only reason why nothing opens.
TEST(OpenUrl, DeniedOpensNothing) {
    Bench b;
    b.state->store_base_domain("example.org");
    b.consent->push(Reply::deny);
    auto out = b.run(open_url({"a3", std::nullopt, "https://example.org/"}, b.state, b.deps()));
    EXPECT_EQ(out.status, OutcomeStatus::denied);
    EXPECT_EQ(out.detail, std::nullopt);
    EXPECT_TRUE(b.desktop->addresses.empty());
}

TEST(OpenUrl, HandlerFailureHidesTheSystemText) {
    Bench b;
    b.state->store_base_domain("example.org");
    b.consent->push(Reply::approve);
    // The desktop fails after a given consent. The detail is then the fixed text "open failed",
    // without anything the system reported, and the slot is freed.
    b.desktop->refuse = true;
    auto out = b.run(open_url({"a4", std::nullopt, "https://example.org/"}, b.state, b.deps()));
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"a4","tool":"local_open_url","status":"failed","detail":"open failed"})");
    EXPECT_FALSE(b.state->busy.load());
}

TEST(OpenUrl, BaseDomainIsReadBeforeTheChecks) {
    // Only the configured hosts pass before a portal window stored a base domain.
    Bench b;
    // The same address gets as far as the dialog in DeniedOpensNothing. The only difference here
    // is that store_base_domain was not called.
    auto out = b.run(open_url({"a5", std::nullopt, "https://example.org/"}, b.state, b.deps()));
    EXPECT_EQ(out.detail, std::optional<std::string>("Host nicht freigegeben: example.org"));
}

}  // namespace
}  // namespace halvrin::local_actions
