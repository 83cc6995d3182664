/*
 * Reads the whole answer of a local stream socket as one string, under a byte limit and a time
 * limit. One deadline, taken before connecting, governs the read loop: poll waits for data, recv
 * takes it, and the loop ends on close, limit, time-out or error. Failures carry the step they
 * happened in and the system's text.
 */
#include "platform/status_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvrin::platform {

namespace {

using Clock = std::chrono::steady_clock;

SocketReadError error(SocketReadError::Step step, int err) { return {step, std::strerror(err)}; }

struct Socket {
    // -1 means no descriptor is held. Otherwise the destructor closes it on every return path.
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::filesystem::path logon_status_socket_path() {
    // A string_view need not end in NUL, which getenv requires, hence the std::string.
    const char* v = std::getenv(std::string(kLogonStatusSocketEnv).c_str());
    if (v != nullptr && *v != '\0') return v;
    return std::filesystem::path(std::string(kLogonStatusSocket));
}

Result<std::string, SocketReadError> read_unix_socket(const std::filesystem::path& path, std::size_t max_bytes,
                                                      std::chrono::milliseconds timeout) {
    using Step = SocketReadError::Step;
    const auto deadline = Clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // The size must stay below the array's, so that the zeroed addr still holds a NUL after the
    // copied path.
    if (p.empty() || p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos)
        return fail(error(Step::connect, p.empty() ? ENOENT : ENAMETOOLONG));
    std::memcpy(addr.sun_path, p.data(), p.size());

    Socket s;
    s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return fail(error(Step::connect, errno));
    // A Unix socket connects at once or not at all: a full backlog gives
    // EAGAIN, which counts as not reachable (no waiting for a free slot).
    int rc;
    do {
        rc = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(error(Step::connect, errno));

    std::string data;
    char buf[4096];
    while (data.size() < max_bytes) {
        // Rounds down to whole milliseconds, so less than 1 ms left already counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail(error(Step::read, ETIMEDOUT));
        pollfd pfd{s.fd, POLLIN, 0};
        // The cap keeps the value within int; a longer wait simply goes round the loop again.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(error(Step::read, errno));
        }
        if (ready == 0) continue;
        // Never asks for more than the limit allows: with max_bytes 5000 and 4096 bytes read, want
        // is 904.
        const std::size_t want = std::min(sizeof buf, max_bytes - data.size());
        const ssize_t got = ::recv(s.fd, buf, want, 0);
        if (got > 0) {
            data.append(buf, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) break;
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET || errno == EPIPE) break;  // the service is gone: the end of its answer
        return fail(error(Step::read, errno));
    }
    return data;
}

}  // namespace halvrin::platform
