// The plug-in "deep-link": the program's URL schemes, the links the process
// was started with, links from second starts, and the desktop registration
// of the schemes (a .desktop file with x-scheme-handler/<scheme>).
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::fw::plugins {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLinks {
public:
    using Listener = std::function<void(const nlohmann::json& urls)>;

    explicit DeepLinks(std::vector<std::string> schemes);

    // With exactly one argument after the program path that parses as a URL
    // of one of the schemes: that URL (serialised) becomes the current list
    // and the listeners get "deep-link://new-url" with it. True when it did.
    bool take_args(const std::vector<std::string>& args);

    std::vector<std::string> current() const;
    // Adds a listener of "deep-link://new-url" (for the life of the process).
    void listen(Listener listener);

private:
    std::vector<std::string> schemes_;
    mutable std::mutex mu_;
    std::vector<std::string> current_;
    std::vector<Listener> listeners_;
};

// The desktop entry that registers the schemes for `exec_path`: Name, Exec
// with the path quoted and "%u", MimeType with x-scheme-handler/<scheme>.
std::string scheme_handler_entry(std::string_view name, std::string_view exec_path,
                                 const std::vector<std::string>& schemes);
// Quotes one argument for the Exec key of a desktop entry.
std::string desktop_exec_quote(std::string_view arg);

// Writes "$XDG_DATA_HOME/applications/{identifier}-handler.desktop".
Status register_scheme_handler(std::string_view identifier, std::string_view name, std::string_view exec_path,
                               const std::vector<std::string>& schemes);

std::string scheme_handler_path(std::string_view identifier);

struct SchemeRegistration {
    std::string identifier;
    std::string name;
    std::string exec_path;
    std::vector<std::string> schemes;
};

// The installed program's own desktop entry, "applications/{identifier}.desktop"
// in the data folder beside the program ("<prefix>/share" for
// "<prefix>/bin/…"), in $XDG_DATA_HOME or in one of $XDG_DATA_DIRS, when
// its MimeType names x-scheme-handler/<scheme> for every scheme; the first
// found. Nothing when there is none: the program runs from its build folder.
std::optional<std::string> installed_scheme_entry(const SchemeRegistration& reg);

// Registers the schemes with the desktop: with an installed entry that
// handles them, nothing is written and a handler entry left by an earlier
// start is removed (it would shadow the installed one); without one, the
// handler entry is written.
Status register_schemes(const SchemeRegistration& reg);

// The plug-in; `links` is shared with the program, which reads and listens.
// Set-up registers the schemes with the desktop (register_schemes) and takes
// the start link. Commands: "get_current" (the current links or null),
// "is_registered" (by the handler entry or the installed entry), "register"
// (as set-up does) and "unregister" (removes the handler entry; an installed
// entry stays), each with `protocol`, one of the schemes.
Plugin deep_link_plugin(std::shared_ptr<DeepLinks> links, std::vector<std::string> own_args,
                        SchemeRegistration registration);

}  // namespace halvrin::fw::plugins
