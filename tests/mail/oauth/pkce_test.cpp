// PKCE values and the authorization address of a sign-in.
#include "mail/oauth/pkce.hpp"

#include <gtest/gtest.h>

#include <set>

namespace halvrin::mail {
namespace {

// The padding sign is not in the set, so padded base64 fails here too. An empty string passes,
// which is why the lengths are checked separately.
bool base64url_alphabet_only(const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(Pkce, ValuesHaveTheirLengthsAlphabetAndChallengeAndAreNewEachTime) {
    // Verifiers and states share one set, so twenty rounds must yield forty different strings.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto p = generate_pkce();
        ASSERT_TRUE(p) << p.error();
        // Unpadded base64 carries 6 bits per character: the 32 bytes of a SHA-256 challenge need
        // 43, and 16 bytes would need 22.
        EXPECT_EQ(p->verifier.size(), 43u);
        EXPECT_EQ(p->challenge.size(), 43u);
        EXPECT_EQ(p->state.size(), 22u);
        EXPECT_TRUE(base64url_alphabet_only(p->verifier + p->challenge + p->state));
        EXPECT_EQ(p->challenge, pkce_challenge(p->verifier));
        EXPECT_TRUE(seen.insert(p->verifier).second);
        EXPECT_TRUE(seen.insert(p->state).second);
    }
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifierText) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PercentEncodeComponent, CopiesOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode_component("a b+c/d:e?f#g&h=i%"), "a%20b%2Bc%2Fd%3Ae%3Ff%23g%26h%3Di%25");
    EXPECT_EQ(percent_encode_component("\xC3\xA9"), "%C3%A9");
    // The length is passed because the text starts with a zero byte; as a plain C string it would
    // be empty.
    EXPECT_EQ(percent_encode_component(std::string("\x00\x0f", 2)), "%00%0F");
}

TEST(AuthorizationUrl, BuildsTheAddressInItsFixedOrder) {
    const std::string base =
        "https://id.example.org/realms/x/protocol/openid-connect/auth?response_type=code&client_id=halvrin"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&scope=openid%20email%20offline_access"
        "&code_challenge=CH&code_challenge_method=S256&state=ST";
    struct Case {
        const char* name;
        std::string issuer;
        std::string client_id;
        std::optional<std::string> hint;
        std::string expected;
    };
    // Trailing slashes of the issuer are dropped, however many. A hint that is blank after
    // trimming adds no parameter; the bytes E3 80 80 are the ideographic space U+3000, so trimming
    // goes beyond ASCII. The last case swaps the 17 characters of client_id=halvrin for the
    // escaped form.
    const Case cases[] = {
        {"plain", "https://id.example.org/realms/x", "halvrin", std::nullopt, base},
        {"one trailing slash", "https://id.example.org/realms/x/", "halvrin", std::nullopt, base},
        {"three trailing slashes", "https://id.example.org/realms/x///", "halvrin", std::nullopt, base},
        {"empty hint", "https://id.example.org/realms/x", "halvrin", "", base},
        {"blank hint", "https://id.example.org/realms/x", "halvrin", " \t\xE3\x80\x80", base},
        {"hint trimmed, at sign escaped", "https://id.example.org/realms/x", "halvrin", "  anna@example.org\n",
         base + "&login_hint=anna%40example.org"},
        {"client id per UTF-8 byte", "https://id.example.org/realms/x", "h\xC3\xA4lv rin", std::nullopt,
         std::string(base).replace(base.find("client_id=halvrin"), 17, "client_id=h%C3%A4lv%20rin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(authorization_url(c.issuer, c.client_id, "http://127.0.0.1:4711/callback", "CH", "ST", c.hint),
                  c.expected);
    }
}

}  // namespace
}  // namespace halvrin::mail
