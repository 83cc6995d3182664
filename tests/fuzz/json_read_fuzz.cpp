// libFuzzer target over the JSON that pages send and that the core reads
// back: the strict text reader, every record reader in its three input forms
// (JSON text, the IPC value form, buffered content) with the record writers,
// and a page's call on its way through the router and the command table to
// the argument binding.
//
// The first input byte picks the area, the second the record or the command;
// the rest is the JSON text (closing brackets it lacks at its end are added).
// Besides "no crash, no sanitizer report" the target checks that a value
// read and written reads back equal, that the three forms agree whenever
// each of them reads a record, that every answer to a page is valid JSON,
// and that the offline cache's quick reader of stored headers never reads a
// text otherwise than the general reader does.

#include "fuzz_check.hpp"

#include "app/commands/commands.hpp"
#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "framework/bridge.hpp"
#include "framework/router.hpp"
#include "mail/cache/header_text.hpp"
#include "mail/model/account.hpp"
#include "mail/model/message.hpp"
#include "mail/model/outgoing.hpp"
#include "../app/shell/fake_app.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace halvrin;

namespace {

// --- values: read, write, read back ----------------------------------------------

void write_json(std::string& out, const json::Value& v) {
    using json::Kind;
    switch (v.kind) {
        case Kind::null: out += "null"; break;
        case Kind::boolean: out += v.boolean ? "true" : "false"; break;
        case Kind::uint: out += std::to_string(v.uint); break;
        case Kind::sint: out += std::to_string(v.sint); break;
        case Kind::real: out += json::format_float(v.real); break;
        case Kind::string: json::write_string(out, v.string); break;
        case Kind::array: {
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write_json(out, v.items[i]);
            }
            out += ']';
            break;
        }
        case Kind::object: {
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                json::write_string(out, v.members[i].key);
                out += ':';
                write_json(out, v.members[i].value);
            }
            out += '}';
            break;
        }
    }
}

bool same(const json::Value& a, const json::Value& b) {
    using json::Kind;
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::null: return true;
        case Kind::boolean: return a.boolean == b.boolean;
        case Kind::uint: return a.uint == b.uint;
        case Kind::sint: return a.sint == b.sint;
        case Kind::real: return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
        case Kind::string: return a.string == b.string;
        case Kind::array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!same(a.items[i], b.items[i])) return false;
            return true;
        case Kind::object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t i = 0; i < a.members.size(); ++i)
                if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) return false;
            return true;
    }
    return false;
}

void fuzz_value(std::string_view text) {
    auto v = json::parse_content(text);
    // Skipping parses as strictly as reading, without building anything.
    auto skipped = json::read_whole_text(text, [](json::Cursor& c) -> Status { return c.skip(); });
    if (!v) return;
    HALVRIN_FUZZ_CHECK(skipped.ok());
    // The strict reader accepts nothing that is not JSON.
    HALVRIN_FUZZ_CHECK(nlohmann::json::accept(text));
    std::string written;
    write_json(written, *v);
    auto back = json::parse_content(written);
    HALVRIN_FUZZ_CHECK(back.ok() && same(*v, *back));
}

// --- records in the three forms ------------------------------------------------------

// The value a page's call carries, read as the bridge reads a call's body.
std::optional<nlohmann::json> ipc_value(std::string_view text) {
    auto call = fw::read_call("fuzz", std::string(text), false, fw::Caller{});
    if (!call) return std::nullopt;
    return std::move(call->args);
}

template <class T>
using Reader = Result<T> (*)(json::Cursor&);
template <class T>
using Writer = void (*)(const T&, std::string&);

// Every form that reads the text gives the same record, and a record written
// reads back equal.
template <class T>
void check_forms(std::string_view text, Reader<T> read, Writer<T> write) {
    std::vector<T> got;
    if (auto r = json::read_whole_text(text, read)) got.push_back(std::move(*r));
    if (auto j = ipc_value(text)) {
        if (auto r = json::read_ipc(*j, read)) got.push_back(std::move(*r));
    }
    if (auto content = json::parse_content(text)) {
        if (auto r = json::read_content(std::move(*content), read)) got.push_back(std::move(*r));
    }
    for (const auto& r : got) HALVRIN_FUZZ_CHECK(r == got.front());
    if (!write || got.empty()) return;
    std::string written;
    write(got.front(), written);
    auto back = json::read_whole_text(written, read);
    HALVRIN_FUZZ_CHECK(back.ok() && *back == got.front());
}

template <class T>
void write_list(const std::vector<T>& list, std::string& out) {
    json::write_value(out, list);
}

