/*
 * Turns queued mail changes into JSON and back. Reading takes two stages, because the kind may
 * come after the members whose meaning it decides: the first picks out the kind and buffers the
 * rest, the second reads the buffer by the field table of that kind. A change sent by the pages
 * and the change inside a stored payload pass through the same two stages. Writing uses the same
 * kind names and keys, so both directions have to be changed together.
 */
#include "mail/outbox/op.hpp"

namespace halvrin::mail::outbox {

namespace {

using json::Cursor;
using json::Presence;
using json::read_into;
using json::RecordSpec;

// The position of a name is also the index of its type in OutboxOp and its case in read_outbox_op:
// "delete" stands at 3, DeleteOp is alternative 3, and case 3 uses kDeleteSpec. Reordering one of
// the three without the others would read or write a change under the wrong kind.
constexpr std::string_view kKinds[] = {"flags", "move", "copy", "delete", "send"};
constexpr auto R = Presence::required;
constexpr auto D = Presence::defaulted;

Result<std::vector<std::uint32_t>> read_uids(Cursor& c) { return json::read_list(c, json::read_u32); }
Result<std::optional<ReplyRef>> read_optional_reply_ref(Cursor& c) { return json::read_optional(c, read_reply_ref); }

// Each list names its keys in the same order as the field table of its spec below, because the
// lookup hands back a bare position. Add or move a key in both places.
constexpr std::string_view kFlagsKeys[] = {"folder", "uids", "flags", "add"};
// Serves both move and copy, whose members have the same names; a key that just one of them needs
// calls for a separate list.
constexpr std::string_view kMoveKeys[] = {"src", "dst", "uids"};
constexpr std::string_view kDeleteKeys[] = {"folder", "uids", "permanent"};
constexpr std::string_view kSendKeys[] = {"message", "replyToRef", "draftUid", "draftFolder", "skipSent"};
constexpr std::string_view kQueuedKeys[] = {"op", "uidvalidity"};

const RecordSpec<FlagsOp, 4> kFlagsSpec{"variant OutboxOp::Flags",
                                        [](std::string_view k) { return json::key_index(kFlagsKeys, k); },
                                        {{
                                            {"folder", R, read_into<&FlagsOp::folder, json::read_string>},
                                            {"uids", R, read_into<&FlagsOp::uids, read_uids>},
                                            {"flags", R, read_into<&FlagsOp::flags, json::read_string_list>},
                                            {"add", R, read_into<&FlagsOp::add, json::read_bool>},
                                        }}};
const RecordSpec<MoveOp, 3> kMoveSpec{"variant OutboxOp::Move",
                                      [](std::string_view k) { return json::key_index(kMoveKeys, k); },
                                      {{
                                          {"src", R, read_into<&MoveOp::src, json::read_string>},
                                          {"dst", R, read_into<&MoveOp::dst, json::read_string>},
                                          {"uids", R, read_into<&MoveOp::uids, read_uids>},
                                      }}};
const RecordSpec<CopyOp, 3> kCopySpec{"variant OutboxOp::Copy",
                                      [](std::string_view k) { return json::key_index(kMoveKeys, k); },
                                      {{
                                          {"src", R, read_into<&CopyOp::src, json::read_string>},
                                          {"dst", R, read_into<&CopyOp::dst, json::read_string>},
                                          {"uids", R, read_into<&CopyOp::uids, read_uids>},
                                      }}};
// A delete may leave out "permanent", and the field then keeps the false that DeleteOp starts
// with; the folder and the UIDs are required.
const RecordSpec<DeleteOp, 3> kDeleteSpec{"variant OutboxOp::Delete",
                                          [](std::string_view k) { return json::key_index(kDeleteKeys, k); },
                                          {{
                                              {"folder", R, read_into<&DeleteOp::folder, json::read_string>},
                                              {"uids", R, read_into<&DeleteOp::uids, read_uids>},
                                              {"permanent", D, read_into<&DeleteOp::permanent, json::read_bool>},
                                          }}};
// Just the message is required. The optional members start out empty and skip_sent starts out
// false, so a send holding nothing but a message is complete.
const RecordSpec<SendOp, 5> kSendSpec{
    "variant OutboxOp::Send",
    [](std::string_view k) { return json::key_index(kSendKeys, k); },
    {{
        {"message", R, read_into<&SendOp::message, read_outgoing_message>},
        {"replyToRef", D, read_into<&SendOp::reply_to_ref, read_optional_reply_ref>},
        {"draftUid", D, read_into<&SendOp::draft_uid, json::read_optional_u32>},
        {"draftFolder", D, read_into<&SendOp::draft_folder, json::read_optional_string>},
        {"skipSent", D, read_into<&SendOp::skip_sent, json::read_bool>},
    }}};

// Stage 2: reads the buffered members as the kind the tag chose, using up the buffer. The spec
// fixes T, and T picks the alternative of OutboxOp, so MoveOp and CopyOp stay apart although their
// fields are identical.
template <class T, std::size_t N>
Result<OutboxOp> read_variant(json::Value content, const RecordSpec<T, N>& spec) {
    auto c = json::content_cursor(std::move(content));
    auto v = json::read_record(c, spec);
    if (!v) return fail(std::move(v).error());
    return OutboxOp(std::move(*v));
}

// The tag at the cursor: a JSON string naming one of the five kinds.
Result<std::size_t> read_tag(Cursor& c) {
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    // Tested on the peeked kind, before the value is read, so that a number or an object here is
    // reported as a wrong variant identifier and not as a bad string.
    if (*k != json::Kind::string) return fail(json::unexpected(c, *k, "variant identifier"));
    auto name = json::read_string(c);
    if (!name) return fail(std::move(name).error());
    const auto i = json::key_index(kKinds, *name);
    // An unknown name gives an index past the end of the list, so this test has to come before the
    // index is used.
    if (i >= std::size(kKinds)) {
        return fail(json::unknown_variant(*name, std::vector<std::string_view>(std::begin(kKinds), std::end(kKinds))));
    }
    return i;
}

// Stage 1: the tag, with every other member (object) or element (array)
// kept as buffered content in its order.
Result<std::pair<std::size_t, json::Value>> read_tag_and_rest(Cursor& c) {
    // Both forms give the same tag: {"src":"A","kind":"move","dst":"B","uids":[7]} yields 1 with
    // an object of src, dst and uids, and ["move","A","B",[7]] yields 1 with the array
    // ["A","B",[7]]. In an object the kind may stand anywhere; in an array it has to be the first
    // element.
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == json::Kind::object) {
        if (auto st = c.enter_object(); !st) return fail(std::move(st).error());
        // Optional because 0 is a real tag ("flags") and could not stand for "not seen yet".
        std::optional<std::size_t> tag;
        std::vector<json::Member> rest;
        std::string key;
        for (;;) {
            auto more = c.next_key(key);
            if (!more) return fail(std::move(more).error());
            if (!*more) break;
            if (key == "kind") {
                // A second "kind" is refused before its value is looked at. Other repeated keys
                // are kept in `rest` and left to the record reader of stage 2.
                if (tag) return fail(json::duplicate_field("kind"));
                auto t = read_tag(c);
                if (!t) return fail(std::move(t).error());
                tag = *t;
                continue;
            }
            // The kind may still be ahead, so the type of this member is not known yet and its
            // value is kept as it came.
            auto v = c.take_content();
            if (!v) return fail(std::move(v).error());
            rest.push_back({key, std::move(*v)});
        }
        // Known only once the object has ended, so a malformed member is reported ahead of a
        // missing kind.
        if (!tag) return fail(json::missing_field("kind"));
        return std::pair{*tag, json::Value::object(std::move(rest))};
    }
    if (*k == json::Kind::array) {
        if (auto st = c.enter_array(); !st) return fail(std::move(st).error());
        auto first = c.next_element();
        if (!first) return fail(std::move(first).error());
        // An empty array has no place for the tag and gets the same error as an object without
        // "kind".
        if (!*first) return fail(json::missing_field("kind"));
        auto tag = read_tag(c);
        if (!tag) return fail(std::move(tag).error());
        std::vector<json::Value> rest;
        for (;;) {
            auto more = c.next_element();
            if (!more) return fail(std::move(more).error());
            if (!*more) break;
            auto v = c.take_content();
            if (!v) return fail(std::move(v).error());
            rest.push_back(std::move(*v));
        }
        if (auto st = c.leave_array(); !st) return fail(std::move(st).error());
        return std::pair{*tag, json::Value::array(std::move(rest))};
    }
    return fail(json::unexpected(c, *k, "internally tagged enum OutboxOp"));
}

// The nested change is read by read_outbox_op, so a stored payload follows the same rules as a
// change from the pages. The UIDVALIDITY may be absent, which leaves it empty.
const RecordSpec<QueuedOp, 2> kQueuedSpec{"QueuedOp",
                                          [](std::string_view k) { return json::key_index(kQueuedKeys, k); },
                                          {{
                                              {"op", R, read_into<&QueuedOp::op, read_outbox_op>},
                                              {"uidvalidity", D, read_into<&QueuedOp::uidvalidity, json::read_optional_u32>},
                                          }}};

}  // namespace

