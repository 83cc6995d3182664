/*
 * Checks how an enrolment invitation becomes an EnrollRequest, and which input is refused with
 * which text. A link goes through parse_enroll_link, which tests the prefix, decodes the pairs and
 * then judges the fields in the order mdm, edr, token. A JSON record goes through
 * read_enroll_request, which looks only at its shape, so an address such as "a" passes there.
 * outcome() flattens either result to one line, so that whole results are compared as text. The
 * rules for addresses and control characters are also tested on their own.
 */
#include "plugins/halvrin-edr/src/enroll_link.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::edr {
namespace {

// Matched in full, so each expected text also shows which check refused the input.
const std::string kMdm = "MDM-Adresse muss https://*.halvrin.example sein";
const std::string kEdr = "EDR-Adresse muss https://*.halvrin.example sein";
const std::string kToken = "Einladungscode ungueltig";
const std::string kName = "Geraetename ungueltig";
const std::string kCode = "Einladungscode falsch kodiert";
const std::string kNot = "kein Halvrin-EDR-Einladungscode";

const std::string kGood = "halvrin-edr://enroll?mdm=https%3A%2F%2Fmdm.halvrin.example&edr=https://edr.halvrin-id.example/x"
                          "&token=ABCDEFGHIJKLMNOP";

// The name part is added only if the field is set, so a trailing "name=" stands for an empty name
// and its absence for none.
std::string outcome(const Result<EnrollRequest>& r) {
    if (!r) return "error: " + r.error();
    std::string s = "ok: " + r->mdm_url + " | " + r->edr_url + " | " + r->token;
    if (r->device_name) s += " | name=" + *r->device_name;
    return s;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(EnrollLink, ParsingTable) {
    // Ends in "token=", so whatever a case appends begins as the token's value.
    const std::string base = "halvrin-edr://enroll?mdm=https://m.halvrin.example&edr=https://e.halvrin.example&token=";
    const std::string tok = "ABCDEFGHIJKLMNOP";  // 16 bytes
    struct Case {
        std::string link;
        std::string expected;
    };
    // The name %41%2B%C3%A4+b decodes to A, +, ä, a space and b: a bare + is a space, %2B a plus.
    // Hence ABCDEFGH+IJKLMNOP is refused for the space inside the token, while its %2B form
    // passes. %+4 and %-4 guard against number parsing that accepts a sign, and %C3 alone is an
    // unfinished UTF-8 sequence. Splitting comes before decoding, so %26 and %3D stay in the
    // token.
    const Case cases[] = {
        {kGood, "ok: https://mdm.halvrin.example | https://edr.halvrin-id.example/x | ABCDEFGHIJKLMNOP"},
        // The prefix: exact, letter case included.
        {"", "error: " + kNot},
        {"halvrin-edr://enroll", "error: " + kNot},
        {"HALVRIN-EDR://ENROLL?mdm=x", "error: " + kNot},
        {"halvrindorv://enroll?mdm=x", "error: " + kNot},
        {"halvrin-edr://enroll?", "error: " + kMdm},
        // Decoding.
        {base + tok + "&name=%41%2B%C3%A4+b", "ok: https://m.halvrin.example | https://e.halvrin.example | " + tok + " | name=A+ä b"},
        {base + tok + "&name=%4", "error: " + kCode},
        {base + tok + "&name=%zz", "error: " + kCode},
        {base + tok + "&name=%+4", "error: " + kCode},
        {base + tok + "&name=%-4", "error: " + kCode},
        {base + tok + "&name=%C3", "error: " + kCode},
        {base + tok + "&name=%", "error: " + kCode},
        {base + tok + "&other=%zz", "error: " + kCode},  // unknown keys still decode
        {"halvrin-edr://enroll?x=%G0&mdm=bad", "error: " + kCode},  // before any validation
        // Keys: exact and undecoded; the last one counts.
        {base + tok + "&%74oken=x&Token=y", "ok: https://m.halvrin.example | https://e.halvrin.example | " + tok},
        {base + "short&token=" + tok, "ok: https://m.halvrin.example | https://e.halvrin.example | " + tok},
        {base + tok + "&token", "error: " + kToken},
        {base + tok + "&name", "ok: https://m.halvrin.example | https://e.halvrin.example | " + tok + " | name="},
        {base + tok + "&name=", "ok: https://m.halvrin.example | https://e.halvrin.example | " + tok + " | name="},
        // Values: escaped separators stay inside, a further "=" is part of it, "#" is no fragment.
        {base + tok + "%26x%3Dy=z#f", "ok: https://m.halvrin.example | https://e.halvrin.example | " + tok + "&x=y=z#f"},
        {base + "ABCDEFGH+IJKLMNOP", "error: " + kToken},
        {base + "ABCDEFGH%2BIJKLMNOP", "ok: https://m.halvrin.example | https://e.halvrin.example | ABCDEFGH+IJKLMNOP"},
        // Empty pieces are pieces.
        {base + tok + "&&", "ok: https://m.halvrin.example | https://e.halvrin.example | " + tok},
        // Missing keys leave their field empty.
        {"halvrin-edr://enroll?edr=https://e.halvrin.example&token=" + tok, "error: " + kMdm},
        {"halvrin-edr://enroll?mdm=https://m.halvrin.example&token=" + tok, "error: " + kEdr},
        {"halvrin-edr://enroll?mdm=https://m.halvrin.example&edr=https://e.halvrin.example", "error: " + kToken},
        // Order of the checks.
        {"halvrin-edr://enroll?mdm=x&edr=y&token=z", "error: " + kMdm},
        {base + "short&name=%01", "error: " + kToken},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(parse_enroll_link(c.link)), c.expected) << c.link;
    }
}

TEST(EnrollLink, TokenAndNameBounds) {
    // Both addresses are good here, so a refusal can come only from the token or the name.
    auto with = [](std::string token, std::optional<std::string> name = std::nullopt) {
        EnrollRequest r{"https://m.halvrin.example", "https://e.halvrin.example", std::move(token), std::move(name)};
        auto st = validate_enroll_request(r);
        return st ? std::string("ok") : st.error();
    };
    EXPECT_EQ(with(std::string(15, 'a')), kToken);
    EXPECT_EQ(with(std::string(16, 'a')), "ok");
    EXPECT_EQ(with(std::string(512, 'a')), "ok");
    EXPECT_EQ(with(std::string(513, 'a')), kToken);
    EXPECT_EQ(with("\u00a0\u3000 " + std::string(16, 'a') + "\t\n"), "ok");  // trimmed, not counted
    EXPECT_EQ(with(" \u3000\u00a0 \t"), kToken);
    // 8 + 3 + 8 bytes is within the length bounds, so it is the separator inside that is refused;
    // trimming reaches only the ends.
    EXPECT_EQ(with(std::string(8, 'a') + "\u2028" + std::string(8, 'a')), kToken);
    EXPECT_EQ(with(std::string(8, 'a') + " " + std::string(8, 'a')), kToken);
    // Length counts bytes: 6 characters of 3 bytes each pass the minimum of 16.
    EXPECT_EQ(with(repeat("\u20ac", 6)), "ok");  // 18 bytes

    const std::string tok(16, 't');
    // The name is limited in characters, not bytes: 128 times ä is 256 bytes and passes, one more
    // is refused.
    EXPECT_EQ(with(tok, repeat("ä", 128)), "ok");
    EXPECT_EQ(with(tok, repeat("ä", 129)), kName);
    EXPECT_EQ(with(tok, "a\tb"), kName);
    // U+0085 is a control character outside ASCII, while U+00A0 is a no-break space and allowed.
    EXPECT_EQ(with(tok, "a\u0085b"), kName);
    EXPECT_EQ(with(tok, "a\x7f"), kName);
    EXPECT_EQ(with(tok, "a\u00a0b"), "ok");
    EXPECT_EQ(with(tok, ""), "ok");
    EXPECT_EQ(with("x", "a\tb"), kToken);  // the token is checked first
}

TEST(EnrollLink, MakerAddresses) {
    struct Case {
        std::string address;
        bool ok;
    };
    // The host must end in a dot plus one of the accepted domains, and only the part before the
    // path or fragment counts, so an accepted name after "/" or "#" does not help. An @ in that
    // part is refused whether the accepted name stands before or after it.
    const Case cases[] = {
        {"https://m.halvrin.example", true},
        {"https://a.b.halvrin-id.example:8443/path?q#f", true},
        {"https://x.halvrin-mdm.example", true},
        {"https://halvrin.example", false},           // the bare domain
        {"HTTPS://m.halvrin.example", false},         // scheme in capitals
        {"http://m.halvrin.example", false},
        {"https://m.halvrin.example.evil.org", false},
        {"https://m.halvrin.example.", false},
        {"https://mhalvrin.example", false},
        {"https://u@m.halvrin.example", false},
        {"https://m.halvrin.example@evil.org", false},
        {"https://evil.org/@m.halvrin.example", false},
        {"https://:443", false},
        {"https://", false},
        {"https://M.HALVRIN.EXAMPLE", false},         // compared byte for byte
        {"https://m.halvrin.example:x", true},        // the port is dropped, not judged
        {"https://evil.org#.halvrin.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_maker_https_url(c.address), c.ok) << c.address;
    // The token is bad as well; the mdm address is checked first.
    EnrollRequest both_bad{"http://x", "http://y", "", std::nullopt};
    EXPECT_EQ(validate_enroll_request(both_bad).error(), kMdm);
}

TEST(EnrollLink, ControlCharacters) {
    EXPECT_FALSE(contains_control_char("plain äöü \u00a0"));
    EXPECT_TRUE(contains_control_char(std::string("a\0b", 3)));
    EXPECT_TRUE(contains_control_char("\x1f"));
    // U+009F is the last control character of its block, U+00A0 the first code point after it.
    EXPECT_TRUE(contains_control_char("\u009f"));
    EXPECT_FALSE(contains_control_char("\u00a0"));
}

TEST(EnrollRequestRecord, ReadingRules) {
    auto read = [](const char* text) {
        auto r = json::read_ipc(nlohmann::json::parse(text), read_enroll_request);
        if (!r) return "error: " + r.error();
        return outcome(r);
    };
    EXPECT_EQ(read(R"({"mdmUrl":"a","edrUrl":"b","token":"c","x":1})"), "ok: a | b | c");
    EXPECT_EQ(read(R"({"mdmUrl":"a","edrUrl":"b","token":"c","deviceName":null})"), "ok: a | b | c");
    EXPECT_EQ(read(R"({"mdmUrl":"a","edrUrl":"b","token":"c","deviceName":"pc"})"), "ok: a | b | c | name=pc");
    // Both addresses are missing here; the first in field order is named.
    EXPECT_EQ(read(R"({"token":"c"})"), "error: missing field `mdmUrl`");
    EXPECT_EQ(read(R"({"mdmUrl":"a","token":"c"})"), "error: missing field `edrUrl`");
    EXPECT_EQ(read(R"({"mdmUrl":"a","edrUrl":"b"})"), "error: missing field `token`");
    EXPECT_EQ(read(R"({"mdmUrl":"a","edrUrl":"b","token":"c","deviceName":5})"),
              "error: invalid type: integer `5`, expected a string");
    EXPECT_EQ(read(R"({"mdmUrl":1,"edrUrl":"b","token":"c"})"), "error: invalid type: integer `1`, expected a string");
    // An array is read by position. The name may be left off, so three or four elements pass, two
    // are too few and five too many.
    EXPECT_EQ(read(R"(["a","b","c"])"), "ok: a | b | c");
    EXPECT_EQ(read(R"(["a","b","c",null])"), "ok: a | b | c");
    EXPECT_EQ(read(R"(["a","b","c","pc"])"), "ok: a | b | c | name=pc");
    EXPECT_EQ(read(R"(["a","b"])"), "error: invalid length 2, expected struct EnrollRequest with 4 elements");
    EXPECT_EQ(read(R"(["a","b","c","d","e"])"), "error: invalid length 5, expected fewer elements in array");
    EXPECT_EQ(read(R"("a")"), "error: invalid type: string \"a\", expected struct EnrollRequest");
}

}  // namespace
}  // namespace halvrin::edr
