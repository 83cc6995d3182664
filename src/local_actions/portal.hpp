// The portal window ("app-dorv"): the run-time grant of the plug-in's
// permissions to the window's https origin, and the initialisation script
// that gives the portal page HalvrinDesktop.localActions.
#pragma once

#include "core/result.hpp"
#include "core/url/url.hpp"
#include "local_actions/state.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::local_actions {

inline constexpr std::string_view kPortalWindow = "app-dorv";

// One capability added at run time, in the framework's terms.
struct PortalCapability {
    std::string identifier;                // "local-actions-portal-{n}"
    std::vector<std::string> remote_urls;  // "{origin}/*"
    std::vector<std::string> windows;      // the window label
    std::vector<std::string> permissions;  // the five allow permissions, "status" first
};

// The capability for the n-th granted origin.
PortalCapability portal_capability(std::size_t number, std::string_view origin, std::string_view window);

// "https://host" with ":port" unless 443; none for an address that is not https.
std::optional<std::string> portal_origin(const url::Url& address);

// The marker that fixes window.__HALVRIN_LOCAL_ACTIONS_ORIGIN__ to the
// origin, then the core and the bridge script, each followed by a line feed.
std::string portal_init_script(std::string_view origin);

// Adds a capability to the framework's permission authority; the error is
// the framework's text.
using AddCapability = std::function<Status(const PortalCapability&)>;

// Called for the portal window before it is looked up or built. Stores the
// base domain, grants a new origin its capability (once per process) and
// gives the initialisation script; nothing when the executor is off, the
// address is not https or the capability cannot be added (logged).
std::optional<std::string> prepare_portal_window(LocalActionsState* state, std::string_view window,
                                                 const url::Url& address, std::string_view base_domain,
                                                 const AddCapability& add_capability);

}  // namespace halvrin::local_actions
