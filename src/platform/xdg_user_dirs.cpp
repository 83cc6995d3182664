#include "platform/xdg_user_dirs.hpp"

#include <algorithm>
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

}  // namespace

std::optional<std::string> user_dir_from(std::string_view text, std::string_view key, std::string_view home) {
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
    if (!found || found->empty() || *found == strip_trailing_slashes(std::string(home))) return std::nullopt;
    return found;
}

std::optional<std::string> user_download_dir() { return user_dir("XDG_DOWNLOAD_DIR"); }

std::optional<std::string> user_dir(std::string_view key) {
    const std::string home = home_dir();
    std::string config;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
        config = c;
    } else if (!home.empty()) {
        config = home + "/.config";
    } else {
        return std::nullopt;
    }
    std::ifstream in(config + "/user-dirs.dirs");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return user_dir_from(text.str(), key, home);
}

}  // namespace halvrin::platform
