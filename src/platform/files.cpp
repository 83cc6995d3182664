/*
 * Locates the user's folders from the environment and creates, checks, reads and writes files in
 * them. Folder lookups accept absolute values only and otherwise use fixed defaults.
 * private_runtime_dir prefers the runtime folder and falls back to the data folder, and
 * private_dir judges both. Failures come back as text with the path and, for system calls, the
 * system's reason.
 */
#include "platform/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvrin::platform {

namespace {

// An unset, empty or relative HOME gives "/", so the result is always absolute.
std::string home() {
    const char* h = std::getenv("HOME");
    return (h && *h == '/') ? h : "/";
}

// A relative value is ignored like an unset one: with HOME=/home/u and XDG_CONFIG_HOME=conf the
// result is /home/u/.config.
std::string xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return v;
    return home() + fallback;
}

}  // namespace

std::string config_home() { return xdg("XDG_CONFIG_HOME", "/.config"); }
std::string data_home() { return xdg("XDG_DATA_HOME", "/.local/share"); }
std::string cache_home() { return xdg("XDG_CACHE_HOME", "/.cache"); }
std::string home_dir() { return home(); }

std::vector<std::string> data_dirs() {
    std::vector<std::string> out;
    const char* v = std::getenv("XDG_DATA_DIRS");
    std::string_view rest = v ? v : "";
    // Empty and relative parts are skipped and the order is kept: "/a::rel:/b" gives /a and /b.
    // The defaults apply only when no part is left.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        if (dir.starts_with('/')) out.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (out.empty()) out = {"/usr/local/share", "/usr/share"};
    return out;
}

std::string executable_path() {
    char buf[4096];
    // readlink adds no terminating zero, so the text is built from the returned length. A failure
    // gives an empty string.
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Status make_dirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return {};
    // Starts past the first character so that the leading slash yields no empty part. "/a/b"
    // creates "/a" (slash found at 2), then the whole path. Parts that exist already are accepted,
    // which also makes repeated calls harmless.
    std::size_t pos = 1;
    while (true) {
        pos = dir.find('/', pos);
        auto part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            return fail(fmt::format("cannot create {}: {}", part, std::strerror(errno)));
        }
        if (pos == std::string::npos) return {};
        ++pos;
    }
}

Result<std::string> app_data_dir(std::string_view identifier) {
    auto dir = fmt::format("{}/{}", data_home(), identifier);
    if (auto s = make_dirs(dir); !s) return fail(s.error());
    return dir;
}

Status private_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
    }
    struct stat st{};
    // An existing folder passed the mkdir step, so its state is checked here. lstat does not
    // follow a symbolic link, so a link to a folder is refused. Any group or other permission is
    // refused as well: 0750 & 077 leaves 050.
    if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot inspect {}: {}", dir, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(fmt::format("{} is not a private folder of this user", dir));
    }
    return {};
}

Result<std::string> private_runtime_dir(std::string_view identifier) {
    std::string refused;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
        auto dir = fmt::format("{}/{}", rt, identifier);
        auto s = private_dir(dir);
        if (s) return dir;
        // Kept so that, if the data folder is refused too, the error names both reasons.
        refused = s.error();
    }
    auto data = app_data_dir(identifier);
    if (!data) return fail(data.error());
    if (auto s = private_dir(*data); !s) {
        return fail(refused.empty() ? s.error() : fmt::format("{}; {}", refused, s.error()));
    }
    return *data;
}

Status write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
    // The temporary file lies beside the target because rename replaces a file in one step only
    // within one file system. The pid keeps two processes from sharing it.
    auto tmp = fmt::format("{}.tmp-{}", path, ::getpid());
    // O_TRUNC empties a leftover of an earlier run, and O_NOFOLLOW refuses a symbolic link at that
    // name. The mode applies only on creation and is narrowed by the umask.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    const char* p = content.data();
    std::size_t left = content.size();
    // write may take only part of the data, so the pointer and the count move on by what was
    // accepted.
    while (left > 0) {
        auto n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = fmt::format("cannot write {}: {}", path, std::strerror(errno));
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(e);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The order matters: the data is flushed before the new name points to it, so readers of path
    // find the old content or the complete new one. Evaluation stops at the first failure, so
    // errno belongs to that step.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        auto e = fmt::format("cannot write {}: {}", path, std::strerror(errno));
        ::unlink(tmp.c_str());
        return fail(e);
    }
    return {};
}

// Reads until end of file without asking for the size first, so files that report size 0, as those
// in /proc do, are read too. The bytes are kept unchanged, zeros included.
Result<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    std::string out;
    char buf[16384];
    while (true) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = fmt::format("cannot read {}: {}", path, std::strerror(errno));
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace halvrin::platform
