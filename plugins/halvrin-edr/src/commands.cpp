/*
 * Runs the checks of enroll_link on an invitation and wraps a failing check's message in an
 * EdrError; an invitation that passes them, like the actions behind edr_refuse, ends in the fixed
 * unsupported error.
 */
#include "plugins/halvrin-edr/src/commands.hpp"

namespace halvrin::edr {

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
