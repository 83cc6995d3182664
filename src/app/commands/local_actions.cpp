// The local actions (src/local_actions) reach the pages as the plug-in
// "local-actions" ("plugin:local-actions|open_url", …), never as bare
// commands: the portal window's origin gets them through a run-time grant.
// Their table is declared here; each command answers
// "<name>: noch nicht verfügbar" until the subsystem is built, which then
// adds its managed state to the rows, registers the handlers and has start-up
// add the plug-in (today no page can reach it).
#include "app/commands/commands.hpp"

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;

// Each action takes one record, `args`, read by the subsystem's reader.
template <fw::ipc::Name Record>
struct ActionArgs {
    fw::ipc::Unread<Record> args;
    static constexpr auto fields = std::tuple{field("args", &ActionArgs::args)};
};

rt::Task<Result<Json>> unavailable(std::string_view name) { co_return fail(not_available_text(name)); }

}  // namespace

fw::Plugin local_actions_plugin() {
    fw::Plugin p;
    p.name = "local-actions";
    p.setup = [](App&) -> Status { return {}; };
    auto& c = p.commands;
    (void)c.add(Sync<NoArgs>{"status"}, [](const NoArgs&) -> Result<Json> { return fail(not_available_text("status")); });
    (void)c.add(Async<ActionArgs<"OpenUrlArgs">, Window>{"open_url"},
                [](const Window&, ActionArgs<"OpenUrlArgs">) { return unavailable("open_url"); });
    (void)c.add(Async<ActionArgs<"OpenFileArgs">, Window>{"open_file"},
                [](const Window&, ActionArgs<"OpenFileArgs">) { return unavailable("open_file"); });
    (void)c.add(Async<ActionArgs<"SaveTextFileArgs">, App, Window>{"save_text_file"},
                [](App&, const Window&, ActionArgs<"SaveTextFileArgs">) { return unavailable("save_text_file"); });
    (void)c.add(Async<ActionArgs<"RevealDownloadArgs">, App, Window>{"reveal_download"},
                [](App&, const Window&, ActionArgs<"RevealDownloadArgs">) { return unavailable("reveal_download"); });
    return p;
}

}  // namespace halvrin::app::commands
