// The tray on the desktop's StatusNotifier host (libayatana-appindicator):
// the indicator's title is the tooltip, its menu the spec's items, and a
// double click on the icon (the indicator's secondary activation) chooses
// the spec's activate item. Each new image goes to a new icon file so that
// the desktop notices the change.
#pragma once

#include "framework/app_handle.hpp"
#include "framework/tray.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace halvrin::fw::gtk {

// Builds the tray; main thread. `app` is handed to `on_item`.
Result<std::shared_ptr<TrayIcon>> make_tray(AppHandle& app, const TraySpec& spec, TrayMenuHandler on_item);

// A PNG image as RGBA pixels; nothing when it cannot be decoded.
std::optional<Image> decode_png(const unsigned char* data, std::size_t size);

}  // namespace halvrin::fw::gtk
