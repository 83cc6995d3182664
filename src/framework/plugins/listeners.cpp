/*
 * Keeps a bounded, mutex-guarded set of listener triples (web view, event, handler) and exposes it
 * as two commands. The web view comes from the caller, not from the arguments, so a page reaches
 * only its own entries.
 */
#include "framework/plugins/listeners.hpp"

namespace halvrin::fw::plugins {

Status ListenerSet::add(const std::string& webview, const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(mu_);
    auto key = std::make_tuple(webview, event, handler);
    // Tested before the limit, so repeating a kept registration succeeds even when the set is
    // full.
    if (items_.contains(key)) return {};
    if (items_.size() >= kMax) return fail("too many listeners");
    items_.insert(std::move(key));
    return {};
}

bool ListenerSet::remove(const std::string& webview, const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(mu_);
    return items_.erase(std::make_tuple(webview, event, handler)) > 0;
}

std::size_t ListenerSet::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

void add_listener_commands(ipc::Dispatcher& commands, std::shared_ptr<ListenerSet> set) {
    (void)commands.add(ipc::Sync<ListenerArgs, Caller>{"register_listener"},
                       [set](const Caller& c, const ListenerArgs& a) {
                           return ipc::null_or(set->add(c.webview, a.event.text, a.handler));
                       });
    (void)commands.add(ipc::Sync<ListenerArgs, Caller>{"remove_listener"},
                       [set](const Caller& c, const ListenerArgs& a) -> Result<nlohmann::json> {
                           // Whether anything was removed is not reported: an unknown listener
                           // answers null as well.
                           set->remove(c.webview, a.event.text, a.handler);
                           return nlohmann::json(nullptr);
                       });
}

}  // namespace halvrin::fw::plugins
