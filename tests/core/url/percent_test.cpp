#include "core/url/percent.hpp"

#include <gtest/gtest.h>

namespace halvrin::url {
namespace {

// Every ASCII punctuation mark, the edges of the C0 range and a non-ASCII letter.
constexpr std::string_view kProbe = "\x1f !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x7f\xC3\xA4";

TEST(PercentEncode, EachSetEscapesItsBytes) {
    const struct {
        EncodeSet set;
        const char* expected;
    } cases[] = {
        {EncodeSet::c0_control, "%1F !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%7F%C3%A4"},
        {EncodeSet::fragment, "%1F%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~%7F%C3%A4"},
        {EncodeSet::query, "%1F%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~%7F%C3%A4"},
        {EncodeSet::special_query, "%1F%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~%7F%C3%A4"},
        {EncodeSet::path, "%1F%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]%5E_%60%7B|%7D~%7F%C3%A4"},
        {EncodeSet::userinfo,
         "%1F%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%7F%C3%A4"},
        {EncodeSet::component,
         "%1F%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%7F%C3%A4"},
        {EncodeSet::form_urlencoded,
         "%1F%20%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D%7E%7F%C3%A4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.set));
        EXPECT_EQ(percent_encode(kProbe, c.set), c.expected);
    }
    EXPECT_EQ(percent_encode("a b+c", EncodeSet::form_urlencoded, true), "a+b%2Bc");
    EXPECT_EQ(percent_encode(std::string_view("\0", 1), EncodeSet::c0_control), "%00");
    EXPECT_EQ(form_urlencode("a b&c=d~"), "a+b%26c%3Dd%7E");
}

TEST(PercentDecode, OnlyWholeEscapesAreDecoded) {
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"%41%4a%4A", "AJJ"},
        {"%zz%4%", "%zz%4%"},
        {"%%41", "%A"},
        {"a+b", "a+b"},
        {"%C3%A4%00", std::string_view("\xC3\xA4\0", 3)},
        {"%ff", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(percent_decode(c.input), c.expected);
    }
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
    const std::string_view r = "\xEF\xBF\xBD";
    const struct {
        std::string_view input;
        std::string expected;
    } cases[] = {
        {"plain \xC3\xA4 \xF0\x9F\x98\x80", "plain \xC3\xA4 \xF0\x9F\x98\x80"},
        {"\xFF", std::string(r)},
        {"a\xF0\x9F\x98", "a" + std::string(r)},                      // cut off at the end
        {"\xE0\x80z", std::string(r) + std::string(r) + "z"},          // overlong start
        {"\xED\xA0\x80", std::string(r) + std::string(r) + std::string(r)},  // surrogate
        {"\xC3(", std::string(r) + "("},
        {"\xF4\x90\x80\x80", std::string(r) + std::string(r) + std::string(r) + std::string(r)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(utf8_lossy(c.input), c.expected);
    }
}

TEST(FormUrlencoded, ParseKeepsOrderAndDuplicates) {
    const QueryPairs expected{{"a", "1"}, {"b c", "d e"}, {"a", "3"}, {"k", "v=w"},
                              {"flag", ""}, {"", "y"}, {"%zz", "\xEF\xBF\xBD"}, {"ä", "+"}};
    EXPECT_EQ(parse_form_urlencoded("a=1&b+c=d%20e&&a=3&k=v=w&flag&=y&%zz=%E4&%C3%A4=%2B"), expected);
    EXPECT_TRUE(parse_form_urlencoded("").empty());
    EXPECT_TRUE(parse_form_urlencoded("&&&").empty());
}

TEST(FormUrlencoded, SerializeRoundTrips) {
    const QueryPairs pairs{{"a b", "c&d"}, {"\xC3\xA4", "~*="}, {"", ""}, {"x", "1+1"}};
    const std::string text = serialize_form_urlencoded(pairs);
    EXPECT_EQ(text, "a+b=c%26d&%C3%A4=%7E*%3D&=&x=1%2B1");
    EXPECT_EQ(parse_form_urlencoded(text), pairs);
    EXPECT_EQ(serialize_form_urlencoded({}), "");
}

}  // namespace
}  // namespace halvrin::url
