/*
 * Keeps, behind one mutex, which listener ids each web view holds for which event, and answers who
 * should receive an emission. listen adds to the nested map, unlisten and forget take away from
 * it, and targets copies the matching entries out, so a caller works on a snapshot once the lock
 * is released.
 */
#include "framework/events.hpp"

namespace halvrin::fw {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool EventHub::listen(std::string_view webview, std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto& by_event = listeners_[std::string(webview)];
    std::size_t held = 0;
    // The limit counts ids over all events of the view: 1000 for one event and 24 for another
    // already make 1024.
    for (const auto& [name, ids] : by_event) held += ids.size();
    auto ev = by_event.find(event);
    // Registering the same id again succeeds even at the limit, because the set would not grow.
    if (ev != by_event.end() && ev->second.contains(id)) return true;
    if (held >= kMaxListenersPerView) return false;
    by_event[std::string(event)].insert(id);
    return true;
}

void EventHub::unlisten(std::string_view webview, std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto view = listeners_.find(webview);
    if (view == listeners_.end()) return;
    auto ev = view->second.find(event);
    if (ev == view->second.end()) return;
    ev->second.erase(id);
    // Emptied sets and maps are removed, so names no longer listened to take up no room.
    if (ev->second.empty()) view->second.erase(ev);
    if (view->second.empty()) listeners_.erase(view);
}

void EventHub::forget(std::string_view webview) {
    std::lock_guard lock(mu_);
    auto view = listeners_.find(webview);
    if (view != listeners_.end()) listeners_.erase(view);
}

std::vector<EventHub::Target> EventHub::targets(std::string_view event, std::optional<std::string_view> only) const {
    std::lock_guard lock(mu_);
    std::vector<Target> out;
    for (const auto& [view, by_event] : listeners_) {
        if (only && view != *only) continue;
        auto ev = by_event.find(event);
        if (ev == by_event.end()) continue;
        out.push_back({view, std::vector<std::uint64_t>(ev->second.begin(), ev->second.end())});
    }
    return out;
}

}  // namespace halvrin::fw
