// Reading the token endpoint's answer and the claims of its tokens.
#include "mail/oauth/token_request.hpp"

#include "core/crypto/base64.hpp"

#include "support/error_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace halvrin::mail {
namespace {

// Only the middle part varies. The last part is no real signature, yet the tests expect claims
// from these tokens, so the readers under test take the payload without verifying it.
std::string jwt(const std::string& payload_json) {
    return "eyJhbGciOiJub25lIn0." + crypto::base64url_encode(payload_json) + ".sig";
}

TEST(JwtClaims, EmailClaimIsTakenVerbatimWhenItIsAString) {
    struct Case {
        const char* name;
        std::string token;
        // An empty string and no value are different results: a claim that is present but empty
        // counts as given.
        std::optional<std::string> email;
    };
    // The NUL row passes the length 9 (one NUL, seven letters, one brace), because a plain C
    // string would end at the NUL and add nothing. Trailing white space is accepted, other
    // trailing bytes are not. Padding and the standard base64 alphabet are refused, while a
    // missing signature part is not. The row with 5000 nested arrays must return no value rather
    // than exhaust the stack.
    const Case cases[] = {
        {"string", jwt(R"({"email":" Anna@Example.ORG "})"), " Anna@Example.ORG "},
        {"empty string", jwt(R"({"email":""})"), ""},
        {"number", jwt(R"({"email":5})"), std::nullopt},
        {"missing", jwt(R"({"sub":"x"})"), std::nullopt},
        {"payload not an object", jwt(R"(["email"])"), std::nullopt},
        {"payload not JSON", jwt("email"), std::nullopt},
        {"payload followed by NUL and more", jwt(std::string(R"({"email":"a@b"})") + std::string("\0garbage{", 9)),
         std::nullopt},
        {"payload followed by white space", jwt(R"({"email":"a@b"} )" "\n"), "a@b"},
        {"no dot at all", "opaque-token", std::nullopt},
        {"payload only", "h." + crypto::base64url_encode(R"({"email":"a@b"})"), "a@b"},
        {"padded payload", "h." + crypto::base64url_encode(R"({"email":"a@b.c"})") + "=.s", std::nullopt},
        {"standard alphabet", "h.+/.s", std::nullopt},
        {"deeply nested payload", jwt(std::string(5000, '[') + std::string(5000, ']')), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jwt_email_claim(c.token), c.email);
    }
}

TEST(JwtClaims, MailAliasesAreTrimmedLowerCasedFilteredAndUnique) {
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::string payload;
        // No value means the claim is missing or of an unusable type. An empty list means it was
        // there but no entry survived.
        List aliases;
    };
    const Case cases[] = {
        {"string with blanks, repeats and bad entries",
         R"({"mail_aliases":"a@x.org, B@X.org ,A@X.ORG,nobody,c d@x.org,<e@x.org>,  f@x.org"})",
         List({"a@x.org", "b@x.org", "f@x.org"})},
        {"array skips non-strings", R"({"mail_aliases":["G@x.org",5,null,"g@X.org","h@x.org"]})",
         List({"g@x.org", "h@x.org"})},
        {"Unicode lower case and white space", "{\"mail_aliases\":\"\\u00c4rger@x.org\\u3000,\\u0130@x.org\"}",
         List({"\xC3\xA4rger@x.org", "i\xCC\x87@x.org"})},
        {"every entry dropped", R"({"mail_aliases":"x,y"})", List(std::vector<std::string>{})},
        {"number", R"({"mail_aliases":1})", std::nullopt},
        {"missing", R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jwt_mail_aliases(jwt(c.payload)), c.aliases);
    }
}

TEST(TokenResponse, ReadsTheFourFieldsStrictly) {
    // A null refresh token reads the same as a missing one, and the unknown field x is ignored.
    auto ok = read_token_response(
        R"({"access_token":"a","token_type":"Bearer","refresh_token":null,"expires_in":3600,"id_token":"i","x":{}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->access_token, "a");
    EXPECT_EQ(ok->refresh_token, std::nullopt);
    EXPECT_EQ(ok->expires_in, 3600u);
    EXPECT_EQ(ok->id_token, "i");

    // One wrong field rejects the whole answer. A repeated access_token is refused too, instead of
    // letting the first or last one win.
    const char* bad[] = {
        R"({"refresh_token":"r"})",
        R"({"access_token":null})",
        R"({"access_token":"a","access_token":"b"})",
        R"({"access_token":"a","expires_in":3600.5})",
        R"({"access_token":"a","expires_in":"3600"})",
        R"({"access_token":"a","expires_in":-1})",
        R"({"access_token":5})",
        R"({"access_token":"a"} x)",
        "<html>not json</html>",
        "",
    };
    for (const char* b : bad) EXPECT_FALSE(read_token_response(b)) << b;
}

TEST(TokenEndpointUrl, AllowsHttpsAndPlainHttpOnlyToTheLocalMachine) {
    // All trailing slashes of the issuer go before the path is added. On an error value_or gives
    // an empty string, which cannot match.
    EXPECT_EQ(token_endpoint_url("https://id.example.org/realms/x//").value_or(""),
              "https://id.example.org/realms/x/protocol/openid-connect/token");
    EXPECT_TRUE(token_endpoint_url("http://127.0.0.1:8080/realms/x"));
    EXPECT_TRUE(token_endpoint_url("http://localhost:8080"));
    struct Case {
        std::string issuer, error;
    };
    const Case refused[] = {
        {"http://id.example.org/realms/x", "token request: issuer must use https"},
        {"http://[::1]:8080", "token request: issuer must use https"},
        {"ftp://id.example.org", "token request: issuer must use https"},
        {"id.example.org", "token request: issuer is no valid URL: …"},
        {"", "token request: issuer is no valid URL: …"},
    };
    for (const auto& c : refused) {
        auto r = token_endpoint_url(c.issuer);
        ASSERT_FALSE(r) << c.issuer;
        EXPECT_TRUE(test::error_matches(r.error(), c.error));
    }
}

TEST(ExpiresAt, AddsWithoutWrapping) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturating_add(1000, 0), 1000u);
    EXPECT_EQ(saturating_add(1000, 300), 1300u);
    EXPECT_EQ(saturating_add(1000, max), max);
    // The exact sum equals the maximum here without any clamping. One more, in the next line,
    // would wrap round to 0.
    EXPECT_EQ(saturating_add(max - 1, 1), max);
    EXPECT_EQ(saturating_add(max - 1, 2), max);
}

}  // namespace
}  // namespace halvrin::mail
