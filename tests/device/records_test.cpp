/*
 * Pins the exact output and error wording of the device record helpers: the certificate record
 * writer, the JSON text parsers and the optional string lookup. Parser cases feed in text and
 * compare either the dumped value or the message, so a reworded error fails here even when the
 * parse result is unchanged. The tests share no state.
 */
#include "device/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::device {
namespace {

TEST(DeviceRecords, DeviceCertRecordIsCompactWithSortedKeys) {
    // Unset members are written as null rather than left out, so both records here carry the same
    // five keys.
    EXPECT_EQ(write_device_cert_record({}),
              R"({"ca_chain_pem":null,"certificate_pem":null,"headscale_preauth_key":null,)"
              R"("headscale_server_url":null,"private_key_pem":""})");
    EXPECT_EQ(write_device_cert_record({"A", "B\n", "k\"", "https://hs", "P"}),
              R"({"ca_chain_pem":"A","certificate_pem":"B\n","headscale_preauth_key":"k\"",)"
              R"("headscale_server_url":"https://hs","private_key_pem":"P"})");
}

TEST(DeviceRecords, JsonTextFromOutside) {
    auto ok = parse_ordered_json_text(R"({"z":1,"a":{"b":[true]}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->dump(), R"({"z":1,"a":{"b":[true]}})");  // the sender's order

    auto empty = parse_json_text("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "EOF while parsing a value at line 1 column 0");

    // Deep nesting is refused before any tree is built.
    auto deep = parse_json_text(std::string(200000, '['));
    ASSERT_FALSE(deep);
    // rfind with start position 0 can match only at the front, which makes this a prefix test.
    EXPECT_EQ(deep.error().rfind("recursion limit exceeded", 0), 0u) << deep.error();

    EXPECT_FALSE(parse_json_text("{} {}"));
    EXPECT_FALSE(parse_json_text("\"\xff\""));
    // A broken record never shows its contents in the error.
    auto cut = parse_json_text(R"({"headscale_preauth_key":"tskey-secret)");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().find("tskey"), std::string::npos) << cut.error();
    auto bad_escape = parse_json_text(R"({"private_key_pem":"MIG\q"})");
    ASSERT_FALSE(bad_escape);
    EXPECT_EQ(bad_escape.error().find("MIG"), std::string::npos) << bad_escape.error();
    // Integers stay integers, reals reals; a repeated key keeps the last value.
    auto kinds = parse_ordered_json_text(R"({"a":1,"b":-2,"c":1.0,"a":3})");
    ASSERT_TRUE(kinds);
    // The repeated key keeps its first place: a goes from 1 to 3 but still stands before b.
    EXPECT_EQ(kinds->dump(), R"({"a":3,"b":-2,"c":1.0})");
    EXPECT_TRUE((*kinds)["a"].is_number_unsigned());
    EXPECT_TRUE((*kinds)["c"].is_number_float());
}

TEST(DeviceRecords, StringMember) {
    auto j = nlohmann::json::parse(R"({"s":"x","n":1,"z":null})");
    EXPECT_EQ(string_member(j, "s"), "x");
    EXPECT_FALSE(string_member(j, "n"));
    EXPECT_FALSE(string_member(j, "z"));
    EXPECT_FALSE(string_member(j, "missing"));
    // An array holding the text s has no member s, so the lookup yields nothing.
    EXPECT_FALSE(string_member(nlohmann::json::array({"s"}), "s"));
}

}  // namespace
}  // namespace halvrin::device
