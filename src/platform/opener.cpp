/*
 * Checks a target, builds the xdg-open argument vector from it and has GLib spawn that without
 * waiting.
 */
#include "platform/opener.hpp"

#include <glib.h>

namespace halvrin::platform {

Result<std::vector<std::string>> opener_argv(std::string_view target) {
    if (target.empty()) return fail("nothing to open");
    if (target.front() == '-') return fail("cannot open a target that starts with \"-\"");
    if (target.find('\0') != std::string_view::npos) return fail("cannot open a target holding a NUL character");
    return std::vector<std::string>{"xdg-open", std::string(target)};
}

Status open_with_default_handler(std::string_view target) {
    auto argv = opener_argv(target);
    if (!argv) return fail(argv.error());
    std::vector<gchar*> raw;
    // These pointers borrow the strings in argv, which must stay alive and unchanged until the
    // spawn call returns.
    for (auto& a : *argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    GError* error = nullptr;
    // Success means only that the process started; what xdg-open does afterwards, including its
    // exit status, is not seen here.
    gboolean ok = g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
    if (!ok) {
        std::string e = error ? error->message : "cannot start the opener";
        if (error) g_error_free(error);
        return fail(e);
    }
    return {};
}

}  // namespace halvrin::platform
