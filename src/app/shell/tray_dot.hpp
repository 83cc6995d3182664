// The tray's status dot and the texts the pages set on the tray.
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

class TrayIcon;

// Managed state of the tray: the plain icon and the tray to paint on.
struct TrayState {
    std::vector<std::uint8_t> base_rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<TrayIcon> tray;  // null: the tray "main" is gone
};

// The command: dot, tooltip and first menu line. Errors: "tray not ready",
// "tray not found", or the tray's own error text.
Status tray_device_status(fw::AppHandle& app, std::string_view level, std::string_view tooltip, std::string_view menu);

// The tray's menu items ("device", "show", "hide", "quit") and icon double click.
void handle_tray_menu_event(fw::AppHandle& app, std::string_view id);
void handle_tray_double_click(fw::AppHandle& app);

}  // namespace halvrin::app::shell
