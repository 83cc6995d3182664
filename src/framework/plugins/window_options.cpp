/*
 * Turns the JSON options of a requested window into a `WindowSpec`, or into an error that names
 * the option at fault. `window_spec_from` drives the work: it settles the required label first, by
 * form and then against the reserved ones, and goes on to the address, the title, the numbers and
 * the flags. The first option that fails ends the reading, so a caller gets either a complete spec
 * or none. Keys it does not know are ignored.
 */
#include "framework/plugins/window_options.hpp"

#include "core/url/url.hpp"

#include <fmt/format.h>

#include <cmath>

namespace halvrin::fw::plugins {

// Both comparisons are byte for byte, so a label that differs in case is not reserved. An empty
// string among the prefixes would reserve every label.
bool ReservedLabels::reserved(std::string_view label) const {
    for (const auto& l : labels) {
        if (label == l) return true;
    }
    for (const auto& p : prefixes) {
        if (label.starts_with(p)) return true;
    }
    return false;
}

bool valid_window_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    for (char c : label) {
        // Spelled-out ASCII ranges keep the locale out of the decision and refuse the bytes of a
        // multi-byte UTF-8 letter.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Status check_window_url(std::string_view url) {
    if (url.size() > 2048) return fail("url too long");
    // The colon alone decides the branch: "hub/index.html" has none and is a page path, while
    // "file:x" goes on to the URL parser and the scheme test. A page path with a colon anywhere,
    // even in its query, is therefore read as an address.
    if (url.find(':') == std::string_view::npos) {
        // An embedded page, by its path.
        if (url.find('\\') != std::string_view::npos) return fail("invalid page path");
        return {};
    }
    auto parsed = url::Url::parse(url);
    if (!parsed) return fail(fmt::format("invalid url: {}", parsed.error()));
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return fail(fmt::format("scheme not allowed: {}", parsed->scheme()));
    }
    return {};
}

Result<WindowSpec> window_spec_from(const nlohmann::json& o, const ReservedLabels& reserved) {
    if (!o.is_object()) return fail("invalid window options: expected an object");
    auto bad = [](std::string_view key, std::string_view why) {
        return fail(fmt::format("invalid window option `{}`: {}", key, why));
    };
    WindowSpec s;
    if (!o.contains("label") || !o["label"].is_string()) return bad("label", "a text is required");
    s.label = o["label"].get<std::string>();
    if (!valid_window_label(s.label)) {
        return bad("label", "1 to 64 letters, digits, '-', '/', ':' or '_'");
    }
    if (reserved.reserved(s.label)) return bad("label", "the label belongs to the program");

    s.url = "index.html";
    if (o.contains("url") && !o["url"].is_null()) {
        if (!o["url"].is_string()) return bad("url", "expected a text");
        s.url = o["url"].get<std::string>();
        if (auto st = check_window_url(s.url); !st) return bad("url", st.error());
    }
    if (o.contains("title") && !o["title"].is_null()) {
        if (!o["title"].is_string()) return bad("title", "expected a text");
        s.title = o["title"].get<std::string>();
        if (s.title.size() > kMaxTitleBytes) return bad("title", "too long");
    }
    // The result has three outcomes: an error, an empty optional for a key that is absent or null,
    // and a value within both bounds inclusive.
    auto number = [&](const char* key, double lo, double hi) -> Result<std::optional<double>> {
        if (!o.contains(key) || o[key].is_null()) return std::optional<double>();
        if (!o[key].is_number()) return bad(key, "expected a number");
        double v = o[key].get<double>();
        // NaN compares false with both bounds, so only the `isfinite` test stops it.
        if (!std::isfinite(v) || v < lo || v > hi) return bad(key, fmt::format("must lie between {} and {}", lo, hi));
        return std::optional<double>(v);
    };
    for (auto [key, member] : {std::pair{"width", &WindowSpec::width}, std::pair{"height", &WindowSpec::height}}) {
        auto v = number(key, 1, kMaxWindowExtent);
        if (!v) return fail(v.error());
        // A missing size keeps the default of `WindowSpec`; a missing position, below, is stored
        // as an empty optional and stays distinct from 0.
        if (*v) s.*member = **v;
    }
    for (auto [key, member] : {std::pair{"x", &WindowSpec::x}, std::pair{"y", &WindowSpec::y}}) {
        auto v = number(key, -kMaxWindowExtent, kMaxWindowExtent);
        if (!v) return fail(v.error());
        s.*member = *v;
    }
    const std::pair<const char*, bool WindowSpec::*> flags[] = {
        {"center", &WindowSpec::center},           {"visible", &WindowSpec::visible},
        {"resizable", &WindowSpec::resizable},     {"decorations", &WindowSpec::decorations},
        {"focus", &WindowSpec::focus},             {"maximized", &WindowSpec::maximized},
        {"fullscreen", &WindowSpec::fullscreen},   {"alwaysOnTop", &WindowSpec::always_on_top},
        {"skipTaskbar", &WindowSpec::skip_taskbar}, {"closable", &WindowSpec::closable},
        {"maximizable", &WindowSpec::maximizable}, {"minimizable", &WindowSpec::minimizable},
    };
    for (const auto& [key, member] : flags) {
        // Null counts as absent here too, which leaves the spec's own default in place.
        if (!o.contains(key) || o[key].is_null()) continue;
        if (!o[key].is_boolean()) return bad(key, "expected true or false");
        s.*member = o[key].get<bool>();
    }
    return s;
}

}  // namespace halvrin::fw::plugins
