// The program's own commands as the pages address them: name, whether the
// command answers inside the dispatcher (sync) or from a detached task
// (async), its JSON arguments in reading order, and the values the framework
// supplies beside them.
#pragma once

#include <string_view>
#include <vector>

namespace halvrin::app::ipc {

enum class Mode { sync, async };

// How one JSON argument is read.
enum class Kind {
    str,
    boolean,
    u32,
    u64,
    i64,
    u32_list,
    str_list,
    // Records of the mail model and the groupware relay.
    account,           // AccountConfig
    secrets,           // MailSecrets
    search_query,      // SearchQuery
    outgoing_message,  // OutgoingMessage
    reply_ref,         // ReplyRef
    outbox_op,         // OutboxOp
    dav_request,       // DavRequest
};

inline constexpr bool is_record(Kind k) { return k >= Kind::account; }
std::string_view kind_name(Kind k);

struct ArgSpec {
    std::string_view key;  // exact key in the payload object
    Kind kind;
    bool optional;  // absent or null gives none
};

// Values the framework supplies; never part of the JSON.
struct Supply {
    enum : unsigned {
        none = 0,
        app = 1u << 0,          // the application handle
        window = 1u << 1,       // the calling web view as a window
        mail_state = 1u << 2,   // managed MailState
        vpn_manager = 1u << 3,  // managed VpnManager
    };
};

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::vector<ArgSpec> args;  // in reading order
    unsigned supplied;          // Supply flags

    const ArgSpec* arg(std::string_view key) const;
};

// All 64 commands (13 sync, 51 async), in table order.
const std::vector<CommandSpec>& command_table();

// Exact, case-sensitive lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

}  // namespace halvrin::app::ipc
