#include "plugins/halvrin-edr/src/commands.hpp"

namespace halvrin::edr {

std::optional<EdrCommand> edr_command(std::string_view name) {
    if (name == "status") return EdrCommand::status;
    if (name == "enroll") return EdrCommand::enroll;
    if (name == "unenroll") return EdrCommand::unenroll;
    if (name == "run_now") return EdrCommand::run_now;
    if (name == "request_device_admin") return EdrCommand::request_device_admin;
    return std::nullopt;
}

Result<EnrollArgs> read_enroll_args(const nlohmann::json& args) {
    EnrollArgs out;
    if (!args.is_object()) return out;
    if (auto it = args.find("request"); it != args.end()) {
        auto r = json::read_ipc(*it, [](json::Cursor& c) { return json::read_optional(c, read_enroll_request); });
        if (!r) return fail(std::move(r).error());
        out.request = std::move(*r);
    }
    if (auto it = args.find("link"); it != args.end()) {
        auto l = json::read_ipc(*it, json::read_optional_string);
        if (!l) return fail(std::move(l).error());
        out.link = std::move(*l);
    }
    return out;
}

nlohmann::json edr_status() { return {{"enrolled", false}, {"supported", false}}; }

EdrError edr_enroll(const EnrollArgs& args) {
    if (args.link) {
        auto parsed = parse_enroll_link(*args.link);
        if (!parsed) return EdrError::invalid(std::move(parsed).error());
    } else if (args.request) {
        auto checked = validate_enroll_request(*args.request);
        if (!checked) return EdrError::invalid(std::move(checked).error());
    } else {
        return EdrError::invalid(std::string(kInvitationMissing));
    }
    return EdrError::unsupported();
}

EdrError edr_refuse() { return EdrError::unsupported(); }

}  // namespace halvrin::edr
