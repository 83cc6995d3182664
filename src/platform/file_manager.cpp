/*
 * Asks the desktop's file manager over the session bus to show items, and falls back to the
 * default handler when that fails. The bus call is synchronous and blocks the calling thread until
 * an answer or the time-out.
 */
#include "platform/file_manager.hpp"

#include "core/log.hpp"
#include "platform/gio_opener.hpp"

#include <gio/gio.h>

namespace halvrin::platform {
namespace {

constexpr std::string_view kLogTarget = "halvrin_desktop_lib::platform";

// Takes ownership of the error: the message is copied before the error that holds it is freed. The
// fallback serves when there is no message.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

Status file_manager_show_items(const std::vector<std::string>& uris, std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return fail(take_error(error, "no session bus"));

    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
    // "(ass)" is the URI array followed by one string. g_variant_new finishes the builder, and the
    // call takes over the floating result, so neither is freed here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeout.count()), nullptr, &error);
    // Released before the reply is tested, so that both outcomes give back the reference.
    g_object_unref(bus);
    if (reply == nullptr) return fail(take_error(error, "ShowItems failed"));
    g_variant_unref(reply);
    return {};
}

Status reveal_in_file_manager(const std::string& path, std::chrono::milliseconds timeout) {
    auto uri = file_uri_of(path);
    if (!uri) return fail(std::move(uri).error());
    auto shown = file_manager_show_items({*uri}, timeout);
    // Any bus failure leads to the fallback, a time-out included; a path that cannot become a URI
    // has already returned its error.
    if (shown) return shown;
    log::debug(kLogTarget, "file manager not reached ({}); opening the folder instead", shown.error());
    return open_path_with_default_handler(path);
}

}  // namespace halvrin::platform
