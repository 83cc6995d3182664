// The tray icon "main" on the desktop's StatusNotifier (libayatana-appindicator):
// menu "Gerät: …", separator, "Anzeigen", "Minimieren", "Beenden"; the
// tooltip is the indicator's title, a double click its secondary activation.
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace halvrin::app {

struct DecodedIcon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The embedded tray image decoded to RGBA pixels, or the fallback image.
DecodedIcon tray_icon();

// Builds the menu and the icon and registers the shell's TrayState; main
// thread. `icon_dir` is a private folder for the icon files the indicator
// reads.
Status build_tray(fw::AppHandle& app, const std::string& identifier, const std::string& icon_dir);

}  // namespace halvrin::app
