/*
 * Grants a portal address's https origin its run-time capability and returns the script text for
 * the window. prepare_portal_window drives the other functions: it reduces the address to an
 * origin, stores the base domain in the shared state, passes a capability for an unrecorded origin
 * to the caller's callback, and builds the script for that same origin. The state's list of
 * recorded origins decides whether a grant is still needed.
 */
#include "local_actions/portal.hpp"

#include "core/json/write.hpp"
#include "core/log.hpp"
#include "local_actions/policy.hpp"
#include "local_actions/scripts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvrin::local_actions {

PortalCapability portal_capability(std::size_t number, std::string_view origin, std::string_view window) {
    PortalCapability c;
    c.identifier = fmt::format("local-actions-portal-{}", number);
    c.remote_urls.push_back(fmt::format("{}/*", origin));
    c.windows.emplace_back(window);
    c.permissions = portal_permissions();
    return c;
}

std::optional<std::string> portal_origin(const url::Url& address) {
    if (address.scheme() != "https") return std::nullopt;
    return address.origin().serialize();
}

std::string portal_init_script(std::string_view origin) {
    std::string out = "(function(){try{Object.defineProperty(window,'__HALVRIN_LOCAL_ACTIONS_ORIGIN__',{value:";
    json::write_string(out, origin);
    out += ",writable:false,configurable:false});}catch(e){}})();\n";
    out += core_script();
    out += '\n';
    out += bridge_script();
    out += '\n';
    return out;
}

std::optional<std::string> prepare_portal_window(LocalActionsState* state, std::string_view window,
                                                 const url::Url& address, std::string_view base_domain,
                                                 const AddCapability& add_capability) {
    if (state == nullptr || !state->enabled) return std::nullopt;
    auto origin = portal_origin(address);
    if (!origin) return std::nullopt;
    // This takes and releases the base domain's own mutex before the next one is locked. The value
    // stays stored even when the grant below fails.
    state->store_base_domain(std::string(base_domain));

    // Held from the lookup to the append, so two calls with the same new origin cannot both add a
    // capability. The callback runs under this lock and must not call back into this function.
    std::lock_guard lock(state->portal_origins_mu);
    auto& origins = state->portal_origins;
    if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
        // The list's size is the number: the first origin gets "local-actions-portal-0", the
        // second "local-actions-portal-1". An empty callback counts as a failed grant.
        Status added = add_capability ? add_capability(portal_capability(origins.size(), *origin, window))
                                      : Status(fail("no permission authority"));
        if (!added) {
            // The origin stays unrecorded: the next call tries again under the same number.
            log::warn(kLogTarget, "local-actions: Capability nicht angelegt: {}", added.error());
            return std::nullopt;
        }
        origins.push_back(*origin);
    }
    return portal_init_script(*origin);
}

}  // namespace halvrin::local_actions
