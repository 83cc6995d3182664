// What the shell needs from the desktop beyond the framework's application
// handle: window operations the handle does not carry (unminimise, navigate,
// a per-window start script) and the tray. The GTK program registers one
// Desktop as managed state; tests register a fake.
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::app::shell {

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status navigate_window(std::string_view label, std::string_view url) = 0;
    // The address the window's web view shows now.
    virtual Result<std::string> window_url(std::string_view label) {
        return fail(fmt::format("window not found: {}", label));
    }
    // Builds a window; `init_script` runs in its main frame before the page's
    // own scripts.
    virtual Status create_window(const fw::WindowSpec& spec, const std::optional<std::string>& init_script) = 0;
};

// The tray icon "main" as the shell drives it.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // RGBA pixels, 4 bytes a pixel, rows from the top.
    virtual Status set_image(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) = 0;
    virtual Status set_tooltip(std::string_view text) = 0;
    virtual Status set_device_text(std::string_view text) = 0;
};

// The Desktop registered with the application, or null.
Desktop* desktop_of(fw::AppHandle& app);

}  // namespace halvrin::app::shell
