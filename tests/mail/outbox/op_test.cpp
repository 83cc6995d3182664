/*
 * Pins the JSON form of queued operations, both as they are read and as they are written. The same
 * operation arrives in two ways: as text stored in the queue, wrapped in a QueuedOp with its
 * uidvalidity, and as an already parsed JSON value from an IPC call. A table runs each input
 * through both and compares the exact error texts, which differ only where parsing has already
 * folded repeated keys. Further tests cover the written form, round trips and very deep nesting.
 */
#include "mail/outbox/op.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvrin::mail::outbox {
namespace {

// The error without the position that a read of stored text adds.
template <class T>
std::string bare(const Result<T>& r) {
    // If the text has no position, find gives npos and substr keeps the whole error, so the same
    // helper serves IPC results.
    if (r) return "ok";
    return r.error().substr(0, r.error().find(" at line "));
}

// An op read as stored text (inside a QueuedOp) and as the IPC argument.
Result<OutboxOp> from_text(const std::string& op) {
    // The op is pasted in as it stands, so repeated keys and odd shapes reach the reader
    // unchanged.
    auto q = deserialize_queued_op(R"({"op":)" + op + "}");
    if (!q) return fail(q.error());
    return q->op;
}
// The parse step builds a JSON object first, which keeps one value per key. Repeated keys are
// therefore gone before the reader sees them.
Result<OutboxOp> from_ipc(const std::string& op) { return deserialize_outbox_op_arg(nlohmann::json::parse(op)); }

std::string written(const OutboxOp& op) {
    std::string out;
    serialize_outbox_op(op, out);
    return out;
}

const std::string kMessage = R"({"to":["b@example.org"],"subject":"Hi"})";

TEST(OutboxOpReader, CasesInBothForms) {
    // An operation may also be an array with the kind first and the fields in declaration order.
    // Lengths in the errors leave out the kind: "flags" with three more elements is "invalid
    // length 3". Fields with a default may be missing at the end, so "delete" reads without
    // permanent. An empty array has no kind, and that is the error it gives.
    struct Case {
        std::string op;
        // When several fields are missing, the first in declaration order is named: a move with
        // only src lacks dst and uids, and the error says dst. Null is accepted for optional
        // fields such as draftUid, but not for skipSent, which may be left out yet must be a
        // boolean when present.
        std::string text;  // error read from stored text, "ok" when it reads
        // The two columns part on repeated keys. With kind given as flags and then move, the text
        // reader stops at the second kind, while the IPC value holds just move and goes on to miss
        // src.
        std::string ipc;   // the same from the IPC argument
    } cases[] = {
        {R"({"folder":"INBOX","uids":[1],"flags":["\\Seen"],"add":true,"kind":"flags"})", "ok", "ok"},
        {R"({"kind":"delete","folder":"Trash","uids":[5]})", "ok", "ok"},
        {R"({"kind":"send","message":)" + kMessage + "}", "ok", "ok"},
        {R"({"kind":"send","message":)" + kMessage + R"(,"replyToRef":null,"draftUid":null})", "ok", "ok"},
        {R"({"kind":"send","message":)" + kMessage + R"(,"skipSent":null})", "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean"},
        {R"({"kind":"move","src":"A","uids":[1]})", "missing field `dst`", "missing field `dst`"},
        {R"({"kind":"move","src":"A"})", "missing field `dst`", "missing field `dst`"},
        {R"({"kind":"copy","src":"A","src":"B","dst":"C","uids":[1]})", "duplicate field `src`", "ok"},
        {R"({"kind":"flags","kind":"move"})", "duplicate field `kind`", "missing field `src`"},
        {R"({"kind":"archive"})", "unknown variant `archive`, expected one of `flags`, `move`, `copy`, `delete`, `send`",
         "unknown variant `archive`, expected one of `flags`, `move`, `copy`, `delete`, `send`"},
        {R"({"kind":"Flags"})", "unknown variant `Flags`, expected one of `flags`, `move`, `copy`, `delete`, `send`",
         "unknown variant `Flags`, expected one of `flags`, `move`, `copy`, `delete`, `send`"},
        {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier",
         "invalid type: integer `7`, expected variant identifier"},
        {R"({"kind":"flags","folder":"INBOX","uids":[-1],"flags":[],"add":true})",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"flags","folder":"I","uids":[4294967295],"flags":[],"add":true})", "ok", "ok"},
        {R"({"kind":"flags","folder":"I","uids":[4294967296],"flags":[],"add":true})",
         "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"flags","folder":"I","uids":[1.5],"flags":[],"add":true})",
         "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected u32"},
        {R"({"kind":"delete","folder":"X","uids":[],"note":{"a":1}})", "ok", "ok"},
        {R"({"folder":"X"})", "missing field `kind`", "missing field `kind`"},
        {R"([])", "missing field `kind`", "missing field `kind`"},
        {R"(["flags","INBOX",[1],["\\Seen"]])", "invalid length 3, expected struct variant OutboxOp::Flags with 4 elements",
         "invalid length 3, expected struct variant OutboxOp::Flags with 4 elements"},
        {R"(["move","A","B",[1],true])", "invalid length 4, expected 3 elements in sequence",
         "invalid length 4, expected 3 elements in sequence"},
        {R"(["delete","INBOX",[3]])", "ok", "ok"},
        {R"(["send",)" + kMessage + "]", "ok", "ok"},
        {R"("flags")", "invalid type: string \"flags\", expected internally tagged enum OutboxOp",
         "invalid type: string \"flags\", expected internally tagged enum OutboxOp"},
        {R"({"kind":"move","src":1,"dst":"B","uids":[]})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string"},
        {R"({"kind":"move","src":"A","dst":"B","uids":{}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {R"({"kind":"send","message":{"subject":"x"}})", "missing field `to`", "missing field `to`"},
    };
    // Uids are unsigned 32-bit numbers: 4294967295 is the largest that reads, and one more is
    // refused instead of wrapping to 0.
    for (const auto& c : cases) {
        EXPECT_EQ(bare(from_text(c.op)), c.text) << "text: " << c.op;
        EXPECT_EQ(bare(from_ipc(c.op)), c.ipc) << "ipc: " << c.op;
    }
}

TEST(OutboxOpReader, StoredTextErrorsCarryTheirPosition) {
    auto r = deserialize_queued_op(R"({"op":{"kind":"archive"}})");
    ASSERT_FALSE(r);
    // The position exists only for text. It is checked apart from the table, since bare() cuts it
    // off there.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
}

TEST(OutboxOpReader, ReadsWhatItWasGivenWrittenBackInDeclarationOrder) {
    // The kind may come last in the input, as here, and is still written first.
    EXPECT_EQ(written(*from_ipc(R"({"folder":"INBOX","uids":[12,13],"flags":["\\Seen"],"add":true,"kind":"flags"})")),
              R"({"kind":"flags","folder":"INBOX","uids":[12,13],"flags":["\\Seen"],"add":true})");
    // A default that was left out is written explicitly, so permanent comes back as false.
    EXPECT_EQ(written(*from_text(R"({"kind":"delete","folder":"Trash","uids":[5]})")),
              R"({"kind":"delete","folder":"Trash","uids":[5],"permanent":false})");
    EXPECT_TRUE(written(*from_ipc(R"({"kind":"send","message":)" + kMessage + "}"))
                    .ends_with(R"(,"replyToRef":null,"draftUid":null,"draftFolder":null,"skipSent":false})"));
    auto copy = *from_ipc(R"({"kind":"copy","src":"A","src":"B","dst":"C","uids":[1]})");
    EXPECT_EQ(std::get<CopyOp>(copy).src, "B") << "the IPC value keeps the last of a repeated key";
}

TEST(QueuedOpReader, FormsAndRoundTrip) {
    auto q = deserialize_queued_op(R"({"op":{"kind":"delete","folder":"X","uids":[2]}})");
    ASSERT_TRUE(q);
    // A missing uidvalidity reads as none and is written as null, so both forms have to stay
    // readable.
    EXPECT_FALSE(q->uidvalidity);
    std::string out;
    serialize_queued_op(*q, out);
    EXPECT_EQ(out, R"({"op":{"kind":"delete","folder":"X","uids":[2],"permanent":false},"uidvalidity":null})");

    // The wrapper follows the same rules as the operation inside it: members in any order, unknown
    // ones ignored, repeated ones refused. As an array it may end after the op, since uidvalidity
    // is optional, but it can't be empty. Text after the closing brace is an error, so a stored
    // row holds exactly one value.
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"uidvalidity":7,"op":{"kind":"delete","folder":"X","uids":[]},"extra":1})", "ok"},
        {R"([{"kind":"delete","folder":"X","uids":[]},9])", "ok"},
        {R"([{"kind":"delete","folder":"X","uids":[]}])", "ok"},
        {R"([])", "invalid length 0, expected struct QueuedOp with 2 elements"},
        {R"({"uidvalidity":1})", "missing field `op`"},
        {R"({"op":{"kind":"delete","folder":"X","uids":[]},"uidvalidity":1,"uidvalidity":2})",
         "duplicate field `uidvalidity`"},
        {R"(5)", "invalid type: integer `5`, expected struct QueuedOp"},
        {R"({"op":{"kind":"delete","folder":"X","uids":[]}} x)", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(bare(deserialize_queued_op(c.text)), c.error) << c.text;

    // Every kind, fully populated, reads back equal.
    SendOp send;
    send.message.to = {"a@x", "b@x"};
    send.message.subject = "S";
    send.message.message_id = "<id@x>";
    send.reply_to_ref = ReplyRef{"INBOX", 3, "forward"};
    send.draft_uid = 9;
    // A folder name outside ASCII, here with the UTF-8 bytes C3 BC, has to come back byte for
    // byte.
    send.draft_folder = "Entw\xC3\xBC" "rfe";
    send.skip_sent = true;
    // A new kind of operation belongs in this list too; the loop covers just what is named here.
    // The copy has no uids on purpose, so an empty list makes the round trip as well.
    for (const OutboxOp& op : {OutboxOp(FlagsOp{"F", {1, 2}, {"\\Seen", "$X"}, true}), OutboxOp(MoveOp{"A", "B", {3}}),
                               OutboxOp(CopyOp{"A", "B", {}}), OutboxOp(DeleteOp{"T", {4}, true}), OutboxOp(send)}) {
        // The largest 32-bit value, to show that the uidvalidity isn't narrowed or read as signed.
        QueuedOp qo{op, 4294967295u};
        std::string text;
        serialize_queued_op(qo, text);
        auto back = deserialize_queued_op(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, qo) << text;
    }
}

TEST(OutboxOpReader, DeepNestingInAnUnknownMemberIsRefusedNotRecursed) {
    // Unknown members are skipped, but skipping still has to walk through them. With 100000 open
    // brackets a reader that calls itself per level could run out of stack, so the depth limit
    // must hold for ignored values too and end in an ordinary error.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto r = deserialize_queued_op(R"({"op":{"kind":"delete","folder":"X","uids":[],"note":)" + deep + "}}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

TEST(OutboxOpFolder, FolderThatTheUidvalidityBelongsTo) {
    // A move answers with its source, because its uids are numbers in that folder and mean nothing
    // in the target.
    EXPECT_EQ(outbox_op_folder(MoveOp{"A", "B", {}}), "A");
    EXPECT_EQ(outbox_op_folder(DeleteOp{"T", {}, false}), "T");
    // A send lists no uids of its own to act on, so it has no such folder.
    EXPECT_EQ(outbox_op_folder(SendOp{}), std::nullopt);
    EXPECT_EQ(outbox_op_kind(CopyOp{}), "copy");
}

}  // namespace
}  // namespace halvrin::mail::outbox
