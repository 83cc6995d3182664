#include "framework/plugins/shell_open.hpp"

#include "core/url/url.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace halvrin::fw::plugins {

Result<std::string> checked_open_target(std::string_view link) {
    auto parsed = url::Url::parse(link);
    if (!parsed) return fail(parsed.error());
    const auto& s = parsed->scheme();
    if (s != "http" && s != "https" && s != "mailto" && s != "tel") {
        return fail(fmt::format("scheme not allowed: {}", s));
    }
    return parsed->href();
}

Result<std::vector<std::string>> open_command(std::string_view link) {
    auto target = checked_open_target(link);
    if (!target) return fail(target.error());
    // "--" is not understood by xdg-open; the serialised URL never starts
    // with "-", since it starts with its scheme.
    return std::vector<std::string>{"xdg-open", *target};
}

Status open_external(std::string_view link) {
    auto argv = open_command(link);
    if (!argv) return fail(argv.error());
    std::vector<gchar*> raw;
    for (auto& a : *argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    GError* error = nullptr;
    gboolean ok = g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
    if (!ok) {
        std::string e = error ? error->message : "cannot start the opener";
        if (error) g_error_free(error);
        return fail(e);
    }
    return {};
}

Plugin shell_plugin() {
    Plugin p;
    p.name = "shell";
    p.setup = [](AppHandle&) -> Status { return {}; };
    p.commands = [](std::string_view command, InvokeRequest& request, const Responder& r) -> bool {
        if (command != "open") return false;
        if (!request.args.is_object() || !request.args.contains("path") || !request.args["path"].is_string()) {
            r.reject("command open missing required key path");
            return true;
        }
        auto s = open_external(request.args["path"].get<std::string>());
        s ? r.resolve(nullptr) : r.reject(s.error());
        return true;
    };
    return p;
}

}  // namespace halvrin::fw::plugins
