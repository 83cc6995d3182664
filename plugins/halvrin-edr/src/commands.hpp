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
// or null. The framework reads them (`request` with read_enroll_request) and
// refuses the call before it runs when either is present but unreadable.
struct EnrollArgs {
    std::optional<EnrollRequest> request;
    std::optional<std::string> link;
};

// `status`: {"enrolled":false,"supported":false}.
nlohmann::json edr_status();

// `enroll`: the link decides when present, else the record; a valid
// invitation is refused as unsupported and dropped. Never succeeds.
EdrError edr_enroll(const EnrollArgs& args);

// `unenroll`, `run_now`, `request_device_admin`.
EdrError edr_refuse();

}  // namespace halvrin::edr
