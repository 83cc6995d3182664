/*
 * Gives each command declared in kTable a handler that fails with not_available_text, in the form
 * its kind of declaration needs: a returned error, a task or a rejected responder.
 * register_commands then passes the same Commands object to the registration functions of the
 * separate areas.
 */
#include "app/commands/commands.hpp"

#include <fmt/format.h>

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;

// The view is read when the coroutine body runs, so the name behind it must still exist then.
rt::Task<Result<Json>> unavailable_task(std::string_view name) { co_return fail(not_available_text(name)); }

template <class A, class... S>
auto unavailable(const Sync<A, S...>& decl) {
    return [name = decl.name](typename fw::ipc::Supply<S>::Param..., const A&) -> Result<Json> {
        return fail(not_available_text(name));
    };
}

template <class A, class... S>
auto unavailable(const Async<A, S...>& decl) {
    return [name = decl.name](typename fw::ipc::Supply<S>::Param..., A) { return unavailable_task(name); };
}

template <class A, class... S>
fw::ipc::Handler<Deferred<A, S...>> unavailable(const Deferred<A, S...>& decl) {
    return [name = decl.name](typename fw::ipc::Supply<S>::Param..., A, fw::Responder r) {
        r.reject(not_available_text(name));
    };
}

}  // namespace

std::string not_available_text(std::string_view command) { return fmt::format("{}: noch nicht verfügbar", command); }

Commands::Commands() {
    // The comma fold adds the entries in table order, and overload resolution picks the matching
    // unavailable() for each.
    std::apply([this](const auto&... decl) { ((void)dispatcher_.add(decl, unavailable(decl)), ...); }, kTable);
}

Status register_commands(Commands& commands) {
    for (auto* add : {&register_shell_commands, &register_secrets_commands, &register_mail_commands,
                      &register_device_commands}) {
        if (auto s = add(commands); !s) return s;
    }
    return {};
}

}  // namespace halvrin::app::commands
