// The logon service's status socket: a Unix stream socket on which the
// service writes one line and closes. The client connects, reads what comes
// until the service closes, and never writes.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvrin::platform {

// Where the service listens: in its own root-owned runtime folder.
inline constexpr std::string_view kLogonStatusSocket = "/run/halvrin-logon/status.sock";
// Names another socket (tests start their own service).
inline constexpr std::string_view kLogonStatusSocketEnv = "HALVRIN_LOGON_STATUS_SOCKET";

// The socket path: the variable's value when it is set and not empty,
// otherwise kLogonStatusSocket.
std::filesystem::path logon_status_socket_path();

struct SocketReadError {
    enum class Step { connect, read };
    Step step;
    std::string text;  // the operating system's text
};

// Connects to the socket and reads until the peer closes (a reset counts as
// closing), `max_bytes` have arrived, or `timeout` has passed since the
// start, whichever comes first; bytes beyond `max_bytes` are never read.
// The time-out is a read failure with the text of ETIMEDOUT. There is no
// retry and no wait for a busy service.
Result<std::string, SocketReadError> read_unix_socket(const std::filesystem::path& path, std::size_t max_bytes,
                                                      std::chrono::milliseconds timeout);

}  // namespace halvrin::platform
