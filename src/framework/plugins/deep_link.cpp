#include "framework/plugins/deep_link.hpp"

#include "core/log.hpp"
#include "core/url/url.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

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

std::string scheme_handler_path(std::string_view identifier) {
    return fmt::format("{}/applications/{}-handler.desktop", platform::data_home(), identifier);
}

Status register_scheme_handler(std::string_view identifier, std::string_view name, std::string_view exec_path,
                               const std::vector<std::string>& schemes) {
    if (auto s = platform::make_dirs(platform::data_home() + "/applications"); !s) return s;
    return platform::write_file_atomic(scheme_handler_path(identifier), scheme_handler_entry(name, exec_path, schemes), 0644);
}

Plugin deep_link_plugin(std::shared_ptr<DeepLinks> links, std::vector<std::string> own_args,
                        SchemeRegistration reg) {
    Plugin p;
    p.name = "deep-link";
    p.setup = [links, own_args = std::move(own_args), reg](AppHandle&) -> Status {
        if (auto s = register_scheme_handler(reg.identifier, reg.name, reg.exec_path, reg.schemes); !s) {
            log::warn(log::kAppTarget, "deep-link register: {}", s.error());
        }
        links->take_args(own_args);
        return {};
    };
    p.commands = [links, reg](std::string_view command, InvokeRequest& request, const Responder& r) -> bool {
        if (command == "get_current") {
            auto current = links->current();
            r.resolve(current.empty() ? nlohmann::json(nullptr) : nlohmann::json(current));
            return true;
        }
        if (command != "is_registered" && command != "register" && command != "unregister") return false;
        const auto& args = request.args;
        if (!args.is_object() || !args.contains("protocol") || !args["protocol"].is_string()) {
            r.reject(fmt::format("command {} missing required key {}", command, "protocol"));
            return true;
        }
        auto protocol = args["protocol"].get<std::string>();
        if (std::find(reg.schemes.begin(), reg.schemes.end(), protocol) == reg.schemes.end()) {
            r.reject("unknown protocol");
            return true;
        }
        auto path = scheme_handler_path(reg.identifier);
        if (command == "is_registered") {
            r.resolve(::access(path.c_str(), F_OK) == 0);
        } else if (command == "register") {
            auto s = register_scheme_handler(reg.identifier, reg.name, reg.exec_path, reg.schemes);
            s ? r.resolve(nullptr) : r.reject(s.error());
        } else {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                r.reject(fmt::format("cannot remove {}: {}", path, std::strerror(errno)));
            } else {
                r.resolve(nullptr);
            }
        }
        return true;
    };
    return p;
}

}  // namespace halvrin::fw::plugins
