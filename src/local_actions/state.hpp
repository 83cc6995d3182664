// The executor's one state object, made once at start from the environment
// and shared by every command and by the portal window's preparation.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::local_actions {

struct LocalActionsState {
    LocalActionsState(bool on, std::vector<std::string> hosts) : enabled(on), url_hosts(std::move(hosts)) {}
    LocalActionsState(const LocalActionsState&) = delete;
    LocalActionsState& operator=(const LocalActionsState&) = delete;

    // Fixed after start; read without a lock.
    const bool enabled;
    // Extra hosts open_url accepts: normalised, sorted, no duplicates.
    const std::vector<std::string> url_hosts;

    // The one action slot of the process; changed only by atomic exchange.
    std::atomic<bool> busy{false};

    // The deployment's base domain, stored each time the portal window is
    // prepared (the last call wins). Never held together with the other mutex.
    mutable std::mutex base_domain_mu;
    std::optional<std::string> base_domain;

    // The origins granted the plug-in's permissions, in the order granted;
    // only ever appended to.
    mutable std::mutex portal_origins_mu;
    std::vector<std::string> portal_origins;

    std::optional<std::string> current_base_domain() const;
    void store_base_domain(std::string domain);
};

// The state as the environment says: HALVRIN_DORV_LOCAL_ACTIONS switches the
// executor on, HALVRIN_DORV_LOCAL_ACTIONS_URL_HOSTS lists extra hosts.
std::shared_ptr<LocalActionsState> local_actions_from_env();

// The plug-in's setup: the state from the environment, and the info line
// "local-actions: eingeschaltet" when the executor is on. Never fails.
std::shared_ptr<LocalActionsState> local_actions_setup();

struct LocalActionsStatus {
    bool enabled = false;
    std::vector<std::string> tools;  // the four tool names when enabled, else none
};

// The answer of the command "status".
LocalActionsStatus local_actions_status(const LocalActionsState& state);
// {"enabled":…,"tools":[…]}
nlohmann::json to_json(const LocalActionsStatus& status);

}  // namespace halvrin::local_actions
