// Events from the core to the pages. A page registers a listener through the
// event commands (which the permission authority checks); the hub records it
// for the calling web view, and an emission reaches only the web views that
// hold a listener for that event. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvrin::fw {

// Event names: not empty; ASCII letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

class EventHub {
public:
    // A page registers listeners by the page's own call: a bounded number
    // per web view, each under a bounded name.
    static constexpr std::size_t kMaxListenersPerView = 1024;
    static constexpr std::size_t kMaxEventName = 256;

    // Records listener `id` of web view `webview` for `event`; false (and
    // nothing recorded) when the web view holds kMaxListenersPerView already.
    bool listen(std::string_view webview, std::string_view event, std::uint64_t id);
    void unlisten(std::string_view webview, std::string_view event, std::uint64_t id);
    // Forgets every listener of the web view (its page went away or changed).
    void forget(std::string_view webview);

    struct Target {
        std::string webview;
        std::vector<std::uint64_t> ids;
    };
    // The web views listening to `event` with their listener ids, in label
    // order; only the web view labelled `only` when given.
    std::vector<Target> targets(std::string_view event, std::optional<std::string_view> only = std::nullopt) const;

private:
    mutable std::mutex mu_;
    // web view → event → listener ids
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners_;
};

}  // namespace halvrin::fw
