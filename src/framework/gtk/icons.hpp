// Images for the desktop: PNG bytes as RGBA pixels, and the program's window
// icon. Nothing here needs a display, so it may run before the application
// exists (the window icon is loaded while the start-up context is built).
#pragma once

#include "framework/tray.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace halvrin::fw::gtk {

// A PNG image as RGBA pixels; nothing when it cannot be decoded.
std::optional<Image> decode_png(const unsigned char* data, std::size_t size);

// The desktop's standard size of a window icon in pixels (32 when it reports
// none).
int standard_icon_size();

// The program's window icon at the standard size: `icon_name` from the
// installed icon themes, else the PNG `built_in` scaled to that size;
// nothing, after a warning, when neither can be loaded.
std::optional<Image> load_window_icon(std::string_view icon_name, std::span<const unsigned char> built_in);

}  // namespace halvrin::fw::gtk
