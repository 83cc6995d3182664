/*
 * Maps the actions to their names and back, and builds permission ids from command names.
 */
#include "local_actions/policy.hpp"

#include <fmt/format.h>

namespace halvrin::local_actions {
namespace {

// Rows are indexed by the enum's value, so they must stay in the order of Action.
constexpr std::array<ActionNames, 4> kNames{{
    {"local_open_url", "open_url", "local-actions:allow-open-url"},
    {"local_save_file", "save_text_file", "local-actions:allow-save-text-file"},
    {"local_open_file", "open_file", "local-actions:allow-open-file"},
    {"local_show_download", "reveal_download", "local-actions:allow-reveal-download"},
}};

}  // namespace

const ActionNames& names_of(Action action) { return kNames[static_cast<std::size_t>(action)]; }

std::optional<Action> action_for_command(std::string_view command) {
    for (Action a : kActions) {
        // "status" has no row, so it gives none.
        if (names_of(a).command == command) return a;
    }
    return std::nullopt;
}

std::string allow_permission(std::string_view command) {
    std::string id(command);
    for (char& c : id) {
        if (c == '_') c = '-';
    }
    // "open_url" becomes "local-actions:allow-open-url", which must equal the permission in the
    // table.
    return fmt::format("{}:allow-{}", kPluginName, id);
}

std::vector<std::string> portal_permissions() {
    std::vector<std::string> out{allow_permission("status")};
    for (Action a : kActions) out.push_back(allow_permission(names_of(a).command));
    return out;
}

}  // namespace halvrin::local_actions
