/*
 * Reads the JSON arguments of the four actions into typed records and writes an action's outcome
 * back as JSON. Each record has a key list and a spec: the spec looks a key up in the list, and
 * its field table says whether the key is required and which reader fills which member. The
 * overloads for parsed JSON go through a cursor to the cursor overloads, so both forms obey the
 * same spec.
 */
#include "local_actions/records.hpp"

namespace halvrin::local_actions {

using json::Cursor;
using json::Presence;
using json::read_into;
using json::RecordSpec;

namespace {

constexpr auto R = Presence::required;
constexpr auto O = Presence::optional;

// Each list runs in the order of its spec's field rows: "url" is third in both. A key is found by
// its place here, so a new field needs the same position in the list and in the table, and the
// spec's field count has to grow with them.
constexpr std::string_view kOpenUrlKeys[] = {"request_id", "lang", "url"};
constexpr std::string_view kOpenFileKeys[] = {"request_id", "lang"};
constexpr std::string_view kRevealKeys[] = {"request_id", "lang", "file_name"};
constexpr std::string_view kSaveKeys[] = {"request_id", "lang", "file_name", "format", "content"};

// read_into ties a member to its reader at compile time, so a row whose reader does not suit the
// member's type does not build. "lang" is the one optional key; without it the member keeps its
// empty default.
const RecordSpec<OpenUrlArgs, 3> kOpenUrlSpec{
    "OpenUrlArgs",
    [](std::string_view k) { return json::key_index(kOpenUrlKeys, k); },
    {{
        {"request_id", R, read_into<&OpenUrlArgs::request_id, json::read_string>},
        {"lang", O, read_into<&OpenUrlArgs::lang, json::read_optional_string>},
        {"url", R, read_into<&OpenUrlArgs::url, json::read_string>},
    }}};

const RecordSpec<OpenFileArgs, 2> kOpenFileSpec{
    "OpenFileArgs",
    [](std::string_view k) { return json::key_index(kOpenFileKeys, k); },
    {{
        {"request_id", R, read_into<&OpenFileArgs::request_id, json::read_string>},
        {"lang", O, read_into<&OpenFileArgs::lang, json::read_optional_string>},
    }}};

const RecordSpec<RevealDownloadArgs, 3> kRevealSpec{
    "RevealDownloadArgs",
    [](std::string_view k) { return json::key_index(kRevealKeys, k); },
    {{
        {"request_id", R, read_into<&RevealDownloadArgs::request_id, json::read_string>},
        {"lang", O, read_into<&RevealDownloadArgs::lang, json::read_optional_string>},
        {"file_name", R, read_into<&RevealDownloadArgs::file_name, json::read_string>},
    }}};

// The format is read as plain text here. Whether it names a known format is decided later by
// parse_text_format in save_text_file, so an unknown one ends in a failed outcome, not in a
// refused call.
const RecordSpec<SaveTextFileArgs, 5> kSaveSpec{
    "SaveTextFileArgs",
    [](std::string_view k) { return json::key_index(kSaveKeys, k); },
    {{
        {"request_id", R, read_into<&SaveTextFileArgs::request_id, json::read_string>},
        {"lang", O, read_into<&SaveTextFileArgs::lang, json::read_optional_string>},
        {"file_name", R, read_into<&SaveTextFileArgs::file_name, json::read_string>},
        {"format", R, read_into<&SaveTextFileArgs::format, json::read_string>},
        {"content", R, read_into<&SaveTextFileArgs::content, json::read_string>},
    }}};

constexpr auto kDeny = json::UnknownKeys::deny;

}  // namespace

Result<OpenUrlArgs> read_open_url_args(Cursor& c) { return json::read_record(c, kOpenUrlSpec, kDeny); }
Result<OpenFileArgs> read_open_file_args(Cursor& c) { return json::read_record(c, kOpenFileSpec, kDeny); }
Result<RevealDownloadArgs> read_reveal_download_args(Cursor& c) { return json::read_record(c, kRevealSpec, kDeny); }
Result<SaveTextFileArgs> read_save_text_file_args(Cursor& c) { return json::read_record(c, kSaveSpec, kDeny); }

// The lambda's parameter is a Cursor, so the inner call picks the cursor overload and does not
// recurse into this one. The three readers below work the same way.
Result<OpenUrlArgs> read_open_url_args(const nlohmann::json& args) {
    return json::read_ipc(args, [](Cursor& c) { return read_open_url_args(c); });
}
Result<OpenFileArgs> read_open_file_args(const nlohmann::json& args) {
    return json::read_ipc(args, [](Cursor& c) { return read_open_file_args(c); });
}
Result<RevealDownloadArgs> read_reveal_download_args(const nlohmann::json& args) {
    return json::read_ipc(args, [](Cursor& c) { return read_reveal_download_args(c); });
}
Result<SaveTextFileArgs> read_save_text_file_args(const nlohmann::json& args) {
    return json::read_ipc(args, [](Cursor& c) { return read_save_text_file_args(c); });
}

std::string_view status_text(OutcomeStatus status) {
    switch (status) {
        case OutcomeStatus::approved: return "approved";
        case OutcomeStatus::denied: return "denied";
        // Leaves the switch for the shared return below, so a value outside the enumerators also
        // reads "failed". There is no default label, which lets the compiler warn when a new
        // enumerator is not handled.
        case OutcomeStatus::failed: break;
    }
    return "failed";
}

std::string serialize_outcome(const LocalActionOutcome& o) {
    std::string out;
    json::ObjectWriter w(out);
    // The writer appends straight into the string, so the order of the calls is the order of the
    // keys in the answer, and the object has to be closed before the string is returned.
    w.open()
        .field("request_id", o.request_id)
        .field("tool", o.tool)
        .field("status", std::string(status_text(o.status)))
        .field("detail", o.detail)
        .close();
    return out;
}

}  // namespace halvrin::local_actions
