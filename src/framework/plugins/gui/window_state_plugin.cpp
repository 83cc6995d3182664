/*
 * Answers three page commands over one shared keeper of window states. Saving refreshes the keeper
 * from the windows and then writes its file, while restoring narrows the requested flags before
 * handing them to the keeper.
 */
#include "framework/plugins/gui/window_state_plugin.hpp"

#include <fmt/format.h>

namespace halvrin::fw::plugins {

namespace {

using Json = nlohmann::json;

struct SaveArgs {
    std::uint32_t flags = 0;
    static constexpr auto fields = std::tuple{ipc::field("flags", &SaveArgs::flags)};
};
struct RestoreArgs {
    std::string label;
    std::uint32_t flags = 0;
    static constexpr auto fields =
        std::tuple{ipc::field("label", &RestoreArgs::label), ipc::field("flags", &RestoreArgs::flags)};
};

}  // namespace

Plugin window_state_plugin(gtk::App& app, std::shared_ptr<WindowStateKeeper> keeper) {
    Plugin p;
    p.name = "window-state";
    p.setup = [](AppHandle&) -> Status { return {}; };
    // The handlers hold the application as a plain pointer, so it must outlive this plug-in's
    // commands; the keeper is shared by ownership.
    auto* a = &app;
    (void)p.commands.add(ipc::Sync<ipc::NoArgs>{"filename"},
                         [](const ipc::NoArgs&) -> Result<Json> { return std::string(kWindowStateFile); });
    (void)p.commands.add(ipc::Sync<SaveArgs>{"save_window_state"}, [a, keeper](const SaveArgs&) -> Result<Json> {
        // Capturing comes first because saving writes only what the keeper already holds.
        for (const auto& label : a->window_labels()) keeper->capture(*a, label);
        keeper->save();
        return Json(nullptr);
    });
    (void)p.commands.add(ipc::Sync<RestoreArgs>{"restore_state"}, [a, keeper](const RestoreArgs& args) -> Result<Json> {
        if (!a->has_window(args.label)) return fail(fmt::format("window not found: {}", args.label));
        // Bits outside the known states are dropped, so a page may send any number.
        std::uint32_t flags = args.flags & kAllStates;
        // Visibility only goes one way from a page: a kept hidden state is not applied.
        if (auto it = keeper->states().find(args.label); it != keeper->states().end() && !it->second.visible) {
            flags &= ~std::uint32_t{kVisible};
        }
        // The result is ignored: a window without a kept state also answers null.
        keeper->restore(*a, args.label, flags);
        return Json(nullptr);
    });
    return p;
}

}  // namespace halvrin::fw::plugins
