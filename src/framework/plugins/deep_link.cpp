/*
 * Turns links of the program's own URL schemes into events, and tells the desktop which program
 * opens such links. A command line goes through take_args, which keeps the URL under the mutex and
 * then hands it to the listeners. On the desktop side, register_schemes first looks for an
 * installed entry that covers the schemes and writes a handler entry when it finds none. The
 * plug-in at the end joins the two: set-up registers and then takes the start link, and the
 * commands repeat the same steps on request.
 */
#include "framework/plugins/deep_link.hpp"

#include "core/log.hpp"
#include "core/url/url.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace halvrin::fw::plugins {

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

// The list is replaced, not extended, so current() holds at most the latest link. A rejected
// command line leaves the earlier link in place and calls no listener.
bool DeepLinks::take_args(const std::vector<std::string>& args) {
    if (args.size() != 2) return false;
    auto parsed = url::Url::parse(args[1]);
    if (!parsed || std::find(schemes_.begin(), schemes_.end(), parsed->scheme()) == schemes_.end()) return false;
    // The listeners are copied under the lock and called after it is released. The mutex is not
    // recursive, so a listener that calls current() or listen() would deadlock if it were still
    // held. Since current_ is set first, such a listener already sees the new link.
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
    // A path a$b becomes a\$b here and "a\\$b" after the second loop; a single backslash ends up
    // as four. The two levels must stay separate and in this order, because a reader undoes the
    // string level first and the quoting second.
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
        // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 names, would
        // compare as negative and be dropped.
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
    }
    return out;
}
}  // namespace

// The path is stripped of control characters before it is quoted, so quoting works on the final
// text. "%u" stands outside the quotes as an argument of its own; the desktop puts the URL there,
// which gives the two-element argument list that take_args expects. Each type ends in a semicolon,
// as in "x-scheme-handler/a;x-scheme-handler/b;".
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
    // The folder may not exist yet in a fresh home, so it is made before the file is written; a
    // failure here ends the registration.
    if (auto s = platform::make_dirs(platform::data_home() + "/applications"); !s) return s;
    return platform::write_file_atomic(scheme_handler_path(identifier), scheme_handler_entry(name, exec_path, schemes), 0644);
}

namespace {

// Whether a desktop entry's text has, in its "Desktop Entry" group, a
// MimeType that lists every scheme's x-scheme-handler type.
bool entry_handles(std::string_view text, const std::vector<std::string>& schemes) {
    bool in_main_group = false;
    std::vector<std::string_view> types;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group || !line.starts_with("MimeType")) continue;
        auto value = line.substr(8);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (!value.starts_with('=')) continue;  // a localised key or another key
        value.remove_prefix(1);
        // A later MimeType line replaces what an earlier one listed. The views in types point into
        // the caller's text, which stays unchanged while only the local view is shortened.
        types.clear();
        while (!value.empty()) {
            auto semi = value.find(';');
            auto type = value.substr(0, semi);
            while (type.starts_with(' ')) type.remove_prefix(1);
            while (type.ends_with(' ') || type.ends_with('\r')) type.remove_suffix(1);
            if (!type.empty()) types.push_back(type);
            value.remove_prefix(semi == std::string_view::npos ? value.size() : semi + 1);
        }
    }
    // The explicit test for an empty list is needed because all_of is true for an empty range, and
    // any entry would then count as handling the schemes.
    return !schemes.empty() && std::all_of(schemes.begin(), schemes.end(), [&](const std::string& scheme) {
        return std::find(types.begin(), types.end(), "x-scheme-handler/" + scheme) != types.end();
    });
}

Status remove_scheme_handler(std::string_view identifier) {
    auto path = scheme_handler_path(identifier);
    // A file that is already gone counts as removed, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("cannot remove {}: {}", path, std::strerror(errno)));
    }
    return {};
}

}  // namespace

std::optional<std::string> installed_scheme_entry(const SchemeRegistration& reg) {
    std::vector<std::string> dirs;
    // For /opt/x/bin/x this adds /opt/x/share as the first place to look. A relative path gives no
    // dependable prefix, so that folder is left out and the search starts with the user's data
    // folder.
    if (const std::filesystem::path exe(reg.exec_path); exe.is_absolute()) {
        dirs.push_back((exe.parent_path().parent_path() / "share").string());
    }
    dirs.push_back(platform::data_home());
    for (auto& d : platform::data_dirs()) dirs.push_back(std::move(d));
    for (const auto& dir : dirs) {
        auto path = fmt::format("{}/applications/{}.desktop", dir, reg.identifier);
        auto text = platform::read_file(path);
        // An entry that lacks one of the schemes is passed over and the search goes on with the
        // next folder.
        if (text && entry_handles(*text, reg.schemes)) return path;
    }
    return std::nullopt;
}

Status register_schemes(const SchemeRegistration& reg) {
    if (auto installed = installed_scheme_entry(reg)) {
        // When the old handler entry cannot be removed, the error is returned even though an
        // installed entry exists, because the leftover would still take precedence.
        if (auto s = remove_scheme_handler(reg.identifier); !s) return s;
        log::debug(log::kAppTarget, "deep-link: registered by the installed entry {}", *installed);
        return {};
    }
    return register_scheme_handler(reg.identifier, reg.name, reg.exec_path, reg.schemes);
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
        // A failed registration is logged and does not stop the start: the link on the command
        // line is taken all the same.
        if (auto s = register_schemes(reg); !s) {
            log::warn(log::kAppTarget, "deep-link register: {}", s.error());
        }
        links->take_args(own_args);
        return {};
    };
    (void)p.commands.add(ipc::Sync<ipc::NoArgs>{"get_current"}, [links](const ipc::NoArgs&) -> Result<Json> {
        auto current = links->current();
        // No link is answered as null rather than as an empty array, so the page can tell the
        // cases apart with one test.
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
        // The protocol is checked against the list, but the answer is about the registration as a
        // whole. For the handler entry its existence is enough; its content is not read.
        return ::access(scheme_handler_path(reg.identifier).c_str(), F_OK) == 0 || installed_scheme_entry(reg).has_value();
    });
    (void)p.commands.add(ipc::Sync<ProtocolArgs>{"register"}, [reg, known](const ProtocolArgs& a) -> Result<Json> {
        if (auto s = known(a.protocol); !s) return fail(s.error());
        // Registers all the schemes of the registration, whichever one was named.
        return ipc::null_or(register_schemes(reg));
    });
    (void)p.commands.add(ipc::Sync<ProtocolArgs>{"unregister"}, [reg, known](const ProtocolArgs& a) -> Result<Json> {
        if (auto s = known(a.protocol); !s) return fail(s.error());
        // One file carries all the schemes, so this drops them together. With an installed entry
        // present, "is_registered" still answers true afterwards.
        return ipc::null_or(remove_scheme_handler(reg.identifier));
    });
    return p;
}

}  // namespace halvrin::fw::plugins
