/*
 * Turns base folder names or numbers into folder paths and works on POSIX paths purely as text. A
 * page's arguments pass through size-checking readers first, then a command handler calls one of
 * the free functions. Folder lookups go from a name or number to a base folder and, when a path is
 * given, to a place below it. Most of the path functions rest on the same splitting and
 * normalising steps, so a change there shows in joining, resolving and the check below a base
 * folder.
 */
#include "framework/plugins/path.hpp"

#include "platform/files.hpp"
#include "platform/xdg_user_dirs.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <unistd.h>

namespace halvrin::fw::plugins {

namespace {

// The order is part of the interface: number n is the entry at index n - 1, so 1 gives "audio" and
// 23 gives "template". Inserting or moving a name would change what pages get for their numbers.
constexpr std::array<std::string_view, 23> kNumbered = {
    "audio",     "cache",      "config",   "data",         "localData", "document", "download", "picture",
    "public",    "video",      "resource", "temp",         "appConfig", "appData",  "appLocalData",
    "appCache",  "appLog",     "desktop",  "executable",   "font",      "home",     "runtime",  "template"};

// The user folders of user-dirs.dirs by name.
std::optional<std::string_view> user_dir_key(std::string_view name) {
    if (name == "audio") return "XDG_MUSIC_DIR";
    if (name == "document") return "XDG_DOCUMENTS_DIR";
    if (name == "download") return "XDG_DOWNLOAD_DIR";
    if (name == "picture") return "XDG_PICTURES_DIR";
    if (name == "public") return "XDG_PUBLICSHARE_DIR";
    if (name == "video") return "XDG_VIDEOS_DIR";
    if (name == "desktop") return "XDG_DESKTOP_DIR";
    if (name == "template") return "XDG_TEMPLATES_DIR";
    return std::nullopt;
}

std::string executable_dir() {
    const auto exe = platform::executable_path();
    return exe.empty() ? "/" : path_dirname(exe);
}

// Splits at slashes and keeps "..", which callers treat differently: "a//./b/.." gives "a", "b",
// "..". The parts are views into `path`, so its text must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        auto part = path.substr(i, slash - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = slash + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string_view> base_directory_name(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        // 0, negative numbers and anything above 23 have no name.
        if (n >= 1 && n <= static_cast<std::int64_t>(kNumbered.size())) return kNumbered[static_cast<std::size_t>(n - 1)];
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (auto name : kNumbered) {
        // Returns the table's own entry rather than a view of the JSON text, so the result stays
        // valid after `value` is gone.
        if (name == text) return name;
    }
    return std::nullopt;
}

// The identifier matters only to the "app" names; the others give the same folder for every
// application.
Result<std::string> base_directory(std::string_view name, std::string_view identifier) {
    const std::string home = platform::home_dir();
    const std::string id(identifier);
    if (name == "home") return home;
    if (name == "data" || name == "localData") return platform::data_home();
    if (name == "config") return platform::config_home();
    if (name == "cache") return platform::cache_home();
    if (name == "appData" || name == "appLocalData") return fmt::format("{}/{}", platform::data_home(), id);
    if (name == "appConfig") return fmt::format("{}/{}", platform::config_home(), id);
    if (name == "appCache") return fmt::format("{}/{}", platform::cache_home(), id);
    if (name == "appLog") return fmt::format("{}/{}/logs", platform::data_home(), id);
    if (name == "font") return fmt::format("{}/fonts", platform::data_home());
    if (name == "executable") return fmt::format("{}/.local/bin", home);
    if (name == "resource") return executable_dir();
    if (name == "temp") {
        const char* t = std::getenv("TMPDIR");
        // An unset, empty or relative TMPDIR falls back to "/tmp", so the answer is always
        // absolute.
        return std::string(t && *t == '/' ? t : "/tmp");
    }
    if (name == "runtime") {
        const char* r = std::getenv("XDG_RUNTIME_DIR");
        // Unlike the temporary folder, this one has no fallback: an unset or relative value is an
        // error.
        if (!r || *r != '/') return fail("unknown path");
        return std::string(r);
    }
    if (auto key = user_dir_key(name)) {
        auto dir = platform::user_dir(*key);
        if (!dir) return fail("unknown path");
        return *dir;
    }
    return fail("unknown path");
}

// Uses `out` as a stack on which ".." removes the part before it. "/a/../../b" becomes "/b", since
// the root has no parent, while "../a/../.." becomes "../..", since a relative path must keep the
// steps it cannot take back.
std::string normalize_path(std::string_view path) {
    const bool absolute = path_is_absolute(path);
    std::vector<std::string_view> out;
    for (auto part : components(path)) {
        if (part == "..") {
            // A kept ".." must not be popped by the next one, or "../.." would collapse to
            // nothing.
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!absolute) {
                out.push_back(part);
            }
        } else {
            out.push_back(part);
        }
    }
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) text += '/';
        text += out[i];
    }
    // Only a relative path can end up empty here, as "" or "a/.." does; it then means the current
    // folder.
    return text.empty() ? "." : text;
}

