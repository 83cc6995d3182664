/*
 * Creates the tray icon, keeps its state current and reacts to its menu. build_tray stores the
 * undecorated icon and the tray handle as managed TrayState, so it has to succeed before
 * tray_device_status can work. Each status update draws a coloured dot on a fresh copy of that
 * icon, then sets title and device text. Menu ids link the entries made in build_tray to
 * handle_tray_menu_event.
 */
#include "app/shell/tray_dot.hpp"

#include "app/shell/windows.hpp"
#include "core/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvrin::app::shell {

// Paints a filled disc with a white ring into the bottom right corner, the ring touching both
// edges. A 32 x 32 icon gets radius 7.04, ring 1.6 and a centre at 32 - 8.64 = 23.36 on both axes.
// An empty image or a buffer that is too short is left unchanged.
void draw_status_dot(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
    if (width == 0 || height == 0) return;
    // 64-bit size arithmetic: width x height x 4 overflows 32 bits for large
    // icons, which would let a short buffer pass the check.
    const std::uint64_t needed = std::uint64_t{width} * std::uint64_t{height} * 4u;
    if (rgba.size() < needed) return;
    const float w_f = static_cast<float>(width);
    const float h_f = static_cast<float>(height);
    const float m = std::min(w_f, h_f);
    const float r = 0.22f * m;
    // The ring is at least one pixel wide: 5 percent of a 4-pixel icon would be 0.2 and hardly
    // show.
    const float ring = std::max(0.05f * m, 1.0f);
    const float outer = ring + r;
    const float ox = (r - w_f) + ring;
    const float oy = (r - h_f) + ring;
    // The colour holds red in its lowest byte, so 0x4545D6 is red 0xD6, green 0x45, blue 0x45.
    const auto cr = static_cast<std::uint8_t>(colour & 0xFF);
    const auto cg = static_cast<std::uint8_t>((colour >> 8) & 0xFF);
    const auto cb = static_cast<std::uint8_t>((colour >> 16) & 0xFF);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Distances are measured from pixel centres, hence the 0.5; oy shifts the origin to the
        // disc's centre.
        const float dy = (static_cast<float>(y) + 0.5f) + oy;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float dx = (static_cast<float>(x) + 0.5f) + ox;
            const float d = std::sqrt(dx * dx + dy * dy);
            const std::uint64_t i = (std::uint64_t{y} * width + x) * 4u;
            if (d <= r) {
                rgba[i] = cr;
                rgba[i + 1] = cg;
                rgba[i + 2] = cb;
                rgba[i + 3] = 255;
            } else if (d <= outer) {
                rgba[i] = rgba[i + 1] = rgba[i + 2] = rgba[i + 3] = 255;
            }
        }
    }
}

std::optional<std::uint32_t> status_colour(std::string_view level) {
    if (level == "error") return 0x4545D6u;
    if (level == "warn") return 0x00A1E0u;
    if (level == "ok") return 0x5B9E2Eu;
    return std::nullopt;
}

std::string tray_tooltip_text(std::string_view tooltip) {
    auto t = text::strip_control_chars(tooltip, 120);
    if (t.empty()) return std::string(kTrayTooltip);
    return fmt::format("{} – {}", kTrayTooltip, t);
}

fw::Image fallback_tray_icon() {
    fw::Image icon;
    icon.width = icon.height = 4;
    // Sixteen opaque pixels of four bytes make the 64 bytes that draw_status_dot requires for 4 x
    // 4.
    for (int i = 0; i < 16; ++i) icon.rgba.insert(icon.rgba.end(), {59, 130, 246, 255});
    return icon;
}

Status build_tray(fw::AppHandle& app, const std::string& identifier, const std::string& icon_dir, fw::Image icon) {
    fw::TraySpec spec;
    spec.id = identifier;
    spec.title = std::string(kTrayTooltip);
    // Copied here because the same icon is moved into the state below, as the base for later dots.
    spec.icon = icon;
    spec.menu = {{"device", std::string(kDeviceItemText)},
                 {"", ""},
                 {"show", "Anzeigen"},
                 {"hide", "Minimieren"},
                 {"quit", "Beenden"}};
    spec.activate_item = "show";
    spec.icon_dir = icon_dir;
    auto tray = app.create_tray(spec, handle_tray_menu_event);
    if (!tray) return fail(tray.error());
    auto state = std::make_shared<TrayState>();
    state->base = std::move(icon);
    state->tray = std::move(*tray);
    app.state().manage(state);
    return {};
}

Status tray_device_status(fw::AppHandle& app, std::string_view level, std::string_view tooltip, std::string_view menu) {
    auto state = app.state().get<TrayState>();
    if (!state) return fail("tray not ready");
    if (!state->tray) return fail("tray not found");
    // Drawing on a copy keeps the base clean, so dots do not pile up, and a level without a colour
    // brings back the plain icon.
    auto image = state->base;
    if (auto colour = status_colour(level)) draw_status_dot(image.rgba, image.width, image.height, *colour);
    if (auto s = state->tray->set_image(image); !s) return s;
    if (auto s = state->tray->set_title(tray_tooltip_text(tooltip)); !s) return s;
    auto item = text::strip_control_chars(menu, 120);
    // An empty device text keeps the entry's previous wording. Steps that succeeded before a later
    // one fails stay in effect.
    if (!item.empty()) {
        if (auto s = state->tray->set_item_text("device", item); !s) return s;
    }
    return {};
}

void handle_tray_menu_event(fw::AppHandle& app, std::string_view id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "hide") {
        if (app.has_window("main")) (void)app.hide_window("main");
    } else if (id == "quit") {
        app.exit(0);
    } else if (id == "device") {
        show_main_window(app);
        // The window is shown first, so the page that receives the event is meant to be visible by
        // then.
        app.emit("open-device-view", nullptr);
    }
}

void handle_tray_double_click(fw::AppHandle& app) { show_main_window(app); }

}  // namespace halvrin::app::shell
