// Addresses, links and switches from outside: what is accepted, what is
// refused and with which text.
#include "app/shell/deep_link.hpp"
#include "app/shell/secure_browser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::app::shell {
namespace {

// Tables for text that reaches the program from outside: addresses, links and command line
// arguments. validate_target_url holds the rules for a target address, and its exact error texts
// come back from the portal address builder, the link parser and the argument finder. Parsers with
// several outcomes are flattened to one string for comparison: "-" for no match, "!" plus the text
// for a refusal, otherwise the address, which is empty when none was given.
struct TargetCase {
    std::string input;
    std::string expected;  // accepted address, or the error text
    bool ok;
};

TEST(ValidateTargetUrl, AcceptsAndRefusesWithTheExactText) {
    const std::string host2040 = "https://" + std::string(2040, 'a');  // 2048 bytes
    // Blanks around the address are trimmed, but the rest is returned as written, with its
    // capitals. The scheme is compared without regard to case. An "@" is refused only in the host
    // part, so "/a@b" passes while "user:pw@" does not. Blanks alone count as an empty address.
    const TargetCase cases[] = {
        {"  https://Example.org/Path  ", "https://Example.org/Path", true},
        {"HTTP://example.org", "HTTP://example.org", true},
        {"http://example.org/a@b", "http://example.org/a@b", true},
        {"https://h:8443?q#f", "https://h:8443?q#f", true},
        {host2040, host2040, true},
        {host2040 + "a", "Adresse laenger als 2048 Zeichen", false},
        {"", "leere Adresse", false},
        {" \t\n", "leere Adresse", false},
        {"https://exa mple.org", "Adresse enthaelt Leer-, Steuer- oder Nicht-ASCII-Zeichen", false},
        {"https://example.org/\tx", "Adresse enthaelt Leer-, Steuer- oder Nicht-ASCII-Zeichen", false},
        {"https://exämple.org", "Adresse enthaelt Leer-, Steuer- oder Nicht-ASCII-Zeichen", false},
        {"ftp://example.org", "nur http(s)-Adressen", false},
        {"javascript:alert(1)", "nur http(s)-Adressen", false},
        {"https://", "Adresse ohne Host", false},
        {"https:///path", "Adresse ohne Host", false},
        {"https://user:pw@example.org/", "Zugangsdaten in der Adresse sind nicht erlaubt", false},
    };
    for (const auto& c : cases) {
        auto r = validate_target_url(c.input);
        ASSERT_EQ(r.ok(), c.ok) << c.input;
        // The ASSERT above has shown which side of the result exists, so reading the value or the
        // error by c.ok is valid.
        EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.input;
    }
}

TEST(BuildSecureBrowserUrl, PortalUrlWithEncodedAddress) {
    const struct {
        std::string domain;
        std::optional<std::string> target;
        std::string expected;
        bool ok;
    } cases[] = {
        {"Example.ORG.", std::nullopt, "https://dorv.example.org/#/secure-browser/?client=desktop", true},
        {" example.org ", std::string("https://a.b/x?y=1&z=#f:1"),
         "https://dorv.example.org/#/secure-browser/?client=desktop&url=https%3A%2F%2Fa.b%2Fx%3Fy%3D1%26z%3D%23f%3A1",
         true},
        {"example.org", std::string("http://A-b.c/~_."), "https://dorv.example.org/#/secure-browser/?client=desktop&url=http%3A%2F%2FA-b.c%2F~_.", true},
        {"localhost", std::nullopt, "ungueltige Basis-Domain: localhost", false},
        {"...", std::nullopt, "ungueltige Basis-Domain: ...", false},
        {"exa_mple.org", std::nullopt, "ungueltige Basis-Domain: exa_mple.org", false},
        {"example.org", std::string("ftp://x"), "nur http(s)-Adressen", false},
    };
    for (const auto& c : cases) {
        auto r = build_secure_browser_url(c.domain, c.target);
        ASSERT_EQ(r.ok(), c.ok) << c.domain;
        EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.domain;
    }
}

// "-" not a link, "" a link without an address, "!text" refused, else the address.
std::string describe(const SecureBrowserLink& link) {
    // The two other alternatives are ruled out first, because std::get throws when the variant
    // holds something else.
    if (std::holds_alternative<NotSecureBrowserLink>(link)) return "-";
    if (auto* r = std::get_if<SecureBrowserRefused>(&link)) return "!" + r->message;
    // An open without an address becomes the empty string, which differs from both "-" and a
    // refusal.
    return std::get<SecureBrowserOpen>(link).url.value_or("");
}

// The scheme and name are matched exactly here, so the link in capitals is not recognised.
TEST(ParseSecureBrowserLink, Forms) {
    // The first "url" parameter counts, and "urlx" is not mistaken for it. Values are
    // percent-decoded but a plus sign stays: "1%2bx" gives "1+x" and "c+d" is unchanged. Text
    // after "#" remains part of the value. Validation follows decoding, which is why "%20" is
    // refused as a blank. An empty "url=" is refused, whereas a missing parameter opens without an
    // address. "%ff" fails because it is not valid UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"halvrindorv://secure-browser", ""},
        {"halvrindorv://secure-browser/", ""},
        {"halvrindorv://secure-browser?x=1&urlx=2", ""},
        {"halvrindorv://secure-browser/?url=https%3A%2F%2Fa.b%2Fc", "https://a.b/c"},
        {"halvrindorv://secure-browser?a&url=https://a.b/?q=1%2bx&url=http://other", "https://a.b/?q=1+x"},
        {"halvrindorv://secure-browser?url=https://a.b/c+d#frag", "https://a.b/c+d#frag"},
        {"halvrindorv://secure-browser?url=https%3a%2f%2fa.b", "https://a.b"},
        {"halvrindorv://secure-browser?url=https://a.b/%", "!url-Parameter nicht dekodierbar"},
        {"halvrindorv://secure-browser?url=https://a.b/%4", "!url-Parameter nicht dekodierbar"},
        {"halvrindorv://secure-browser?url=https://a.b/%zz", "!url-Parameter nicht dekodierbar"},
        {"halvrindorv://secure-browser?url=https://a.b/%ff", "!url-Parameter nicht dekodierbar"},
        {"halvrindorv://secure-browser?url=ftp://a.b", "!nur http(s)-Adressen"},
        {"halvrindorv://secure-browser?url=", "!leere Adresse"},
        {"halvrindorv://secure-browser?url=https://a.b/%20x", "!Adresse enthaelt Leer-, Steuer- oder Nicht-ASCII-Zeichen"},
        {"halvrindorv://secure-browserx", "-"},
        {"halvrindorv://secure-browser/x", "-"},
        {"HALVRINDORV://secure-browser", "-"},
        {"halvrindorv://mail", "-"},
    };
    for (const auto& [link, expected] : cases) EXPECT_EQ(describe(parse_secure_browser_link(link)), expected) << link;
}

