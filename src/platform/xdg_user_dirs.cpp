#include "platform/xdg_user_dirs.hpp"

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace halvrin::platform {
namespace {

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

std::string strip_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The folder the last line for `key` names, the home folder itself included;
// none when no line names one.
std::optional<std::string> named_dir(std::string_view text, std::string_view key, std::string_view home) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = skip_blanks(text.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with(key)) continue;
        line = skip_blanks(line.substr(key.size()));
        if (line.empty() || line.front() != '=') continue;
        line = skip_blanks(line.substr(1));
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);

        std::string value;
        bool relative_to_home = false;
        if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
            relative_to_home = true;
            line.remove_prefix(5);
        } else if (line.empty() || line.front() != '/') {
            continue;  // neither "$HOME…" nor absolute: the format allows nothing else
        }
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value.push_back(line[i]);
        }
        if (!closed) continue;
        if (relative_to_home) value = std::string(home) + value;
        // A later line for the same key wins, as when the file is sourced.
        found = strip_trailing_slashes(std::move(value));
    }
    return found;
}

// A folder named as the home folder itself (or as nothing) is switched off.
std::optional<std::string> usable(std::optional<std::string> dir, std::string_view home) {
    if (!dir || dir->empty() || *dir == strip_trailing_slashes(std::string(home))) return std::nullopt;
    return dir;
}

// The folders' names under the home folder when nothing else names them
// (the user-dirs defaults).
std::optional<std::string_view> default_name(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
        {"XDG_DESKTOP_DIR", "Desktop"},     {"XDG_DOWNLOAD_DIR", "Downloads"}, {"XDG_TEMPLATES_DIR", "Templates"},
        {"XDG_PUBLICSHARE_DIR", "Public"},  {"XDG_DOCUMENTS_DIR", "Documents"}, {"XDG_MUSIC_DIR", "Music"},
        {"XDG_PICTURES_DIR", "Pictures"},   {"XDG_VIDEOS_DIR", "Videos"},
    };
    for (const auto& [k, name] : kDefaults) {
        if (k == key) return name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> user_dir_from(std::string_view text, std::string_view key, std::string_view home) {
    return usable(named_dir(text, key, home), home);
}

std::optional<std::string> user_download_dir() { return user_dir("XDG_DOWNLOAD_DIR"); }

std::optional<std::string> user_dir(std::string_view key) {
    const std::string home = home_dir();
    std::string config;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
        config = c;
    } else if (!home.empty()) {
        config = home + "/.config";
    }
    if (!config.empty()) {
        if (std::ifstream in(config + "/user-dirs.dirs"); in) {
            std::stringstream text;
            text << in.rdbuf();
            if (auto named = named_dir(text.str(), key, home)) return usable(std::move(named), home);
        }
    }
    // Neither the file nor a line of it names the folder: the default name
    // under the home folder, when that folder is there.
    auto name = default_name(key);
    if (!name || home.empty()) return std::nullopt;
    std::string fallback = strip_trailing_slashes(home) + "/" + std::string(*name);
    std::error_code ec;
    if (!std::filesystem::is_directory(fallback, ec)) return std::nullopt;
    return fallback;
}

}  // namespace halvrin::platform
