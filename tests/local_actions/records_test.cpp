// The argument records: the strict reading rules (unknown, repeated and
// missing keys, the array form, types) and the outcome's written form.
#include "local_actions/records.hpp"

#include <gtest/gtest.h>

namespace halvrin::local_actions {
namespace {

// T is deduced from the reader's result type. The readers also have a form that takes a
// json::Cursor, and the parameter type written here picks the one for parsed values. The result is
// folded into "ok" or the error text.
template <class T>
std::string ipc(Result<T> (*read)(const nlohmann::json&), std::string_view text) {
    // nlohmann's parse throws on malformed text, so the cases must be valid JSON and fail only on
    // the reader's own rules.
    auto r = read(nlohmann::json::parse(text));
    return r ? std::string("ok") : r.error();
}

// An explicit null and a missing lang mean the same, no language. The other fields are required.
TEST(LocalActionsRecords, ObjectForm) {
    auto open = read_open_url_args(nlohmann::json::parse(R"({"request_id":"a1","lang":null,"url":"https://x"})"));
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->request_id, "a1");
    EXPECT_FALSE(open->lang.has_value());
    EXPECT_EQ(open->url, "https://x");

    auto save = read_save_text_file_args(nlohmann::json::parse(
        R"({"request_id":"r","lang":"en","file_name":"n","format":"md","content":"# x"})"));
    ASSERT_TRUE(save) << save.error();
    EXPECT_EQ(save->lang, std::optional<std::string>("en"));
    EXPECT_EQ(save->content, "# x");

    // lang may be left out.
    EXPECT_EQ(ipc(read_open_file_args, R"({"request_id":"r"})"), "ok");
    EXPECT_EQ(ipc(read_reveal_download_args, R"({"request_id":"r","file_name":"a.pdf"})"), "ok");
}

// The messages are compared word for word, since a caller may get to see them as they are.
TEST(LocalActionsRecords, Refusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The array form fails in two ways with different texts: ["r"] is too short and names the two
    // elements expected, while three elements are too many. An unknown key such as path is an
    // error and is not skipped, so extra input cannot go unnoticed.
    const Case open_file[] = {
        {R"({"request_id":"r","path":"/etc/passwd"})", "unknown field `path`, expected `request_id` or `lang`"},
        {R"({"lang":"de"})", "missing field `request_id`"},
        {R"({"request_id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"request_id":"r","lang":true})", "invalid type: boolean `true`, expected a string"},
        {R"(["r"])", "invalid length 1, expected struct OpenFileArgs with 2 elements"},
        {R"(["r",null,"x"])", "invalid length 3, expected fewer elements in array"},
        {R"("r")", "invalid type: string \"r\", expected struct OpenFileArgs"},
        {R"(null)", "invalid type: null, expected struct OpenFileArgs"},
    };
    for (const auto& c : open_file) EXPECT_EQ(ipc(read_open_file_args, c.text), c.error) << c.text;

    // With two known fields the message joins them by "or", as above; with three it lists them
    // after "one of".
    EXPECT_EQ(ipc(read_open_url_args, R"({"request_id":"r","url":"https://x","extra":1})"),
              "unknown field `extra`, expected one of `request_id`, `lang`, `url`");
    EXPECT_EQ(ipc(read_open_url_args, R"(["r",null])"), "invalid length 2, expected struct OpenUrlArgs with 3 elements");
    EXPECT_EQ(ipc(read_save_text_file_args, R"({"request_id":"r","file_name":"n","format":"md"})"),
              "missing field `content`");
    EXPECT_EQ(ipc(read_reveal_download_args, R"({"request_id":"r","file_name":["a"]})"),
              "invalid type: sequence, expected a string");
}

// Positions stand for names: request_id, lang, file_name, format, content. Reordering the fields
// of a record would therefore change what an array means.
TEST(LocalActionsRecords, ArrayFormInFieldOrder) {
    auto save = read_save_text_file_args(nlohmann::json::parse(R"(["r",null,"n.txt","txt","body"])"));
    ASSERT_TRUE(save) << save.error();
    EXPECT_EQ(save->file_name, "n.txt");
    EXPECT_EQ(save->format, "txt");
    EXPECT_EQ(save->content, "body");
    // lang is optional but its place must be there in the array form.
    EXPECT_EQ(ipc(read_reveal_download_args, R"(["r","a.pdf"])"),
              "invalid length 2, expected struct RevealDownloadArgs with 3 elements");
}

TEST(LocalActionsRecords, RepeatedKeyInText) {
    // The IPC value cannot hold a repeated key; the text form can.
    auto r = json::read_whole_text(R"({"request_id":"a","request_id":"b"})",
                                   [](json::Cursor& c) { return read_open_file_args(c); });
    // The error is raised on the repeated key itself, before its value is read. Column 30 is the
    // closing quote of the second key: 18 characters up to the comma, then 12 for the quoted name.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "duplicate field `request_id` at line 1 column 30");
}

// The key order is fixed, and a missing detail is written as null and not left out, so a reader
// finds the same four keys in each outcome.
TEST(LocalActionsRecords, OutcomeForms) {
    LocalActionOutcome o{"a1", "local_open_url", OutcomeStatus::approved, std::string("dorv.example.org")};
    EXPECT_EQ(serialize_outcome(o),
              R"({"request_id":"a1","tool":"local_open_url","status":"approved","detail":"dorv.example.org"})");
    LocalActionOutcome d{"a1", "local_save_file", OutcomeStatus::denied, std::nullopt};
    EXPECT_EQ(serialize_outcome(d), R"({"request_id":"a1","tool":"local_save_file","status":"denied","detail":null})");
    EXPECT_EQ(status_text(OutcomeStatus::failed), "failed");
}

}  // namespace
}  // namespace halvrin::local_actions
