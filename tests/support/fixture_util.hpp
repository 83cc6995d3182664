// Small pieces the fixtures that start real servers share: files of their
// configuration, free loopback ports, random names, the wait for a greeting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvrin::test {

// A new temp folder for a server the test starts, readable by the
// unprivileged users its processes run as, holding the TLS files from the
// shared test CA: server.crt and server.key (for localhost and 127.0.0.1),
// ca.crt.
std::filesystem::path make_server_dir(std::string_view prefix);

// Writes the whole file; aborts the test program when it cannot.
void write_file(const std::filesystem::path& p, std::string_view text);
// The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// A loopback TCP port free at the time of the call.
std::uint16_t free_port();
// 2 * bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);
// Whether a server on 127.0.0.1:port answers a connection with an IMAP
// greeting ("* OK").
bool imap_greeting_arrives(std::uint16_t port);

// Waits up to 30 s for a server process just started to greet on the port.
enum class ServerStart { up, exited, silent };
ServerStart wait_for_imap_greeting(pid_t pid, std::uint16_t port);
// SIGTERM, up to 10 s for the process to end, then SIGKILL (to its whole
// process group when `group`, for a server that leads one).
void stop_server(pid_t pid, bool group);

}  // namespace halvrin::test
