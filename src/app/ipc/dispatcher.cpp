/*
 * Takes a request from a page to its handler and brings the handler's result back to the page. The
 * constructor gives each table command a placeholder, registration swaps entries in a fresh copy
 * of the tables, and invoke_handler works on the snapshot it finds. Both modes share prepare,
 * which fills the Call, and answer, which settles the responder. Errors travel as Result text and
 * reach the page as a JSON string; a std::exception from a handler is turned into such text as
 * well.
 */
#include "app/ipc/dispatcher.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <map>
#include <variant>

namespace halvrin::app::ipc {

namespace {
constexpr std::string_view kTarget = "halvrin_desktop_lib::ipc";
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string not_available_text(std::string_view command) {
    return fmt::format("{}: noch nicht verfügbar", command);
}

// Each handler's variant alternative matches its command's mode: the constructor and the mode
// checks in on_sync and on_async keep it so, and the std::get calls rely on it. The handler keys
// are views of the command table's names, not copies.
struct Dispatcher::Tables {
    std::map<std::string_view, std::variant<SyncHandler, AsyncHandler>> handlers;
    RecordReaders readers;
    std::any app;
    std::map<std::string, std::any, std::less<>> states;
};

namespace {

using TablesPtr = std::shared_ptr<const Dispatcher::Tables>;

// Produces the supplied values and reads the arguments; the first failure is
// the call's answer.
Result<Call> prepare(const Dispatcher::Tables& t, const CommandSpec& spec, const fw::InvokeRequest& request) {
    Call call;
    call.command = &spec;
    call.caller = request.caller;
    if (spec.supplied & Supply::app) call.app = t.app;
    if (spec.supplied & Supply::window) {
        // Every web view of ours sits in a window of its own; a caller without
        // one (a detached or unknown view) cannot stand for a window.
        if (request.caller.window.empty()) return fail("current webview is not a WebviewWindow");
    }
    // Missing state is reported before any argument is read. Call has one state slot, so a spec
    // with both flags would end up with the VpnManager, the later of the two.
    for (auto [flag, name] : {std::pair{Supply::mail_state, kMailState}, std::pair{Supply::vpn_manager, kVpnManager}}) {
        if (!(spec.supplied & flag)) continue;
        auto it = t.states.find(name);
        if (it == t.states.end()) {
            return fail(fmt::format(
                "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                "state", spec.name));
        }
        call.state = it->second;
    }
    auto args = bind_args(spec, request.args, t.readers, request.raw.has_value());
    if (!args) return fail(std::move(args).error());
    call.args = std::move(*args);
    return call;
}

void answer(const fw::Responder& responder, Result<nlohmann::json> result) {
    if (result) {
        responder.resolve(std::move(*result));
    } else {
        responder.reject(nlohmann::json(std::move(result).error()));
    }
}

// A handler that throws must not take the program down: the page gets the
// text and the failure is logged without the payload.
std::string thrown_text(std::string_view command, std::string_view what) {
    log::error(kTarget, "command {} failed unexpectedly: {}", command, what);
    return fmt::format("{}: interner Fehler", command);
}

// Parameters are taken by value because the coroutine outlives invoke_handler: its frame owns the
// request, the responder and the table snapshot, and the snapshot keeps the handler reference
// below valid across co_await even if a registration replaces the tables meanwhile.
rt::Task<void> run_async(TablesPtr tables, const CommandSpec* spec, fw::InvokeRequest request,
                         fw::Responder responder) {
    auto call = prepare(*tables, *spec, request);
    if (!call) {
        responder.reject(nlohmann::json(std::move(call).error()));
        co_return;
    }
    const auto& handler = std::get<AsyncHandler>(tables->handlers.at(spec->name));
    Result<nlohmann::json> result = fail(std::string());
    try {
        result = co_await handler(std::move(*call));
    } catch (const std::exception& e) {
        result = fail(thrown_text(spec->name, e.what()));
    }
    answer(responder, std::move(result));
}

rt::Task<Result<nlohmann::json>> not_available_async(Call call) {
    co_return fail(not_available_text(call.command->name));
}

}  // namespace

Dispatcher::Dispatcher() {
    auto t = std::make_shared<Tables>();
    t->readers = mail_record_readers();
    for (const auto& c : command_table()) {
        if (c.mode == Mode::sync) {
            t->handlers.emplace(c.name, SyncHandler([](const Call& call) -> Result<nlohmann::json> {
                                    return fail(not_available_text(call.command->name));
                                }));
        } else {
            t->handlers.emplace(c.name, AsyncHandler(not_available_async));
        }
    }
    tables_ = std::move(t);
}

// Publishes the copy first and returns it still writable, so the caller's change lands in the
// current tables while earlier snapshots stay as they were. One call serves one change: eight
// registrations make eight copies.
std::shared_ptr<Dispatcher::Tables> Dispatcher::edit() {
    auto copy = std::make_shared<Tables>(*tables_);
    tables_ = copy;
    return copy;
}

Status Dispatcher::on_sync(std::string_view name, SyncHandler handler) {
    const auto* spec = find_command(name);
    if (!spec) return fail(not_found_text(name));
    if (spec->mode != Mode::sync) return fail(fmt::format("{} is an asynchronous command", name));
    if (!handler) return fail(fmt::format("{}: empty handler", name));
    // The constructor already entered every table name, so this replaces a value and adds no key.
    // The checks above come before edit(), so a refused registration leaves the tables as they
    // were.
    edit()->handlers[spec->name] = std::move(handler);
    return {};
}

Status Dispatcher::on_async(std::string_view name, AsyncHandler handler) {
    const auto* spec = find_command(name);
    if (!spec) return fail(not_found_text(name));
    if (spec->mode != Mode::async) return fail(fmt::format("{} is a synchronous command", name));
    if (!handler) return fail(fmt::format("{}: empty handler", name));
    edit()->handlers[spec->name] = std::move(handler);
    return {};
}

Status Dispatcher::set_record_reader(Kind kind, RecordReader reader) {
    if (!is_record(kind)) return fail(fmt::format("{} is not a record", kind_name(kind)));
    edit()->readers.set(kind, std::move(reader));
    return {};
}

void Dispatcher::set_app(std::any app) { edit()->app = std::move(app); }

void Dispatcher::manage(std::string_view name, std::any state) {
    edit()->states.insert_or_assign(std::string(name), std::move(state));
}

// Works on a copy because the asynchronous path moves from the request. The name is looked up
// first so that an unknown command does not cost a copy of the payload.
bool Dispatcher::invoke_handler(const fw::InvokeRequest& request, const fw::Responder& responder) const {
    if (!find_command(request.command)) return false;
    fw::InvokeRequest copy = request;
    return invoke_handler(copy, responder);
}

bool Dispatcher::invoke_handler(fw::InvokeRequest& request, const fw::Responder& responder) const {
    const auto* spec = find_command(request.command);
    if (!spec) return false;
    TablesPtr tables = tables_;
    if (spec->mode == Mode::async) {
        // Detached: nothing keeps or waits for the task; it answers by itself.
        // The payload moves with it (attachments can be large).
        rt::Runtime::global().spawn(run_async(std::move(tables), spec, std::move(request), responder));
        return true;
    }
    auto call = prepare(*tables, *spec, request);
    if (!call) {
        responder.reject(nlohmann::json(std::move(call).error()));
        // True although the call failed: the page has its rejection, and false would have the
        // framework answer a second time.
        return true;
    }
    const auto& handler = std::get<SyncHandler>(tables->handlers.at(spec->name));
    Result<nlohmann::json> result = fail(std::string());
    try {
        result = handler(*call);
    } catch (const std::exception& e) {
        result = fail(thrown_text(spec->name, e.what()));
    }
    answer(responder, std::move(result));
    return true;
}

}  // namespace halvrin::app::ipc
