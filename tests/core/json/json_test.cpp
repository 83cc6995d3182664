/*
 * Pins down how JSON is read into records, which exact error texts come out, and how JSON is
 * written. One sample record, Probe, is read through three routes: stored text, an nlohmann::json
 * tree (the ipc form) and buffered content that parse_content made earlier. All three run the same
 * read_probe over a Cursor, yet they differ in positions, member order and repeated keys. Errors
 * are compared as whole strings, so a change of wording or column fails here. Further tests cover
 * the nesting limit for text from outside and the escaping done by the writers.
 */
#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::json {
namespace {

// A small record that uses every value rule: required, optional and
// defaulted fields, integers, a list and buffered content.
struct Probe {
    std::string name;
    std::optional<std::string> note;
    // The default is not zero, so a test can tell a field that took its default from one that was
    // merely zeroed.
    std::uint16_t port = 7;
    std::vector<std::string> tags;
    Value extra;

    bool operator==(const Probe&) const = default;
};

// The order matches the entries of kProbeSpec, since probe_index gives positions in this list. The
// array form and the list of names in unknown-field errors follow the same order, so a new field
// needs the same place in both lists.
constexpr std::string_view kProbeKeys[] = {"name", "note", "port", "tags", "extra"};
std::size_t probe_index(std::string_view k) { return key_index(kProbeKeys, k); }
// Takes the value whatever its kind, which lets the depth tests put deeply nested arrays into
// `extra` without a type error getting in first.
Result<Value> read_any(Cursor& c) { return c.take_content(); }

// Presence decides what a missing key does: `name` is an error, while `port` keeps the 7 from
// Probe. A key that is present always goes through its reader, so `"port":null` would be a type
// error and not a request for the default.
const RecordSpec<Probe, 5> kProbeSpec{
    "Probe",
    probe_index,
    {{
        {"name", Presence::required, read_into<&Probe::name, read_string>},
        {"note", Presence::optional, read_into<&Probe::note, read_optional_string>},
        {"port", Presence::defaulted, read_into<&Probe::port, read_u16>},
        {"tags", Presence::defaulted, read_into<&Probe::tags, read_string_list>},
        {"extra", Presence::defaulted, read_into<&Probe::extra, read_any>},
    }}};

Result<Probe> read_probe(Cursor& c) { return read_record(c, kProbeSpec); }

// Folds the result into one string, `ok` or the message, so that tables can compare both outcomes
// alike. Errors from this route end with a line and column.
std::string text_error(std::string_view text) {
    auto r = read_whole_text(text, read_probe);
    return r ? std::string("ok") : r.error();
}

// The text must be valid JSON, because nlohmann::json::parse throws on a syntax error before
// read_probe runs. The tree holds one member per key, so repeated keys can't be tested through
// this route.
std::string ipc_error(std::string_view text) {
    auto r = read_ipc(nlohmann::json::parse(text), read_probe);
    return r ? std::string("ok") : r.error();
}

// The `content: ` prefix marks a failure while buffering the text. Without it, a syntax error
// could pass for an error of the record reader, which runs second and adds no position.
std::string content_error(std::string_view text) {
    auto content = parse_content(text);
    if (!content) return "content: " + content.error();
    auto r = read_content(std::move(*content), read_probe);
    return r ? std::string("ok") : r.error();
}

TEST(JsonText, SyntaxErrorsAndPositions) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and name the byte at which reading failed; at the end of input they
    // name the last byte read, hence column 0 for empty text. In `{"name":nulx}` the `x` is byte
    // 12. The `zzz` cases show that the value of an unknown key is skipped but still has to be
    // correct JSON.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"{\"name\":nul", "EOF while parsing a value at line 1 column 11"},
        {"{\"name\":nulx}", "expected ident at line 1 column 12"},
        {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
        {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11"},
        {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
        {"{\"name\":\"a\" \"note\":null}", "expected `,` or `}` at line 1 column 13"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"name\":\"abc", "EOF while parsing a string at line 1 column 12"},
        {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"name\":\"\\q\"}", "invalid escape at line 1 column 11"},
        {"{\"name\":\"\\ud800x\"}", "lone leading surrogate in hex escape at line 1 column 15"},
        {"{\"name\":\"a\",\"port\":01}", "invalid number at line 1 column 21"},
        {"{\"name\":\"a\",\"port\":1e999}", "number out of range at line 1 column 24"},
        {"{\"name\":\"a\",\"tags\":[\"x\",]}", "trailing comma at line 1 column 25"},
        {"{\"name\":\"a\",\"tags\":[\"x\" \"y\"]}", "expected `,` or `]` at line 1 column 25"},
        {"{\n  \"name\": \"a\",\n  \"tags\": [x]\n}", "expected value at line 3 column 12"},
        {"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
        {"{\"name\":\"a\",\"zzz\":[1,}", "expected value at line 1 column 22"},
        {"{\"name\":\"a\",\"zzz\":[1,]}", "trailing comma at line 1 column 22"},
        {"{\"name\":\"a\",\"zzz\":[1 2]}", "expected `,` or `]` at line 1 column 22"},
        {"[\"a\",null,7,[],{},1]", "trailing characters at line 1 column 19"},
        {"[\"a\",null,7,[],{},]", "trailing comma at line 1 column 19"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

TEST(JsonText, ValueErrorsCarryThePositionWhereTheReaderStands) {
    // A value error is noticed only after the value has been read, so the column is that of its
    // last byte: the string `"993"` fills columns 20 to 24.
    EXPECT_EQ(text_error("{\"name\":\"a\",\"port\":\"993\"}"),
              "invalid type: string \"993\", expected u16 at line 1 column 24");
    // A repeated key is refused right after the key itself, at column 6 of the second line, before
    // its value is looked at.
    EXPECT_EQ(text_error("{\"name\":\"a\",\n\"name\":\"a\"}"), "duplicate field `name` at line 2 column 6");
    // A missing field can be known only once the object has ended, so the position is that of the
    // closing brace.
    EXPECT_EQ(text_error("{\"note\":null}"), "missing field `name` at line 1 column 13");
    EXPECT_EQ(text_error("[\"a\"]"), "invalid length 1, expected struct Probe with 5 elements at line 1 column 5");
    EXPECT_EQ(text_error("\"x\""), "invalid type: string \"x\", expected struct Probe at line 1 column 3");
}

TEST(JsonForms, SurplusElementsAndRepeatedKeys) {
    // Five fields and six elements. The tree and the buffered content know their full length and
    // report 6. The text reader stops after the fifth element, so it finds the surplus `1` at
    // column 19 and calls it trailing characters.
    const char* six = R"(["a",null,7,[],{},1])";
    EXPECT_EQ(ipc_error(six), "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(content_error(six), "invalid length 6, expected 5 elements in sequence");
    EXPECT_EQ(text_error(six), "trailing characters at line 1 column 19");
    // Buffered content keeps repeated keys; the record reader refuses them.
    EXPECT_EQ(content_error(R"({"name":"a","name":"a"})"), "duplicate field `name`");
    // A short array: defaulted trailing fields take their defaults.
    auto p = read_ipc(nlohmann::json::parse(R"(["a",null])"), read_probe);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->port, 7);
}

TEST(JsonForms, IpcMembersAreVisitedInKeyOrder) {
    // Both values are bad: the key first in byte order is reported.
    EXPECT_EQ(ipc_error(R"({"port":"x","name":5})"), "invalid type: integer `5`, expected a string");
    // A bad value is reported before a missing required field.
    EXPECT_EQ(ipc_error(R"({"port":-1})"), "invalid value: integer `-1`, expected u16");
    // Unknown keys and keys in another letter case are skipped.
    EXPECT_EQ(ipc_error(R"({"NAME":"a","zzz":[[[]]]})"), "missing field `name`");
}

TEST(JsonForms, RecordsThatRefuseUnknownKeys) {
    auto strict = [](std::string_view text) {
        // Same record and same spec: refusing unknown keys is chosen per call, so one spec serves
        // tolerant and strict readers.
        auto r = read_ipc(nlohmann::json::parse(text), [](Cursor& c) { return read_record(c, kProbeSpec, UnknownKeys::deny); });
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(strict(R"({"name":"a","path":"/etc"})"),
              "unknown field `path`, expected one of `name`, `note`, `port`, `tags`, `extra`");
    // Keys differing only in case are other keys.
    EXPECT_EQ(strict(R"({"NAME":"a"})"), "unknown field `NAME`, expected one of `name`, `note`, `port`, `tags`, `extra`");
    EXPECT_EQ(strict(R"({"name":"a"})"), "ok");
    // The wording depends on the number of known names: one stands alone, two are joined by `or`,
    // more become a list after `one of`, and none gets a sentence of its own.
    EXPECT_EQ(unknown_field("x", {"a"}), "unknown field `x`, expected `a`");
    EXPECT_EQ(unknown_field("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
}

TEST(JsonValues, IntegerRules) {
    struct Case {
        const char* json;
        const char* result;
    };
    // `invalid value` means an integer outside the range of u16, `invalid type` anything that is
    // no integer. 993.0 is refused although it is whole. 18446744073709551616 is 2^64, one more
    // than 64 bits can hold, so it arrives as a floating-point number and becomes a type error,
    // while the smallest signed 64-bit value is still an integer.
    const Case cases[] = {
        {"0", "ok"},
        {"65535", "ok"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"993.0", "invalid type: floating point `993.0`, expected u16"},
        {"1.5", "invalid type: floating point `1.5`, expected u16"},
        {"\"993\"", "invalid type: string \"993\", expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
        {"[]", "invalid type: sequence, expected u16"},
        {"{}", "invalid type: map, expected u16"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u16"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u16"},
    };
    for (const auto& c : cases) {
        // Both routes must give the same verdict for the same number.
        for (bool text : {true, false}) {
            Result<std::uint16_t> r = text ? read_whole_text(c.json, read_u16)
                                           : read_ipc(nlohmann::json::parse(c.json), read_u16);
            std::string got = r ? "ok" : r.error();
            // Only the text route adds a position, so it is cut off before the comparison with the
            // shared wording.
            if (text && !r) got = got.substr(0, got.find(" at line "));
            EXPECT_EQ(got, c.result) << c.json << (text ? " (text)" : " (ipc)");
        }
    }
    // In stored text -0 is a floating-point number.
    EXPECT_EQ(read_whole_text("-0", read_u16).error(),
              "invalid type: floating point `-0.0`, expected u16 at line 1 column 2");
    auto big = read_whole_text("18446744073709551615", read_u64);
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, 18446744073709551615ULL);
    // A number too small for a double becomes 0.0 and is accepted, whereas one too large, such as
    // 1e999, is an error.
    auto tiny = parse_content("1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->kind, Kind::real);
    EXPECT_EQ(tiny->real, 0.0);
}

TEST(JsonValues, EnumRule) {
    constexpr std::string_view names[] = {"tls", "starttls"};
    constexpr std::string_view three[] = {"a", "b", "c"};
    struct Case {
        const char* json;
        const char* result;
    };
    // A success is the index of the name, so `starttls` gives 1. The map form needs exactly one
    // key, and that is checked before the key's name, as the `TLS` and `zzz` case shows. The name
    // in turn is checked before the value: `{"STARTTLS":1}` complains about the variant and not
    // about the 1.
    const Case cases[] = {
        {R"("starttls")", "1"},
        {R"({"starttls":null})", "1"},
        {R"({"starttls":1})", "invalid type: integer `1`, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"tls":null,"starttls":null})", "invalid value: map, expected map with a single key"},
        {R"({"TLS":null,"zzz":null})", "invalid value: map, expected map with a single key"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"("STARTTLS")", "unknown variant `STARTTLS`, expected `tls` or `starttls`"},
        {R"({"STARTTLS":1})", "unknown variant `STARTTLS`, expected `tls` or `starttls`"},
    };
    for (const auto& c : cases) {
        auto r = read_ipc(nlohmann::json::parse(c.json), [&](Cursor& cur) { return read_enum(cur, names); });
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.result) << c.json;
    }
    auto r = read_ipc(nlohmann::json("d"), [&](Cursor& cur) { return read_enum(cur, three); });
    EXPECT_EQ(r.error(), "unknown variant `d`, expected one of `a`, `b`, `c`");
    // The span covers only the first of the three names, which gives the wording for a single
    // variant.
    auto one = read_ipc(nlohmann::json("d"), [&](Cursor& cur) { return read_enum(cur, std::span(three, 1)); });
    EXPECT_EQ(one.error(), "unknown variant `d`, expected `a`");
}

TEST(JsonValues, Wording) {
    struct Case {
        const char* json;
        const char* wording;
    };
    // Floating-point numbers keep a decimal part even when whole, so 1e3 reads `1000.0` and can't
    // be mistaken for an integer. Strings are quoted with their escapes; lists and maps are named
    // without their content.
    const Case cases[] = {
        {"null", "null"},
        {"false", "boolean `false`"},
        {"12", "integer `12`"},
        {"-3", "integer `-3`"},
        {"2.5", "floating point `2.5`"},
        {"1e3", "floating point `1000.0`"},
        {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
        {"[1]", "sequence"},
        {"{\"a\":1}", "map"},
    };
    for (const auto& c : cases) {
        auto v = parse_content(c.json);
        ASSERT_TRUE(v) << c.json;
        // Both overloads of describe must agree, since the same type error can arise from buffered
        // content or from a tree.
        EXPECT_EQ(describe(*v), c.wording) << c.json;
        EXPECT_EQ(describe(nlohmann::json::parse(c.json)), c.wording) << c.json;
    }
}

TEST(JsonText, DepthBudget) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 open levels are allowed. The 128th bracket is refused as soon as it is read, so the
    // column equals its depth.
    EXPECT_TRUE(parse_content(nested(127)));
    auto deep = parse_content(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
    // The record's own object is the first level of the budget.
    auto in_record = text_error("{\"name\":\"a\",\"extra\":" + nested(127) + "}");
    EXPECT_EQ(in_record, "recursion limit exceeded at line 1 column 147");
    EXPECT_EQ(text_error("{\"name\":\"a\",\"extra\":" + nested(126) + "}"), "ok");
    // An unknown member is parsed but does not use the budget.
    EXPECT_EQ(text_error("{\"name\":\"a\",\"zzz\":" + nested(5000) + "}"), "ok");
}

// JSON from outside is checked against the strict reader's own budget before
// a tree is built: the same limit, the same text and position.
TEST(JsonNesting, TextFromOutsideHasTheStrictReadersLimit) {
    auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Gives for example `{"k":{"k":0}}` for depth 2, so the limit is tried on braces as well as on
    // square brackets.
    auto objects = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "{\"k\":";
        return s + "0" + std::string(depth, '}');
    };
    // None of the brackets inside the strings may count as nesting. The second string holds an
    // escaped quote, which must not end it, and then an escaped backslash directly before the real
    // closing quote, which must.
    const std::string brackets_in_strings = "[\"[[[[" + std::string(300, '{') + "\", \"\\\"[[[\\\\\"]";
    // The cases come mostly in pairs, one exactly at the limit and one a level above. The mixed
    // pair starts with `[` and `{`, which use two levels, so kMaxDepth - 2 further arrays just
    // fit.
    const std::string text_cases[] = {
        arrays(kMaxDepth),
        arrays(kMaxDepth + 1),
        objects(kMaxDepth),
        objects(kMaxDepth + 1),
        "[1, {\"a\": " + arrays(kMaxDepth - 2) + "}]",
        "[1, {\"a\": " + arrays(kMaxDepth - 1) + "}]",
        brackets_in_strings,
        "\n  [\n" + arrays(kMaxDepth + 1) + "]",
        arrays(100000),
    };
    for (const auto& text : text_cases) {
        // parse_content is the yardstick: check_nesting and parse_bounded have to accept the same
        // texts and fail with the same message.
        auto strict = parse_content(text);
        auto checked = check_nesting(text);
        // Only the first 40 characters are printed, because the longest case has 200000.
        ASSERT_EQ(checked.ok(), strict.ok()) << text.substr(0, 40);
        if (!strict) {
            EXPECT_EQ(checked.error(), strict.error()) << text.substr(0, 40);
        }
        auto tree = parse_bounded(text);
        ASSERT_EQ(tree.ok(), strict.ok()) << text.substr(0, 40);
        if (!strict) {
            EXPECT_EQ(tree.error(), strict.error());
        }
    }
    EXPECT_EQ(check_nesting(arrays(100000)).error(), "recursion limit exceeded at line 1 column 128");
    // Only the nesting is judged; the parser judges the rest.
    EXPECT_TRUE(check_nesting("]]]" + arrays(kMaxDepth)));
    EXPECT_EQ(parse_bounded("]]]").error(), "expected value at line 1 column 1");
    EXPECT_EQ(parse_bounded(R"({"a":[1,"]"]})")->at("a")[1], "]");
}

// A whole text from outside is one value and then only white space: a NUL
// does not end it, whatever follows.
TEST(JsonNesting, TextFromOutsideIsOneValueThenWhiteSpace) {
    const std::string v = R"({"minimize_to_tray":false})";
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    // `v` is 26 bytes long, so whatever follows it directly is reported at column 27. Literals
    // with a NUL inside need their length given, or they would end at the NUL and the case would
    // test nothing. The last case is accepted: an escaped NUL within a string is ordinary content.
    const Case cases[] = {
        {v, ""},
        {" \t" + v + " \r\n\t", ""},
        {v + std::string("\0garbage{", 9), "trailing characters at line 1 column 27"},
        {v + std::string(1, '\0'), "trailing characters at line 1 column 27"},
        {v + "\n " + std::string(1, '\0'), "trailing characters at line 2 column 2"},
        {v + "}", "trailing characters at line 1 column 27"},
        {v + v, "trailing characters at line 1 column 27"},
        {std::string("[1,\0 2]", 7), "expected value at line 1 column 4"},
        {std::string(1, '\0') + v, "expected value at line 1 column 1"},
        {R"(["a\u0000b"])", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_bounded(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
        } else {
            // dump() runs only if the assertion fails, which is when a tree exists.
            ASSERT_FALSE(r.ok()) << r->dump();
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_EQ(parse_bounded(v + " ")->at("minimize_to_tray"), false);
    EXPECT_EQ(parse_bounded(R"(["a\u0000b"])")->at(0), std::string("a\0b", 3));
}

TEST(JsonText, BufferedContentKeepsOrderAndRepeatedKeys) {
    auto v = parse_content(R"({"b":1,"a":[true,"x\u00e9\ud83d\ude00"],"b":null})");
    ASSERT_TRUE(v);
    // Both `b` members survive, in the order of the text. A tree would hold a single `b`, and then
    // the record reader could not report the duplicate.
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_EQ(v->members[2].value.kind, Kind::null);
    EXPECT_EQ(v->members[1].value.items[1].string, "x\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonText, ContentErrorInsideATextRecordGetsTheTextPosition) {
    // A record read from stored text whose member is read from buffered
    // content: the content's error passes out and gets the text position.
    auto read = [](Cursor& c) -> Result<Probe> {
        auto p = read_probe(c);
        if (!p) return p;
        auto inner = read_content(std::move(p->extra), read_probe);
        if (!inner) return fail(std::move(inner).error());
        return p;
    };
    auto r = read_whole_text("{\"extra\":{\"name\":1},\n\"name\":\"a\"}", read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string at line 2 column 11");
}

TEST(JsonWrite, EscapingAndRoundTrip) {
    // The NUL is appended separately because a literal would end at it. The slash and the UTF-8
    // bytes have to come through unescaped.
    const std::string s = std::string("q\"b\\s/\n\t\b\f\r\x1f\x01 \xC3\xA9") + '\0';
    std::string out;
    write_string(out, s);
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\n\\t\\b\\f\\r\\u001f\\u0001 \xC3\xA9\\u0000\"");
    auto back = read_whole_text(out, read_string);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    std::string bad;
    // A byte that is not UTF-8 is replaced by U+FFFD, so the output stays valid JSON but such a
    // string does not survive a round trip.
    write_string(bad, "a\xFF");
    EXPECT_EQ(bad, "\"a\xEF\xBF\xBD\"");

    std::string obj;
    ObjectWriter w(obj);
    // An empty optional is written as `null` and an empty list as `[]`; neither field is left out.
    w.open()
        .field("a", std::optional<std::string>{})
        .field("b", std::vector<std::string>{})
        .field("c", std::uint32_t{4294967295u})
        .field("d", true)
        .close();
    EXPECT_EQ(obj, R"({"a":null,"b":[],"c":4294967295,"d":true})");
}

TEST(JsonWrite, CoreAssembledJsonIsCompactAndSorted) {
    // `zeta` is set first but comes out last, because nlohmann::json sorts its keys. The bad byte
    // is replaced here too, where the library's own dump() would throw by default.
    nlohmann::json j;
    j["zeta"] = 1;
    j["alpha"] = {{"b", nullptr}, {"a", "x\xFF"}};
    EXPECT_EQ(dump_compact(j), "{\"alpha\":{\"a\":\"x\xEF\xBF\xBD\",\"b\":null},\"zeta\":1}");
}

}  // namespace
}  // namespace halvrin::json