// The host is the view, the first path segment the entity type and the remaining segments, joined
// by "/", the id: "tasks/x/y/z" gives "tasks", "x" and "y/z". Empty segments are skipped, so
// "mail//inbox/" has one segment and therefore no entity. With an empty host the first segment
// serves as the view.
TEST(ParseDeepLink, ViewAndEntityForms) {
    // Expected payload as JSON text (keys in the payload's order), or "-".
    const std::pair<std::string, std::string> cases[] = {
        {"halvrindorv://mail/message/42",
         R"({"view":"mail","entity_type":"message","entity_id":"42","raw":"halvrindorv://mail/message/42"})"},
        {"halvrindorv://entity/contact/a/b",
         R"({"view":null,"entity_type":"contact","entity_id":"a/b","raw":"halvrindorv://entity/contact/a/b"})"},
        {"halvrindorv://calendar/day",
         R"({"view":"calendar","entity_type":null,"entity_id":null,"raw":"halvrindorv://calendar/day"})"},
        {"halvrindorv://entity/contact",
         R"({"view":"entity","entity_type":null,"entity_id":null,"raw":"halvrindorv://entity/contact"})"},
        {"halvrindorv://mail//inbox/",
         R"({"view":"mail","entity_type":null,"entity_id":null,"raw":"halvrindorv://mail//inbox/"})"},
        {"halvrindorv://files/doc/a%20b",
         R"({"view":"files","entity_type":"doc","entity_id":"a%20b","raw":"halvrindorv://files/doc/a%20b"})"},
        {"HALVRINDORV://oauth/callback?code=1",
         R"({"view":"oauth","entity_type":null,"entity_id":null,"raw":"HALVRINDORV://oauth/callback?code=1"})"},
        {"halvrindorv:///tasks/x/y/z",
         R"({"view":"tasks","entity_type":"x","entity_id":"y/z","raw":"halvrindorv:///tasks/x/y/z"})"},
        {"halvrindorv://", "-"},
        {"halvrindorv:opaque", "-"},
        {"https://mail/message/42", "-"},
        {"not a url", "-"},
    };
    // Comparing JSON text also pins the order of the keys. The view is null only where "entity" is
    // followed by both type and id, ids stay percent-encoded, and "raw" repeats the link
    // unchanged. Capitals in the scheme are accepted, unlike in the secure browser link.
    for (const auto& [link, expected] : cases) {
        auto p = parse_deep_link(link);
        EXPECT_EQ(p ? to_json_text(*p) : "-", expected) << link;
    }
}

TEST(FindSecureBrowserArg, FirstMatchingArgumentDecides) {
    using Args = std::vector<std::string>;
    const std::pair<Args, std::string> cases[] = {
        {{"/bin/halvrin-dorv"}, "-"},
        {{"/bin/halvrin-dorv", "--secure-browser"}, ""},
        {{"/bin/halvrin-dorv", "--secure-browser", "https://a.b"}, ""},
        {{"/bin/halvrin-dorv", "--secure-browser= https://a.b/X "}, "https://a.b/X"},
        {{"/bin/halvrin-dorv", "--secure-browser="}, "!leere Adresse"},
        {{"/bin/halvrin-dorv", "--secure-browser=ftp://a.b", "--secure-browser"}, "!nur http(s)-Adressen"},
        {{"/bin/halvrin-dorv", "--Secure-Browser", "--secure-browserx"}, "-"},
        {{"/bin/halvrin-dorv", "--secure-browser", "--secure-browser=ftp://x"}, ""},
    };
    for (const auto& [args, expected] : cases) {
        auto r = find_secure_browser_arg(args);
        // Uses the same notation as describe(), but for the three outcomes of the argument search.
        std::string got = std::holds_alternative<SecureBrowserArgAbsent>(r)           ? "-"
                          : std::holds_alternative<SecureBrowserArgRejected>(r) ? "!" + std::get<SecureBrowserArgRejected>(r).message
                                                                                : std::get<SecureBrowserArgPresent>(r).url.value_or("");
        // Each row has at least the program's path, so back() has an element to name.
        EXPECT_EQ(got, expected) << args.back();
    }
}

TEST(MinimizedSwitch, OnlyTheExactArgument) {
    // The position does not matter, only an argument that equals the switch completely.
    EXPECT_TRUE(has_minimized_switch({"prog", "x", "--minimized"}));
    // Other capitals, an added value and a single dash each make a different argument.
    EXPECT_FALSE(has_minimized_switch({"prog", "--Minimized", "--minimized=1", "-minimized"}));
}

}  // namespace
}  // namespace halvrin::app::shell
