// The endpoint plug-in "halvrin-edr" on the desktop: its five commands as
// the framework will call them. The sensor runs only on mobile systems, so
// the status is "not supported, not enrolled", an invitation is checked so
// that the page learns what is wrong with it, and every action is refused.
// Nothing is kept, stored, sent or started.
#pragma once

#include "plugins/halvrin-edr/src/enroll_link.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::edr {

inline constexpr std::string_view kPluginName = "halvrin-edr";
inline constexpr std::string_view kUnsupportedText = "Der Mobile-EDR-Sensor laeuft nur auf Android und iOS";
inline constexpr std::string_view kInvitationMissing = "Einladung fehlt";

enum class EdrCommand { status, enroll, unenroll, run_now, request_device_admin };

// The command for a name, compared exactly; none for any other name (the
// framework then answers that the command does not exist).
std::optional<EdrCommand> edr_command(std::string_view name);

// The error of every refusal: unsupported (the fixed text) or an invalid
// invitation (its message). The page receives `text` as the rejection.
struct EdrError {
    enum class Kind { unsupported, invalid };
    Kind kind;
    std::string text;

    static EdrError unsupported() { return {Kind::unsupported, std::string(kUnsupportedText)}; }
    static EdrError invalid(std::string text) { return {Kind::invalid, std::move(text)}; }
    bool operator==(const EdrError&) const = default;
};

// The arguments of `enroll`: `request` and `link`, each absent when missing
// or null. Reading fails (with the reader's text, which the framework turns
// into its invalid-argument message) when `request` is not an EnrollRequest
// or `link` not a string, whichever of the two is present.
struct EnrollArgs {
    std::optional<EnrollRequest> request;
    std::optional<std::string> link;
};
Result<EnrollArgs> read_enroll_args(const nlohmann::json& args);

// `status`: {"enrolled":false,"supported":false}.
nlohmann::json edr_status();

// `enroll`: the link decides when present, else the record; a valid
// invitation is refused as unsupported and dropped. Never succeeds.
EdrError edr_enroll(const EnrollArgs& args);

// `unenroll`, `run_now`, `request_device_admin`.
EdrError edr_refuse();

}  // namespace halvrin::edr
