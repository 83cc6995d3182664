// The tray on the desktop's StatusNotifier host (libayatana-appindicator):
// the indicator's title is the tooltip, its menu the items the tray was
// made with, and a double click on the icon (the indicator's secondary
// activation) chooses its activate item. Each new image goes to a new icon file so that
// the desktop notices the change.
#pragma once

#include "framework/app_handle.hpp"
#include "framework/gtk/icons.hpp"
#include "framework/tray.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace halvrin::fw::gtk {

// Builds the tray; main thread. `app` is handed to `on_item`.
Result<std::shared_ptr<TrayIcon>> make_tray(AppHandle& app, const TraySpec& spec, TrayMenuHandler on_item);

}  // namespace halvrin::fw::gtk
