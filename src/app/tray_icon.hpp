// The program's tray image.
#pragma once

#include "framework/tray.hpp"

#include <span>

namespace halvrin::app {

// The embedded tray image as RGBA pixels, or the shell's fallback image when
// it cannot be decoded.
fw::Image tray_icon();

// The program's icon as PNG bytes (the tray's image without its dot): the
// windows' icon when the icon theme has none.
std::span<const unsigned char> app_icon_png();

}  // namespace halvrin::app