// A later absolute part does not start over, as it does when resolving: "a" and "/b" give "a/b".
// Empty parts are skipped before the separator is added, so a leading "" cannot make the result
// absolute.
std::string join_paths(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!text.empty()) text += '/';
        text += p;
    }
    return normalize_path(text);
}

// Walks backwards and stops at the first absolute part: "/a", "/c", "d" gives "/c/d" and ignores
// both "/a" and `cwd`. With `cwd` "/w", the parts "x", "../y" give "/w/y".
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd) {
    std::vector<std::string> used;
    bool absolute = false;
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty()) continue;
        // Inserting at the front restores the original order.
        used.insert(used.begin(), *it);
        absolute = path_is_absolute(*it);
    }
    if (!absolute) used.insert(used.begin(), std::string(cwd));
    return normalize_path(join_paths(used));
}

// Trailing slashes do not count as a component: "/a/b/" gives "/a". A bare name gives ".", and
// both "/a" and "/" give "/".
std::string path_dirname(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    auto dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
    return dir.empty() ? "/" : std::string(dir);
}

std::string path_basename(std::string_view path, std::string_view ext) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path == "/") return "";
    auto slash = path.rfind('/');
    auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The suffix is plain text and needs no dot. It must be shorter than the name, so ".txt" with
    // the suffix ".txt" stays whole instead of becoming empty.
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.remove_suffix(ext.size());
    return std::string(base);
}

std::string path_extname(std::string_view path) {
    auto base = path_basename(path);
    auto dot = base.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".profile" has none while "a.tar.gz"
    // gives ".gz". ".." needs its own test because its last dot is at index 1.
    if (dot == std::string::npos || dot == 0 || base == "..") return "";
    return base.substr(dot);
}

bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

Result<std::string> path_below(std::string_view base, std::string_view relative) {
    if (path_is_absolute(relative)) return fail("path must be relative to the folder");
    // Checked on the raw text, before normalising, which would fold "a/../b" into "b" and hide the
    // "..". Even a path that would stay inside is refused.
    for (auto part : components(relative)) {
        if (part == "..") return fail("cannot traverse directory, rewrite the path without the use of `../`");
    }
    auto rest = normalize_path(relative);
    // An empty path or "." means the base folder itself, without a "/." at its end.
    if (rest == ".") return std::string(base);
    return fmt::format("{}/{}", base, rest);
}

namespace {

using Json = nlohmann::json;

// One path from a page: bounded in size.
struct PathText {
    std::string text;
};
struct PathList {
    std::vector<std::string> items;
};

}  // namespace
}  // namespace halvrin::fw::plugins

