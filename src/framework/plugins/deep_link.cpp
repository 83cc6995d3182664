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

namespace {

struct ProtocolArgs {
    std::string protocol;
    static constexpr auto fields = std::tuple{ipc::field("protocol", &ProtocolArgs::protocol)};
};

}  // namespace

Plugin deep_link_plugin(std::shared_ptr<DeepLinks> links, std::vector<std::string> own_args,
                        SchemeRegistration reg) {
    using Json = nlohmann::json;
    Plugin p;
    p.name = "deep-link";
    p.setup = [links, own_args = std::move(own_args), reg](AppHandle&) -> Status {
        if (auto s = register_scheme_handler(reg.identifier, reg.name, reg.exec_path, reg.schemes); !s) {
            log::warn(log::kAppTarget, "deep-link register: {}", s.error());
        }
        links->take_args(own_args);
        return {};
    };
    (void)p.commands.add(ipc::Sync<ipc::NoArgs>{"get_current"}, [links](const ipc::NoArgs&) -> Result<Json> {
        auto current = links->current();
        return current.empty() ? Json(nullptr) : Json(current);
    });
    // The schemes of the registration, and no other.
    auto known = [reg](const std::string& protocol) -> Status {
        if (std::find(reg.schemes.begin(), reg.schemes.end(), protocol) == reg.schemes.end()) {
            return fail("unknown protocol");
        }
        return {};
    };
    (void)p.commands.add(ipc::Sync<ProtocolArgs>{"is_registered"}, [reg, known](const ProtocolArgs& a) -> Result<Json> {
        if (auto s = known(a.protocol); !s) return fail(s.error());
        return ::access(scheme_handler_path(reg.identifier).c_str(), F_OK) == 0;
    });
    (void)p.commands.add(ipc::Sync<ProtocolArgs>{"register"}, [reg, known](const ProtocolArgs& a) -> Result<Json> {
        if (auto s = known(a.protocol); !s) return fail(s.error());
        return ipc::null_or(register_scheme_handler(reg.identifier, reg.name, reg.exec_path, reg.schemes));
    });
    (void)p.commands.add(ipc::Sync<ProtocolArgs>{"unregister"}, [reg, known](const ProtocolArgs& a) -> Result<Json> {
        if (auto s = known(a.protocol); !s) return fail(s.error());
        auto path = scheme_handler_path(reg.identifier);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(fmt::format("cannot remove {}: {}", path, std::strerror(errno)));
        }
        return Json(nullptr);
    });
    return p;
}

}  // namespace halvrin::fw::plugins
