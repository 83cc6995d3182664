/*
 * Turns a local path into a URI and has GIO launch the default handler for it; the path opener is
 * the URI opener with that conversion in front. GLib failures come back as text, and the GError is
 * freed on the way.
 */
#include "platform/gio_opener.hpp"

#include <gio/gio.h>

namespace halvrin::platform {
namespace {

std::string take_error(GError* error, const char* fallback) {
    // The message belongs to the error, so it is copied before the free.
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

Status open_uri_with_default_handler(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return fail(take_error(error, "no default handler"));
    }
    return {};
}

Result<std::string> file_uri_of(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) return fail(take_error(error, "not an absolute path"));
    std::string out(uri);
    g_free(uri);
    return out;
}

Status open_path_with_default_handler(const std::string& path) {
    auto uri = file_uri_of(path);
    if (!uri) return fail(std::move(uri).error());
    return open_uri_with_default_handler(*uri);
}

}  // namespace halvrin::platform
