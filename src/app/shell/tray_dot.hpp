// The tray "main": its texts and menu, the status dot painted on its icon,
// and what its menu items do. The framework shows it (AppHandle::create_tray).
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::app::shell {

// Paints an opaque dot of `colour` (R in the lowest byte, then G, then B)
// with a white ring into the bottom-right corner. A buffer shorter than
// width x height x 4 bytes is left unchanged.
void draw_status_dot(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, std::uint32_t colour);

// The dot colour of a status level ("error", "warn", "ok"), or none.
std::optional<std::uint32_t> status_colour(std::string_view level);

// "Halvrin.Dorv – {}" with the tooltip's first 120 non-control characters,
// or "Halvrin.Dorv" when none are left.
std::string tray_tooltip_text(std::string_view tooltip);

inline constexpr std::string_view kTrayTooltip = "Halvrin.Dorv";
inline constexpr std::string_view kDeviceItemText = "Gerät: …";

// Sixteen opaque pixels of (59, 130, 246): the icon when the embedded image
// cannot be decoded.
fw::Image fallback_tray_icon();

// Managed state of the tray: the plain icon and the tray to paint on.
struct TrayState {
    fw::Image base;
    std::shared_ptr<fw::TrayIcon> tray;  // null: the tray "main" is gone
};

// Builds the tray "main" with `icon` (menu "Gerät: …", separator,
// "Anzeigen", "Minimieren", "Beenden"; a double click does what "Anzeigen"
// does) and registers the TrayState; main thread. `icon_dir` is a private
// folder for the icon files the desktop reads.
Status build_tray(fw::AppHandle& app, const std::string& identifier, const std::string& icon_dir, fw::Image icon);

// The command: dot, tooltip and first menu line. Errors: "tray not ready",
// "tray not found", or the tray's own error text.
Status tray_device_status(fw::AppHandle& app, std::string_view level, std::string_view tooltip, std::string_view menu);

// The tray's menu items ("device", "show", "hide", "quit") and icon double click.
void handle_tray_menu_event(fw::AppHandle& app, std::string_view id);
void handle_tray_double_click(fw::AppHandle& app);

}  // namespace halvrin::app::shell
