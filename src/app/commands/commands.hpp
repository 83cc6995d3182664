// The program's commands: the table (table.hpp) with the handlers the
// subsystems register. The framework hands every bare command name to
// `invoke_handler` on the main thread; a name outside the table is not
// handled (false; the framework answers "Command {} not found").
//
// Registration happens once at start-up, before the event loop runs:
//
//   commands.on<"tray_device_status">([](fw::AppHandle& app, const TrayStatusArgs& a) { … });
//
// A name outside the table, or a handler that does not take the row's
// supplied values and argument struct (or answers the other way), does not
// build.
#pragma once

#include "app/commands/table.hpp"
#include "local_actions/desktop.hpp"
#include "local_actions/portal.hpp"

#include <functional>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvrin::app::commands {

// What a command answers until its subsystem registers its handler.
std::string not_available_text(std::string_view command);

class Commands {
public:
    // Every command of the table, answering "<name>: noch nicht verfügbar".
    Commands();

    template <fw::ipc::Name N, class F>
        requires(row_of(N.view()) < kCommandCount && fw::ipc::HandlerFor<F, DeclarationAt<row_of(N.view())>>)
    Status on(F handler) {
        constexpr std::size_t row = row_of(N.view());
        return dispatcher_.add(std::get<row>(kTable), std::move(handler));
    }

    // The application handle and managed state the commands are given.
    void set_sources(fw::ipc::Sources sources) { dispatcher_.set_sources(sources); }

    // False when the name is not a command of the table (nothing answered,
    // the request untouched). Otherwise the request's payload may have been
    // moved into the command's task.
    bool invoke_handler(fw::InvokeRequest& request, const fw::Responder& responder) const {
        return dispatcher_.invoke(request.command, request, responder);
    }

    // The table as the dispatcher holds it, in table order.
    std::vector<fw::ipc::CommandInfo> table() const { return dispatcher_.commands(); }

private:
    fw::ipc::Dispatcher dispatcher_;
};

// Each subsystem's file registers the handlers of its commands; a command
// whose subsystem is not built keeps the table's answer.
Status register_shell_commands(Commands& commands);    // shell.cpp
Status register_secrets_commands(Commands& commands);  // secrets.cpp
Status register_mail_commands(Commands& commands);     // mail.cpp
Status register_device_commands(Commands& commands);   // device.cpp
// All of the above; the first failure is returned.
Status register_commands(Commands& commands);

// What the plug-in "local-actions" is given by start-up: the permission
// authority's run-time grant, and the calling window's dialogs with the
// desktop the actions open things on.
struct LocalActionsWiring {
    local_actions::AddCapability add_capability;
    std::function<local_actions::ActionDeps(const std::string& window)> desktop;
};

// The plug-in "local-actions" (local_actions.cpp). Its setup makes the
// executor's state from the environment, manages it, and prepares the portal
// window "app-dorv" when the shell opens it for the deployment's base domain.
fw::Plugin local_actions_plugin(LocalActionsWiring wiring);
// The endpoint plug-in "halvrin-edr" with its five commands (device.cpp).
fw::Plugin edr_plugin();

}  // namespace halvrin::app::commands
