// A window a page asks for ("plugin:window|create",
// "plugin:webview|create_webview_window"): its options read into a
// WindowSpec, within bounds, on the app's pages or an http(s) address, and
// never under a label the program keeps for its own windows.
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw::plugins {

// Labels a page may not create: exact labels and label prefixes.
struct ReservedLabels {
    std::vector<std::string> labels;
    std::vector<std::string> prefixes;
    bool reserved(std::string_view label) const;
};

inline constexpr std::size_t kMaxLabelBytes = 64;
inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr double kMaxWindowExtent = 16384;

// A label: 1 to 64 of ASCII letters, digits, '-', '/', ':' and '_'.
bool valid_window_label(std::string_view label);

// The options object: `label` (required), `url` (an embedded page path such
// as "hub/index.html", or an http or https address; default "index.html"),
// `title`, `width`, `height` (1 to 16384), `x`, `y` (±16384), and the flags
// `center`, `visible`, `resizable`, `decorations`, `focus`, `maximized`,
// `fullscreen`, `alwaysOnTop`, `skipTaskbar`, `closable`, `maximizable`,
// `minimizable`. Error texts name the key.
Result<WindowSpec> window_spec_from(const nlohmann::json& options, const ReservedLabels& reserved);

// An embedded page path or an http(s) address a page may open.
Status check_window_url(std::string_view url);

}  // namespace halvrin::fw::plugins
