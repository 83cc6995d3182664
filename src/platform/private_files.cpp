/*
 * Creates or narrows a private file through one descriptor, so the type check and the mode change
 * apply to the very file that was opened; also removes single files.
 */
#include "platform/private_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvrin::platform {

Status create_private_file(const std::string& path) {
    // Without O_TRUNC an existing file keeps its content; 0600 applies only to a file created
    // here, hence the mode check below.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("{}: {}", path, std::strerror(errno)));
    struct stat st {};
    Status out;
    if (::fstat(fd, &st) != 0) {
        out = fail(fmt::format("{}: {}", path, std::strerror(errno)));
    } else if (!S_ISREG(st.st_mode)) {
        out = fail(fmt::format("{}: not a regular file", path));
    } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        out = fail(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    ::close(fd);
    return out;
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    return {};
}

}  // namespace halvrin::platform
