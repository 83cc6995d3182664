// The local actions (src/local_actions) reach the pages as the plug-in
// "local-actions" ("plugin:local-actions|open_url", …), never as bare
// commands. No window holds its permissions by the configuration: the portal
// window's https origin receives them at run time when the shell opens
// "app-dorv" for the deployment's own base domain.
#include "app/commands/commands.hpp"
#include "app/shell/windows.hpp"
#include "core/hosts/hosts.hpp"
#include "core/log.hpp"
#include "core/url/url.hpp"
#include "local_actions/commands.hpp"
#include "local_actions/portal.hpp"
#include "local_actions/records.hpp"
#include "local_actions/state.hpp"

namespace halvrin::fw::ipc {
// The argument records refuse keys they do not have; their readers' texts
// reach the page inside "invalid args `args` for command `…`: …".
template <>
struct Reader<local_actions::OpenUrlArgs> {
    static constexpr std::string_view kind = "OpenUrlArgs";
    static constexpr bool record = true;
    // The record is read straight from the JSON by the subsystem's own reader. That keeps the
    // field rules in one place, so a new field of OpenUrlArgs needs no change here.
    static Result<local_actions::OpenUrlArgs> read(const nlohmann::json& v) {
        return local_actions::read_open_url_args(v);
    }
};
// Each specialisation has to stand before the code below that first uses the Reader for its
// record. Moved under the plug-in, it would come after that use and the build would be wrong.
template <>
struct Reader<local_actions::OpenFileArgs> {
    static constexpr std::string_view kind = "OpenFileArgs";
    static constexpr bool record = true;
    static Result<local_actions::OpenFileArgs> read(const nlohmann::json& v) {
        return local_actions::read_open_file_args(v);
    }
};
template <>
struct Reader<local_actions::SaveTextFileArgs> {
    static constexpr std::string_view kind = "SaveTextFileArgs";
    static constexpr bool record = true;
    static Result<local_actions::SaveTextFileArgs> read(const nlohmann::json& v) {
        return local_actions::read_save_text_file_args(v);
    }
};
template <>
struct Reader<local_actions::RevealDownloadArgs> {
    static constexpr std::string_view kind = "RevealDownloadArgs";
    static constexpr bool record = true;
    static Result<local_actions::RevealDownloadArgs> read(const nlohmann::json& v) {
        return local_actions::read_reveal_download_args(v);
    }
};
}  // namespace halvrin::fw::ipc

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;
using local_actions::ActionDeps;
using local_actions::LocalActionsState;
using StateOf = fw::ipc::State<LocalActionsState, "LocalActionsState">;

// Each action takes one record, `args`.
template <class Record>
struct ActionArgs {
    // The page therefore wraps the record: a call of "open_url" sends {"args": {…}}, and the inner
    // object is what Reader<OpenUrlArgs> gets.
    Record args;
    static constexpr auto fields = std::tuple{field("args", &ActionArgs::args)};
};

// One action, run to its outcome; the outcome is the answer, never a refusal.
template <class Record>
using Action = rt::Task<local_actions::LocalActionOutcome> (*)(Record, std::shared_ptr<LocalActionsState>, ActionDeps);

// Everything is taken by value because a coroutine copies or moves its parameters into its own
// frame. The record, the state and the dialogs' dependencies then live until the action has
// finished, whatever the handler that started it held.
template <class Record>
rt::Task<Result<fw::JsonText>> run_action(Action<Record> action, Record args, std::shared_ptr<LocalActionsState> state,
                                          ActionDeps deps) {
    auto outcome = co_await action(std::move(args), std::move(state), std::move(deps));
    // The outcome is already JSON text and is passed on as it stands. There is no fail branch, so
    // an action that did not work shows only inside the outcome's text.
    co_return fw::JsonText::written(local_actions::serialize_outcome(outcome));
}

