/*
 * Exercises the parts of the HTTP client that need no server: form encoding, status wording,
 * header checks and the loading of extra CA text. The first three are plain function calls on
 * literal input. The CA cases go through Client::create, which reports a bad certificate block as
 * an error value while the client is being built. No test sends a request.
 */
#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvrin::http {
namespace {

// The other options keep their defaults, so the outcome of create depends on the PEM text alone.
ClientOptions trusting(const std::string& pem) {
    ClientOptions o;
    o.extra_ca_pem = pem;
    return o;
}

TEST(FormUrlencode, EncodesLikeAnHtmlForm) {
    EXPECT_EQ(form_urlencode({}), "");
    EXPECT_EQ(form_urlencode({{"grant_type", "authorization_code"}, {"code", "a b+c"}}),
              "grant_type=authorization_code&code=a+b%2Bc");
    EXPECT_EQ(form_urlencode({{"redirect_uri", "http://127.0.0.1:4711/callback"}}),
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback");
    // Space becomes `+`, so a literal plus has to be `%2B`. Here `*-._` stay as they are but `~`
    // does not, UTF-8 is escaped byte by byte, and an empty pair still leaves its `=`.
    EXPECT_EQ(form_urlencode({{"k", "*-._~!'()\xc3\xa4"}, {"", ""}}), "k=*-._%7E%21%27%28%29%C3%A4&=");
}

TEST(StatusText, GivesCodeAndStandardReasonPhrase) {
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {200, "200 OK"},
        {207, "207 Multi-Status"},
        {400, "400 Bad Request"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    // A code without a known phrase keeps its number, and 299 still counts as success because
    // is_success goes by the range 200 to 299.
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
    EXPECT_TRUE(is_success(200));
    EXPECT_TRUE(is_success(299));
    EXPECT_FALSE(is_success(199));
    EXPECT_FALSE(is_success(300));
}

TEST(HeaderChecks, RefuseWhatCouldSplitOrBendAProtocolLine) {
    for (const char* name : {"Depth", "X-Custom_1", "If-Match", "a!#$%&'*+-.^_`|~z"}) EXPECT_TRUE(valid_header_name(name)) << name;
    // The explicit length 3 keeps the NUL: a plain literal would end there and leave the valid
    // name `A`.
    for (std::string name : {std::string(""), std::string("Depth "), std::string("De pth"), std::string("A:B"),
                             std::string("A\r\nB"), std::string("A\0B", 3), std::string("\xc3\xa4")})
        EXPECT_FALSE(valid_header_name(name)) << name;
    for (std::string value : {std::string(""), std::string("1"), std::string("a\tb"), std::string(" padded "),
                              std::string("\xc3\xa4 obs-text")})
        EXPECT_TRUE(valid_header_value(value)) << value;
    for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                              std::string("a\0b", 3), std::string("a\x7f"), std::string("\x01")})
        EXPECT_FALSE(valid_header_value(value)) << value;
}

TEST(Client, RefusesAnExtraCaTextWhoseCertificateBlockDoesNotDecode) {
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIB!!notbase64!!\n-----END CERTIFICATE-----\n";
    // This body is well-formed Base64, so the refusal has to come from reading the decoded bytes
    // as a certificate.
    const std::string not_der = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
    for (const auto& pem : {damaged, not_der}) {
        auto c = Client::create(trusting(pem));
        ASSERT_FALSE(c.ok()) << pem;
        EXPECT_EQ(c.error().kind, ErrorKind::invalid_ca);
        EXPECT_FALSE(c.error().text.empty());
    }
    // Text without any block, and blocks of other kinds, add nothing and are
    // no error.
    for (const char* pem : {"", "just some text\n", "-----BEGIN PUBLIC KEY-----\naGVsbG8=\n-----END PUBLIC KEY-----\n"}) {
        auto c = Client::create(trusting(pem));
        EXPECT_TRUE(c.ok()) << pem << (c.ok() ? "" : c.error().text);
    }
}

}  // namespace
}  // namespace halvrin::http
