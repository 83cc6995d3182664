// invoke_handler: the one place that knows every command of the program.
//
// For a request addressed to a bare command name the framework calls
// `Dispatcher::invoke_handler` on the main thread. A name outside the table is
// not handled (false; the framework answers "Command {} not found"). A
// synchronous command produces its supplied values, reads its arguments and
// runs its handler before the call returns; an asynchronous one is moved into
// a detached task on the run time, which does the same on a worker thread.
// Either way the page gets exactly one answer through the responder.
//
// Registration seam: every command starts with a handler that answers
// "<name>: noch nicht verfügbar". The subsystems replace it with `on_sync` /
// `on_async` (and give the record kinds their readers) before the
// application runs; registering is not meant to race with dispatching.
#pragma once

#include "app/ipc/binding.hpp"
#include "app/ipc/command_table.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "framework/ipc.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvrin::app::ipc {

// One call as a handler sees it.
struct Call {
    const CommandSpec* command = nullptr;
    Args args;
    fw::Caller caller;  // the calling web view; its window when the command names one
    std::any app;       // the application handle, as given to set_app
    std::any state;     // the managed state the command names, as given to manage

    template <class T>
    T app_as() const { return std::any_cast<T>(app); }
    template <class T>
    T state_as() const { return std::any_cast<T>(state); }
};

// A handler answers with the result's JSON form or the error text.
using SyncHandler = std::function<Result<nlohmann::json>(const Call&)>;
using AsyncHandler = std::function<rt::Task<Result<nlohmann::json>>(Call)>;

// The framework's answer to a name outside the table.
std::string not_found_text(std::string_view command);
// What a command answers until its subsystem registers the real handler.
std::string not_available_text(std::string_view command);

// Managed-state names the table's supplied values refer to.
inline constexpr std::string_view kMailState = "MailState";
inline constexpr std::string_view kVpnManager = "VpnManager";

class Dispatcher {
public:
    Dispatcher();

    // Replace a command's handler. Fails for a name outside the table or a
    // handler of the other mode.
    Status on_sync(std::string_view name, SyncHandler handler);
    Status on_async(std::string_view name, AsyncHandler handler);

    // The reader of a record kind (AccountConfig, MailSecrets, ...).
    Status set_record_reader(Kind kind, RecordReader reader);

    // The application handle handed to commands that take it.
    void set_app(std::any app);
    // A managed state by name (kMailState, kVpnManager).
    void manage(std::string_view name, std::any state);

    // False when the name is not a command of the table (nothing answered,
    // the request untouched). Otherwise the request's payload may have been
    // moved into the command's task.
    bool invoke_handler(fw::InvokeRequest& request, const fw::Responder& responder) const;
    bool invoke_handler(const fw::InvokeRequest& request, const fw::Responder& responder) const;

    struct Tables;

private:
    std::shared_ptr<Tables> edit();
    // Copy-on-write: tasks keep the snapshot they started with.
    std::shared_ptr<const Tables> tables_;
};

}  // namespace halvrin::app::ipc