void fuzz_record(std::string_view text, unsigned which) {
    using namespace mail;
    switch (which % 17) {
        case 0: check_forms<AccountConfig>(text, read_account_config, nullptr); break;
        case 1: check_forms<MailSecrets>(text, read_mail_secrets, nullptr); break;
        case 2: check_forms<TokenSet>(text, read_token_set, serialize_token_set); break;
        case 3: check_forms<OutgoingMessage>(text, read_outgoing_message, serialize_outgoing_message); break;
        case 4: check_forms<OutgoingAttachment>(text, read_outgoing_attachment, serialize_outgoing_attachment); break;
        case 5: check_forms<CalendarPayload>(text, read_calendar_payload, serialize_calendar_payload); break;
        case 6: check_forms<ReplyRef>(text, read_reply_ref, serialize_reply_ref); break;
        case 7: check_forms<SearchQuery>(text, read_search_query, nullptr); break;
        case 8: check_forms<Folder>(text, deserialize_folder, serialize_folder); break;
        case 9: check_forms<std::vector<Folder>>(text, deserialize_folder_list, serialize_folder_list); break;
        case 10: check_forms<MessageHeader>(text, deserialize_message_header, serialize_message_header); break;
        case 11: check_forms<MessageBody>(text, deserialize_message_body, serialize_message_body); break;
        case 12: check_forms<Attachment>(text, deserialize_attachment, serialize_attachment); break;
        case 13: check_forms<std::vector<Attachment>>(text, deserialize_attachment_list, write_list<Attachment>); break;
        case 14: check_forms<MessageFlags>(text, deserialize_message_flags, serialize_message_flags); break;
        case 15: check_forms<CalendarPart>(text, deserialize_calendar_part, serialize_calendar_part); break;
        default:
            check_forms<std::vector<CalendarPart>>(text, deserialize_calendar_part_list, write_list<CalendarPart>);
            break;
    }
    // The stored token set has its own entry point.
    if (which % 17 == 2) (void)mail::token_set_from_text(text);
    // A stored header text the quick reader of the offline cache takes
    // reads the same with the general reader.
    if (which % 17 == 10) {
        auto quick = mail::cache::read_compact_header(text);
        // The check a page's rows pass takes exactly what the reader takes.
        HALVRIN_FUZZ_CHECK(mail::cache::is_compact_header(text) == quick.has_value());
        if (quick) {
            auto general = mail::message_header_from_text(text);
            HALVRIN_FUZZ_CHECK(general.ok() && *general == *quick);
        }
    }
}

// --- a page's call ------------------------------------------------------------------------

// A managed object no command of the unregistered table looks at.
template <class T>
std::shared_ptr<T> stand_in() {
    static int token;
    return std::shared_ptr<T>(std::shared_ptr<int>(), reinterpret_cast<T*>(&token));
}

struct Pages {
    app::shell::test::FakeApp app;
    // Every command answers its table's text: the arguments are bound all
    // the same before the handler runs.
    app::commands::Commands commands;
    fw::Router router{[](std::string_view, const fw::Caller&) { return Status{}; }};
    std::vector<std::string> names;

    Pages() {
        commands.set_sources({&app, &app.store});
        app.store.manage(stand_in<mail::MailState>());
        app.store.manage(stand_in<mail::OAuthPending>());
        app.store.manage(stand_in<device::vpn::VpnManager>());
        router.set_command_handler([this](fw::InvokeRequest& request, const fw::Responder& responder) {
            return commands.invoke_handler(request, responder);
        });
        // An emission is written into the script that hands it to a page.
        router.set_emitter([](std::optional<std::string>, std::string event, fw::JsonText payload) {
            const std::uint64_t ids[] = {1};
            HALVRIN_FUZZ_CHECK(text::is_valid_utf8(fw::event_script(event, payload, ids)));
        });
        for (const auto& c : commands.table()) names.emplace_back(c.name);
        for (const char* n : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                              "plugin:event|unlisten", "plugin:store|set", "no_such_command"})
            names.emplace_back(n);
    }
};

Pages& pages() {
    static Pages* p = new Pages;
    return *p;
}

void fuzz_call(std::string_view body, unsigned which, bool bytes) {
    Pages& p = pages();
    const fw::Caller caller{"main", "main", "halvrin://localhost/index.html", true, true};
    auto request = fw::read_call(p.names[which % p.names.size()], std::string(body), bytes, caller);
    if (!request) {
        HALVRIN_FUZZ_CHECK(text::is_valid_utf8(request.error()));
        return;
    }
    auto answered = std::make_shared<std::promise<std::string>>();
    auto reply = answered->get_future();
    // Asynchronous commands answer from the run time's workers.
    fw::Responder responder([answered](bool, fw::JsonText value) { answered->set_value(fw::encode_value(value)); });
    p.router.dispatch(std::move(*request), responder);
    const std::string text = reply.get();
    HALVRIN_FUZZ_CHECK(nlohmann::json::accept(text) && text::is_valid_utf8(text));
}

// The brackets of a text outside strings: those left open at its end (as
// the closing ones they need, innermost last) and the deepest nesting.
struct Brackets {
    std::string open;
    std::size_t deepest = 0;
    bool in_string = false;
};

Brackets scan_brackets(std::string_view text) {
    Brackets b;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (b.in_string) {
            if (c == '\\') ++i;
            else if (c == '"') b.in_string = false;
        } else if (c == '"') {
            b.in_string = true;
        } else if (c == '[' || c == '{') {
            b.open.push_back(c == '[' ? ']' : '}');
            b.deepest = std::max(b.deepest, b.open.size());
        } else if ((c == ']' || c == '}') && !b.open.empty()) {
            b.open.pop_back();
        }
    }
    return b;
}

// The text with the closing brackets it lacks added at its end, when that
// makes it JSON; else the text as it is. Deep nesting then needs only
// opening brackets, which mutations repeat easily, instead of two halves
// grown in step. How deep a JSON text nests is reported as coverage: only a
// whole value reaches the readers that recurse.
std::string completed(std::string_view text) {
    std::string out(text);
    const Brackets b = scan_brackets(text);
    bool valid = nlohmann::json::accept(out);
    if (!valid && !b.in_string && !b.open.empty()) {
        out.append(b.open.rbegin(), b.open.rend());
        valid = nlohmann::json::accept(out);
        if (!valid) out.assign(text);
    }
    if (valid) fuzz::note_depth(0, b.deepest);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const std::string text = completed(std::string_view(reinterpret_cast<const char*>(bytes + 2), size - 2));
    switch (bytes[0] % 4) {
        case 0: fuzz_value(text); break;
        case 1: fuzz_record(text, bytes[1]); break;
        case 2: fuzz_call(text, bytes[1], false); break;
        default: fuzz_call(text, bytes[1], true); break;
    }
    return 0;
}
