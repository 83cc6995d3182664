// Managed state: long-lived objects the application registers once, by type,
// and the command handlers ask for. Registration happens before the event
// loop runs; lookups may come from any thread.
#pragma once

#include "core/result.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>

namespace halvrin::fw {

class StateStore {
public:
    // Registers the object for its type; false (and nothing changes) when the
    // type is managed already.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        return items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    // The object of that type, or null when none is managed.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // As get(), for a command that needs the state: fails with the
    // framework's text naming the argument and the command.
    template <class T>
    Result<std::shared_ptr<T>> require(std::string_view field, std::string_view command) const {
        if (auto v = get<T>()) return v;
        return fail(fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            field, command));
    }

private:
    mutable std::mutex mu_;
    std::map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace halvrin::fw
