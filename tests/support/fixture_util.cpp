/*
 * Helpers for starting and stopping real servers: they prepare a folder with TLS files, pick a
 * port, then poll the child process until it greets or ends. The two polling functions use
 * waitpid, so the pid must be a child of the test program.
 */
#include "fixture_util.hpp"

#include "temp_dir.hpp"
#include "test_ca.hpp"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace halvrin::test {

std::filesystem::path make_server_dir(std::string_view prefix) {
    auto dir = make_temp_dir(prefix);
    ::chmod(dir.c_str(), 0755);
    const auto& ca = TestCa::shared();
    const auto server = ca.server("localhost", {"127.0.0.1", "localhost"});
    write_file(dir / "server.crt", server.cert_pem);
    write_file(dir / "server.key", server.key_pem);
    write_file(dir / "ca.crt", ca.ca_pem);
    return dir;
}

void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) {
        std::fprintf(stderr, "test fixture: cannot write %s\n", p.c_str());
        std::fflush(stderr);
        std::abort();
    }
}

// Reading an empty or unopened file inserts nothing, which sets a fail state on s, but str() still
// gives the empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::uint16_t free_port() {
    asio::io_context io;
    // Port 0 lets the system choose. The acceptor closes on return, so the port is not reserved;
    // start the server on it soon.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// The generator is shared by the whole program, and the lock lets threads draw from it in turn. A
// byte 0xa7 gives "a7": 0xa7 >> 4 is 10, 0xa7 & 15 is 7.
std::string random_hex(std::size_t bytes) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(rng() & 0xff);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A refused connection or one closed before a full line throws in asio, and is reported as no
// greeting so that the caller can try again.
bool imap_greeting_arrives(std::uint16_t port) {
    try {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        std::string line;
        asio::read_until(s, asio::dynamic_buffer(line), "\n");
        return line.rfind("* OK", 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

ServerStart wait_for_imap_greeting(pid_t pid, std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!imap_greeting_arrives(port)) {
        int status = 0;
        // WNOHANG returns 0 while the server runs. A match means it has ended and is reaped here,
        // so after ServerStart::exited the pid no longer names it.
        if (::waitpid(pid, &status, WNOHANG) == pid) return ServerStart::exited;
        if (std::chrono::steady_clock::now() > until) return ServerStart::silent;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ServerStart::up;
}

void stop_server(pid_t pid, bool group) {
    // kill() with 0 or a negative pid would signal a process group or many processes, the test
    // program's own among them.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        // SIGTERM went to pid alone; after 10 s the kill reaches the whole group when asked, which
        // needs pid to be the group's leader. The waitpid after it blocks, as SIGKILL cannot be
        // ignored.
        if (std::chrono::steady_clock::now() > until) {
            ::kill(group ? -pid : pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace halvrin::test
