// The program's tray image.
#pragma once

#include "framework/tray.hpp"

namespace halvrin::app {

// The embedded tray image as RGBA pixels, or the shell's fallback image when
// it cannot be decoded.
fw::Image tray_icon();

}  // namespace halvrin::app
