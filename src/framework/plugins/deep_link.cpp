#include "framework/plugins/deep_link.hpp"

#include "core/url/url.hpp"
#include "framework/plugins/files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvrin::fw::plugins {

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

bool DeepLinks::take_args(const std::vector<std::string>& args) {
    if (args.size() != 2) return false;
    auto parsed = url::Url::parse(args[1]);
    if (!parsed || std::find(schemes_.begin(), schemes_.end(), parsed->scheme()) == schemes_.end()) return false;
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mu_);
        current_ = {parsed->href()};
        listeners = listeners_;
    }
    auto payload = nlohmann::json::array({parsed->href()});
    for (const auto& l : listeners) l(payload);
    return true;
}

std::vector<std::string> DeepLinks::current() const {
    std::lock_guard lock(mu_);
    return current_;
}

void DeepLinks::listen(Listener listener) {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
}

std::string desktop_exec_quote(std::string_view arg) {
    // Desktop entry Exec quoting: double quotes around, with ", `, $ and a
    // backslash escaped by a backslash; every backslash is then doubled for the
    // string value level of the key file. "%" is written "%%".
    std::string inner;
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') inner.push_back('\\');
        if (c == '%') inner.push_back('%');
        inner.push_back(c);
    }
    std::string out = "\"";
    for (char c : inner) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

namespace {
// Control characters would break the key file's lines.
std::string one_line(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
    }
    return out;
}
}  // namespace

std::string scheme_handler_entry(std::string_view name, std::string_view exec_path,
                                 const std::vector<std::string>& schemes) {
    std::string mime;
    for (const auto& s : schemes) mime += fmt::format("x-scheme-handler/{};", one_line(s));
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
        one_line(name), desktop_exec_quote(one_line(exec_path)), mime);
}

Status register_scheme_handler(std::string_view identifier, std::string_view name, std::string_view exec_path,
                               const std::vector<std::string>& schemes) {
    auto dir = data_home() + "/applications";
    if (auto s = make_dirs(dir); !s) return s;
    return write_file_atomic(fmt::format("{}/{}-handler.desktop", dir, identifier),
                             scheme_handler_entry(name, exec_path, schemes), 0644);
}

Plugin deep_link_plugin(std::shared_ptr<DeepLinks> links, std::vector<std::string> own_args) {
    Plugin p;
    p.name = "deep-link";
    p.setup = [links, own_args = std::move(own_args)](AppHandle&) -> Status {
        links->take_args(own_args);
        return {};
    };
    return p;
}

}  // namespace halvrin::fw::plugins
