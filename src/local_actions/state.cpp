/*
 * Builds the executor's shared state from two environment variables, guards its base domain with a
 * mutex, and turns the state into the answer of the status command. The switch and the host list
 * are set only in the constructor, so the status is read without locking.
 */
#include "local_actions/state.hpp"

#include "core/log.hpp"
#include "local_actions/config.hpp"
#include "local_actions/policy.hpp"

namespace halvrin::local_actions {

std::optional<std::string> LocalActionsState::current_base_domain() const {
    // The returned copy is made before the lock is released, so a concurrent store cannot change
    // it halfway.
    std::lock_guard lock(base_domain_mu);
    return base_domain;
}

void LocalActionsState::store_base_domain(std::string domain) {
    std::lock_guard lock(base_domain_mu);
    base_domain = std::move(domain);
}

std::shared_ptr<LocalActionsState> local_actions_from_env() {
    return std::make_shared<LocalActionsState>(parse_switch(env_text(kSwitchVariable)),
                                               parse_url_hosts(env_text(kUrlHostsVariable)));
}

std::shared_ptr<LocalActionsState> local_actions_setup() {
    auto state = local_actions_from_env();
    if (state->enabled) log::info(kLogTarget, "local-actions: eingeschaltet");
    return state;
}

LocalActionsStatus local_actions_status(const LocalActionsState& state) {
    LocalActionsStatus s;
    s.enabled = state.enabled;
    // When the executor is off the list stays empty; otherwise it follows the order of kActions.
    if (state.enabled) {
        for (Action a : kActions) s.tools.emplace_back(tool_name(a));
    }
    return s;
}

nlohmann::json to_json(const LocalActionsStatus& status) {
    return nlohmann::json{{"enabled", status.enabled}, {"tools", status.tools}};
}

}  // namespace halvrin::local_actions
