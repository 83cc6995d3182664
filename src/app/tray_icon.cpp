/*
 * Supplies the tray image by decoding the embedded PNG, with the shell's fallback picture when
 * decoding yields nothing.
 */
#include "app/tray_icon.hpp"

#include "app/shell/tray_dot.hpp"
#include "framework/gtk/tray.hpp"

namespace halvrin::app {

namespace {

const unsigned char kTrayIconPng[] = {
#include "app/tray_icon_png.inc"
};

}  // namespace

fw::Image tray_icon() {
    if (auto icon = fw::gtk::decode_png(kTrayIconPng, sizeof kTrayIconPng)) return std::move(*icon);
    return shell::fallback_tray_icon();
}

}  // namespace halvrin::app
