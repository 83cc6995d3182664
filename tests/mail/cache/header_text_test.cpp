// The quick reader of stored header texts against the general JSON reader:
// whatever it accepts it reads to the same header, and it declines (rather
// than misreads) anything the writer would not have written.
#include "mail/cache/header_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvrin::mail::cache {
namespace {

// Three extremes: a header with only its uid set, one with every field filled, and one whose
// subject is all control characters. In the full header, size 0 and the empty in_reply_to must
// stay distinct from null.
std::vector<MessageHeader> samples() {
    MessageHeader plain;
    plain.uid = 1;
    MessageHeader full;
    full.uid = 4294967295u;
    full.subject = "Re: \"Zahlen\" \\ Q1 \xE2\x80\x93 f\xC3\xBCr alle \xF0\x9F\x93\x88";
    full.from = "Anna <anna@example.org>";
    full.date = "2026-03-01T10:00:00+01:00";
    full.seen = full.flagged = full.has_attachments = full.answered = full.forwarded = full.draft = true;
    full.size = 0;
    full.message_id = "<a@b>";
    full.in_reply_to = "";
    full.references = {"<x@y>", "<z@w>"};
    full.to = {"t@example.org"};
    full.cc = {"", "c@example.org", "d@example.org"};
    full.keywords = {"$Label1", "Wichtig"};
    // The zero byte is added as a char because inside the literal it would end the string early.
    // The control characters have to be escaped in JSON, while \x7F is the first one above that
    // range.
    full.snippet = std::string("tab\there, line\nbreak, cr\r, bell\x07, nul") + '\0' + " end\x1F/\x7F";
    MessageHeader controls = plain;
    controls.subject = "\b\f\x01\x10\x1E";
    controls.size = 4096;
    return {plain, full, controls};
}

std::string text_of(const MessageHeader& h) {
    std::string out;
    serialize_message_header(h, out);
    return out;
}

TEST(CompactHeader, ReadsWhatTheWriterWroteAsTheGeneralReaderDoes) {
    for (const auto& h : samples()) {
        const auto text = text_of(h);
        auto quick = read_compact_header(text);
        ASSERT_TRUE(quick) << text;
        EXPECT_TRUE(is_compact_header(text)) << text;
        EXPECT_EQ(*quick, h) << text;
        // Comparing with the general reader as well as with the original header shows that both
        // readers agree, not just that the quick one can undo the writer.
        EXPECT_EQ(*quick, *message_header_from_text(text)) << text;
    }
}

TEST(CompactHeader, DeclinesOtherLayoutsTheGeneralReaderTakes) {
    const std::string base = text_of(samples()[0]);
    // Each text departs from the written layout in one way: outer whitespace, member order, a
    // foreign escape, or members missing at the end.
    const std::string texts[] = {
        " " + base,
        base + "\n",
        "{\"subject\":\"\"," + base.substr(1),  // a member before uid
        R"({"uid":1,"subject":"a\/b","from":"","date":null,"seen":false,"flagged":false,"has_attachments":false,)"
        R"("size":null,"message_id":null,"in_reply_to":null,"references":[],"to":[],"cc":[],"answered":false,)"
        R"("forwarded":false,"draft":false,"keywords":[],"snippet":null})",  // an escape the writer never uses
        R"({"uid":1,"subject":"\u00e9","from":"","date":null,"seen":false,"flagged":false,"has_attachments":false,)"
        R"("size":null,"message_id":null,"in_reply_to":null,"references":[],"to":[],"cc":[],"answered":false,)"
        R"("forwarded":false,"draft":false,"keywords":[],"snippet":null})",
        R"({"uid":1,"subject":"","from":"","date":null,"seen":false,"flagged":false,"has_attachments":false,"size":null})",
    };
    for (const auto& t : texts) {
        EXPECT_FALSE(read_compact_header(t)) << t;
        EXPECT_FALSE(is_compact_header(t)) << t;
    }
    EXPECT_EQ(message_header_from_text(texts[3])->subject, "a/b");
    EXPECT_EQ(message_header_from_text(texts[4])->subject, "\xC3\xA9");
    EXPECT_TRUE(message_header_from_text(texts[5]));
}

// Every single-byte change of a stored text: the quick reader either
// declines or agrees with the general reader, never reads something else.
TEST(CompactHeader, NoChangedByteIsMisread) {
    // Chosen to hit what a reader depends on: digits, quotes, separators and closing brackets,
    // letters that form escapes, a raw control character, and bytes that are not valid UTF-8 on
    // their own.
    const char replacements[] = {'0', '9', '"', '\\', ',', ':', ']', '}', 'n', 'u', ' ', '\x01', '\x80', '\xFF'};
    for (const auto& h : samples()) {
        const auto text = text_of(h);
        for (std::size_t i = 0; i < text.size(); ++i) {
            for (char r : replacements) {
                std::string changed = text;
                changed[i] = r;
                auto quick = read_compact_header(changed);
                // The checker and the reader must give the same verdict on damaged texts too,
                // since one can stand in for the other only if they never differ.
                ASSERT_EQ(is_compact_header(changed), quick.has_value()) << changed;
                // A changed byte may still leave a valid text: uid 1 turned into 9 is read as 9 by
                // both. In the full header, turning the leading 4 of the uid into 9 exceeds 32
                // bits and must be declined.
                if (quick) {
                    auto general = message_header_from_text(changed);
                    ASSERT_TRUE(general) << changed;
                    ASSERT_EQ(*quick, *general) << changed;
                }
            }
            // Takes the first i bytes, from the empty text up to one byte short of the end, so no
            // cut-off text is accepted.
            EXPECT_FALSE(read_compact_header(text.substr(0, i))) << "cut at " << i;
            EXPECT_FALSE(is_compact_header(text.substr(0, i))) << "cut at " << i;
        }
    }
}

TEST(CompactHeader, NumbersOutsideTheWritersForm) {
    // Completes the record in the written layout, so the uid in front of it is the only possible
    // reason to decline.
    const std::string tail =
        ",\"subject\":\"\",\"from\":\"\",\"date\":null,\"seen\":false,\"flagged\":false,\"has_attachments\":false,"
        "\"size\":null,\"message_id\":null,\"in_reply_to\":null,\"references\":[],\"to\":[],\"cc\":[],"
        "\"answered\":false,\"forwarded\":false,\"draft\":false,\"keywords\":[],\"snippet\":null}";
    // The two large numbers guard against wrapping: in 32 bits 4294967296 would become 0 and
    // 99999999999 would become 1215752191, both of which look like ordinary uids. The others are a
    // leading zero, a sign, a fraction, an exponent and no digits at all.
    for (const char* uid : {"4294967296", "01", "-1", "1.0", "1e2", "", "99999999999"}) {
        EXPECT_FALSE(read_compact_header(std::string("{\"uid\":") + uid + tail)) << uid;
    }
    // Both ends of the 32-bit range are accepted; a lone 0 does not count as a leading zero.
    EXPECT_EQ(read_compact_header("{\"uid\":0" + tail)->uid, 0u);
    EXPECT_EQ(read_compact_header("{\"uid\":4294967295" + tail)->uid, 4294967295u);
}

}  // namespace
}  // namespace halvrin::mail::cache
