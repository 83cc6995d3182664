// The argument records of the four actions and the outcome every action
// answers with.
//
// The argument readers are stricter than the general record rule: a key the
// record does not have is refused ("unknown field `{}`, expected …"), as are
// a repeated key and a missing required one. The array form holds the values
// in field order. A refusal happens before any action starts: the caller
// rejects the page's call with the reader's message and writes no audit line.
#pragma once

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "local_actions/policy.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace halvrin::local_actions {

struct OpenUrlArgs {
    std::string request_id;
    std::optional<std::string> lang;
    std::string url;
};

struct OpenFileArgs {
    std::string request_id;
    std::optional<std::string> lang;
};

struct RevealDownloadArgs {
    std::string request_id;
    std::optional<std::string> lang;
    std::string file_name;
};

struct SaveTextFileArgs {
    std::string request_id;
    std::optional<std::string> lang;
    std::string file_name;
    std::string format;
    std::string content;
};

Result<OpenUrlArgs> read_open_url_args(json::Cursor& c);
Result<OpenFileArgs> read_open_file_args(json::Cursor& c);
Result<RevealDownloadArgs> read_reveal_download_args(json::Cursor& c);
Result<SaveTextFileArgs> read_save_text_file_args(json::Cursor& c);

// The same from a parsed IPC argument (the value of the key `args`).
Result<OpenUrlArgs> read_open_url_args(const nlohmann::json& args);
Result<OpenFileArgs> read_open_file_args(const nlohmann::json& args);
Result<RevealDownloadArgs> read_reveal_download_args(const nlohmann::json& args);
Result<SaveTextFileArgs> read_save_text_file_args(const nlohmann::json& args);

enum class OutcomeStatus : std::uint8_t { approved, denied, failed };
std::string_view status_text(OutcomeStatus status);

struct LocalActionOutcome {
    std::string request_id;  // the checked id, "-" when it failed its check
    std::string tool;        // the action's tool name
    OutcomeStatus status = OutcomeStatus::failed;
    std::optional<std::string> detail;

    bool operator==(const LocalActionOutcome&) const = default;
};

// {"request_id":…,"tool":…,"status":…,"detail":…} in this order, compact:
// the page's answer as it stands.
std::string serialize_outcome(const LocalActionOutcome& outcome);

}  // namespace halvrin::local_actions