namespace halvrin::fw::ipc {
// These readers must come before the argument structs that use the two types, because a
// specialisation has to be declared before its first use.
template <>
struct Reader<plugins::PathText> {
    static constexpr std::string_view kind = "path";
    static Result<plugins::PathText> read(const nlohmann::json& v) {
        auto s = Reader<std::string>::read(v);
        if (!s) return fail(s.error());
        // Counts bytes, not characters; a path of exactly the limit still passes.
        if (s->size() > plugins::kMaxPathBytes) return fail("path too long");
        return plugins::PathText{std::move(*s)};
    }
};
template <>
struct Reader<plugins::PathList> {
    static constexpr std::string_view kind = "list of paths";
    static Result<plugins::PathList> read(const nlohmann::json& v) {
        if (!v.is_array()) return fail(expected_text("a list of paths", v));
        // The count is checked before any item is read, so an oversized list costs no copying. One
        // bad item fails the whole list.
        if (v.size() > plugins::kMaxPathParts) return fail("too many paths");
        plugins::PathList out;
        for (const auto& item : v) {
            auto p = Reader<plugins::PathText>::read(item);
            if (!p) return fail(p.error());
            out.items.push_back(std::move(p->text));
        }
        return out;
    }
};
}  // namespace halvrin::fw::ipc

namespace halvrin::fw::plugins {

namespace {

struct DirectoryArgs {
    // Kept as raw JSON because a page may send either a name or a number.
    Json directory;
    std::optional<PathText> path;
    static constexpr auto fields =
        std::tuple{ipc::field("directory", &DirectoryArgs::directory), ipc::field("path", &DirectoryArgs::path)};
};
struct OnePath {
    PathText path;
    static constexpr auto fields = std::tuple{ipc::field("path", &OnePath::path)};
};
struct BaseArgs {
    PathText path;
    std::optional<PathText> ext;
    static constexpr auto fields = std::tuple{ipc::field("path", &BaseArgs::path), ipc::field("ext", &BaseArgs::ext)};
};
struct ManyPaths {
    PathList paths;
    static constexpr auto fields = std::tuple{ipc::field("paths", &ManyPaths::paths)};
};

std::string working_dir() {
    char buf[4096];
    // When the working folder cannot be read, "/" stands in, so resolving still starts from an
    // absolute path.
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

Plugin path_plugin(std::string identifier) {
    Plugin p;
    p.name = "path";
    p.setup = [](AppHandle&) -> Status { return {}; };
    auto& c = p.commands;
    (void)c.add(ipc::Sync<DirectoryArgs>{"resolve_directory"}, [identifier](const DirectoryArgs& a) -> Result<Json> {
        auto name = base_directory_name(a.directory);
        if (!name) return fail(ipc::invalid_args_text("directory", "resolve_directory", "unknown base directory"));
        auto base = base_directory(*name, identifier);
        if (!base) return fail(base.error());
        // Without a path the base folder is returned as it is, not normalised.
        if (!a.path) return *base;
        auto below = path_below(*base, a.path->text);
        if (!below) return fail(below.error());
        return *below;
    });
    (void)c.add(ipc::Sync<ManyPaths>{"resolve"},
                [](const ManyPaths& a) -> Result<Json> { return resolve_paths(a.paths.items, working_dir()); });
    (void)c.add(ipc::Sync<OnePath>{"normalize"}, [](const OnePath& a) -> Result<Json> { return normalize_path(a.path.text); });
    (void)c.add(ipc::Sync<ManyPaths>{"join"}, [](const ManyPaths& a) -> Result<Json> { return join_paths(a.paths.items); });
    (void)c.add(ipc::Sync<OnePath>{"dirname"}, [](const OnePath& a) -> Result<Json> { return path_dirname(a.path.text); });
    (void)c.add(ipc::Sync<OnePath>{"extname"}, [](const OnePath& a) -> Result<Json> { return path_extname(a.path.text); });
    (void)c.add(ipc::Sync<BaseArgs>{"basename"}, [](const BaseArgs& a) -> Result<Json> {
        // A missing suffix becomes an empty view, which strips nothing.
        return path_basename(a.path.text, a.ext ? std::string_view(a.ext->text) : std::string_view());
    });
    (void)c.add(ipc::Sync<OnePath>{"is_absolute"},
                [](const OnePath& a) -> Result<Json> { return path_is_absolute(a.path.text); });
    return p;
}

}  // namespace halvrin::fw::plugins
