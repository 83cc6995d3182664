// The four local actions and how each is named: the tool name the
// assistant's proposals use, the plug-in command, and the permission that
// allows it. The order is fixed: it is the order of the status tool list, of
// the permissions granted to the portal window, and of every table below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::local_actions {

inline constexpr std::string_view kPluginName = "local-actions";
inline constexpr std::string_view kLogTarget = "halvrin_desktop_lib::local_actions";

enum class Action : std::uint8_t { open_url, save_text_file, open_file, reveal_download };

inline constexpr std::array<Action, 4> kActions{Action::open_url, Action::save_text_file, Action::open_file,
                                               Action::reveal_download};

struct ActionNames {
    std::string_view tool;        // "local_open_url"
    std::string_view command;     // "open_url"
    std::string_view permission;  // "local-actions:allow-open-url"
};

const ActionNames& names_of(Action action);
inline std::string_view tool_name(Action action) { return names_of(action).tool; }

// The action a plug-in command runs; none for "status" and unknown names.
std::optional<Action> action_for_command(std::string_view command);

// "{plugin}:allow-{command}" with every "_" of the command written as "-".
std::string allow_permission(std::string_view command);

// The five allow permissions of the plug-in in grant order: "status" first,
// then the actions in table order.
std::vector<std::string> portal_permissions();

}  // namespace halvrin::local_actions