// Works only while kKinds keeps the order of the variant. The view points at a string literal and
// stays valid after `op` is gone.
std::string_view outbox_op_kind(const OutboxOp& op) { return kKinds[op.index()]; }

std::optional<std::string> outbox_op_folder(const OutboxOp& op) {
    // A type added to OutboxOp without a line here would compile and fall through to "no folder",
    // as a send does.
    if (auto* f = std::get_if<FlagsOp>(&op)) return f->folder;
    if (auto* m = std::get_if<MoveOp>(&op)) return m->src;
    if (auto* c = std::get_if<CopyOp>(&op)) return c->src;
    if (auto* d = std::get_if<DeleteOp>(&op)) return d->folder;
    return std::nullopt;
}

std::uint32_t outbox_op_affected(const OutboxOp& op) {
    return std::visit(
        [](const auto& v) -> std::uint32_t {
            // Chosen by whether the type has a `uids` member, not by its name: UIDs {4, 4, 9}
            // count as 3, an empty list as 0, and a send, which has none, as 1.
            if constexpr (requires { v.uids; }) {
                return static_cast<std::uint32_t>(v.uids.size());
            } else {
                return 1;
            }
        },
        op);
}

Result<OutboxOp> read_outbox_op(Cursor& c) {
    auto tagged = read_tag_and_rest(c);
    if (!tagged) return fail(std::move(tagged).error());
    auto& [tag, rest] = *tagged;
    switch (tag) {
        case 0: return read_variant(std::move(rest), kFlagsSpec);
        case 1: return read_variant(std::move(rest), kMoveSpec);
        case 2: return read_variant(std::move(rest), kCopySpec);
        case 3: return read_variant(std::move(rest), kDeleteSpec);
        // Stands for tag 4, since read_tag lets through 0 to 4 only. A sixth kind needs its own
        // case, or it would be read as a send.
        default: return read_variant(std::move(rest), kSendSpec);
    }
}

