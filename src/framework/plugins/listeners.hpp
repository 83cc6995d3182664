// Listeners a page registers with a plug-in ("register_listener",
// "remove_listener"): kept per calling web view and event name, a bounded
// number in all, so a page cannot make the set grow without end.
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"
#include "framework/router.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

namespace halvrin::fw::plugins {

struct ListenerArgs {
    EventName event;
    std::uint64_t handler = 0;
    static constexpr auto fields =
        std::tuple{ipc::field("event", &ListenerArgs::event), ipc::field("handler", &ListenerArgs::handler)};
};

class ListenerSet {
public:
    static constexpr std::size_t kMax = 256;

    // Fails with "too many listeners" when kMax are kept already.
    Status add(const std::string& webview, const std::string& event, std::uint64_t handler);
    // True when it was kept.
    bool remove(const std::string& webview, const std::string& event, std::uint64_t handler);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::set<std::tuple<std::string, std::string, std::uint64_t>> items_;
};

// Adds "register_listener" and "remove_listener" ({event, handler}, both
// answer null) over `set` to a plug-in's commands.
void add_listener_commands(ipc::Dispatcher& commands, std::shared_ptr<ListenerSet> set);

}  // namespace halvrin::fw::plugins
