// Managed state: long-lived objects the application registers once, by type,
// and the command handlers ask for (fw::ipc::State<T> supplies one to a
// command). Registration happens before the event loop runs; lookups may
// come from any thread. A type may be named before it is complete: a
// command table can declare the state of a subsystem that is not built yet.
#pragma once

#include "core/result.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace halvrin::fw {

namespace detail {
// One address per type: the key of its managed object.
template <class T>
inline constexpr char kStateKey = 0;
}  // namespace detail

class StateStore {
public:
    // Registers the object for its type; false (and nothing changes) when the
    // type is managed already or the object is null.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        if (!value) return false;
        std::lock_guard lock(mu_);
        return items_.emplace(&detail::kStateKey<T>, std::shared_ptr<void>(std::move(value))).second;
    }

    // The object of that type, or null when none is managed.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        auto it = items_.find(&detail::kStateKey<T>);
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // As get(), for a command that needs the state: fails with the
    // framework's text naming the argument and the command.
    template <class T>
    Result<std::shared_ptr<T>> require(std::string_view field, std::string_view command) const {
        if (auto v = get<T>()) return v;
        return fail(not_managed_text(field, command));
    }

    static std::string not_managed_text(std::string_view field, std::string_view command) {
        return fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            field, command);
    }

private:
    mutable std::mutex mu_;
    std::map<const void*, std::shared_ptr<void>> items_;
};

}  // namespace halvrin::fw