Result<QueuedOp> read_queued_op(Cursor& c) { return json::read_record(c, kQueuedSpec); }

Result<OutboxOp> deserialize_outbox_op_arg(const nlohmann::json& j) { return json::read_ipc(j, read_outbox_op); }

Result<QueuedOp> deserialize_queued_op(std::string_view text) { return json::read_whole_text(text, read_queued_op); }

void serialize_outbox_op(const OutboxOp& op, std::string& out) {
    // A MoveOp from A to B with UID 7 becomes {"kind":"move","src":"A","dst":"B","uids":[7]}. The
    // keys have to stay those of the specs above, which read the stored text back.
    json::ObjectWriter o(out);
    o.open().field("kind", std::string(outbox_op_kind(op)));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The last branch takes whatever is left, today SendOp; a new type without the members
            // of a send fails to compile here.
            if constexpr (std::is_same_v<T, FlagsOp>) {
                o.field("folder", v.folder).field("uids", v.uids).field("flags", v.flags).field("add", v.add);
            } else if constexpr (std::is_same_v<T, MoveOp> || std::is_same_v<T, CopyOp>) {
                o.field("src", v.src).field("dst", v.dst).field("uids", v.uids);
            } else if constexpr (std::is_same_v<T, DeleteOp>) {
                o.field("folder", v.folder).field("uids", v.uids).field("permanent", v.permanent);
            } else {
                o.field("message", v.message)
                    .field("replyToRef", v.reply_to_ref)
                    .field("draftUid", v.draft_uid)
                    .field("draftFolder", v.draft_folder)
                    .field("skipSent", v.skip_sent);
            }
        },
        op);
    o.close();
}

void serialize_queued_op(const QueuedOp& q, std::string& out) {
    json::ObjectWriter o(out);
    o.open();
    // key() writes the member name and hands back the output string, so the change is appended in
    // place as a nested object with its own writer.
    serialize_outbox_op(q.op, o.key("op"));
    o.field("uidvalidity", q.uidvalidity).close();
}

}  // namespace halvrin::mail::outbox