// The portal window's preparation: only for the deployment's base domain,
// so a page cannot have a grant made for an origin of its own choosing.
shell::PortalPreparer portal_preparer(std::shared_ptr<LocalActionsState> state,
                                      local_actions::AddCapability add_capability, std::string deployment_domain) {
    // The closure owns its copies of the grant function and the domain and shares the state, so it
    // can be called long after the setup that made it has returned.
    return [state = std::move(state), add = std::move(add_capability), deployment = std::move(deployment_domain)](
               fw::AppHandle&, std::string_view label, std::string_view address,
               std::string_view base_domain) -> std::optional<std::string> {
        // The comparison is exact, byte for byte. With the deployment domain "example.org", both
        // "portal.example.org" and "Example.org" end here without a grant.
        if (base_domain != deployment) {
            log::warn(local_actions::kLogTarget, "local-actions: Portalfenster ohne Freigabe: Basisdomain {} ist nicht {}",
                      base_domain, deployment);
            return std::nullopt;
        }
        auto parsed = url::Url::parse(address);
        // An address that does not parse gets no preparation and, unlike the domain mismatch
        // above, no log line.
        if (!parsed) return std::nullopt;
        // The raw pointer is good for the call because the closure holds a share of the state. The
        // parsed address is handed on, not the text, so the later step works on the same reading
        // that was checked here.
        return local_actions::prepare_portal_window(state.get(), label, *parsed, base_domain, add);
    };
}

}  // namespace

fw::Plugin local_actions_plugin(LocalActionsWiring wiring) {
    fw::Plugin p;
    p.name = std::string(local_actions::kPluginName);
    // The wiring is captured by value since the setup runs after this function has returned and
    // its parameter is gone.
    p.setup = [wiring](App& app) -> Status {
        auto state = local_actions::local_actions_setup();
        (void)app.state().manage(state);
        // The preparer shares the very state object managed above, so what it records there is
        // visible to the commands. The base domain is read once, here, and stays fixed in the
        // preparer.
        shell::set_portal_preparer(portal_preparer(state, wiring.add_capability, hosts::default_base_domain()));
        return {};
    };
    auto desk = wiring.desktop;
    // An empty std::function throws when called, so missing wiring gives default dependencies
    // instead. The label is looked up for each call, which ties the dialogs to the window that
    // asked.
    auto deps = [desk](const Window& w) { return desk ? desk(w.label) : ActionDeps{}; };
    auto& c = p.commands;
    (void)c.add(Sync<NoArgs, StateOf>{"status"},
                [](std::shared_ptr<LocalActionsState> s, const NoArgs&) -> Result<Json> {
                    return local_actions::to_json(local_actions::local_actions_status(*s));
                });
    (void)c.add(Async<ActionArgs<local_actions::OpenUrlArgs>, Window, StateOf>{"open_url"},
                [deps](const Window& w, std::shared_ptr<LocalActionsState> s, ActionArgs<local_actions::OpenUrlArgs> a) {
                    // The lambda is no coroutine itself: it calls deps(w) at once and passes the
                    // result by value, so neither the window reference nor the lambda's captures
                    // are needed once run_action has its arguments.
                    return run_action<local_actions::OpenUrlArgs>(&local_actions::open_url, std::move(a.args),
                                                                  std::move(s), deps(w));
                });
    (void)c.add(Async<ActionArgs<local_actions::SaveTextFileArgs>, App, Window, StateOf>{"save_text_file"},
                [deps](App&, const Window& w, std::shared_ptr<LocalActionsState> s,
                       ActionArgs<local_actions::SaveTextFileArgs> a) {
                    // The handler's parameters follow the sources listed in Async, here App,
                    // Window and the state, with the argument record last. A source added to one
                    // list must be added to the other at the same place.
                    return run_action<local_actions::SaveTextFileArgs>(&local_actions::save_text_file,
                                                                       std::move(a.args), std::move(s), deps(w));
                });
    (void)c.add(Async<ActionArgs<local_actions::OpenFileArgs>, Window, StateOf>{"open_file"},
                [deps](const Window& w, std::shared_ptr<LocalActionsState> s, ActionArgs<local_actions::OpenFileArgs> a) {
                    return run_action<local_actions::OpenFileArgs>(&local_actions::open_file, std::move(a.args),
                                                                   std::move(s), deps(w));
                });
    (void)c.add(Async<ActionArgs<local_actions::RevealDownloadArgs>, App, Window, StateOf>{"reveal_download"},
                [deps](App&, const Window& w, std::shared_ptr<LocalActionsState> s,
                       ActionArgs<local_actions::RevealDownloadArgs> a) {
                    return run_action<local_actions::RevealDownloadArgs>(&local_actions::reveal_download,
                                                                         std::move(a.args), std::move(s), deps(w));
                });
    // At this point the commands are in place but the state is not; it exists only once the setup
    // has run.
    return p;
}

}  // namespace halvrin::app::commands
