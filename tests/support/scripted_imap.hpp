// A scripted IMAP server over TLS on 127.0.0.1, for the replies a real server
// never gives (BAD to MOVE, refused UID EXPUNGE, missing response codes, huge
// literal announcements, a connection dropped mid-reply, a silent peer).
// Each accepted connection runs the test's script on the server's own thread:
// the script reads the client's lines and writes exactly the bytes it wants.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::test {

class ScriptedConn {
public:
    struct Impl;
    explicit ScriptedConn(Impl* impl) : impl_(impl) {}

    // One line from the client without its CRLF; empty with closed() true
    // when the client went away (or sent nothing for 30 seconds).
    std::string read_line();
    // Exactly n bytes (fewer when the client went away).
    std::string read_bytes(std::size_t n);
    bool closed() const;

    // A command line: its tag and the rest after the tag and one space.
    struct Command {
        std::string tag;
        std::string text;
    };
    // Reads one command line and checks that its text starts with `prefix`
    // (the test fails otherwise).
    Command expect(std::string_view prefix);

    void send(std::string_view bytes);
    // Sends the bytes one at a time, `gap` apart, as a server on a dying
    // link would; stops early when the client went away.
    void trickle(std::string_view bytes, std::chrono::milliseconds gap);
    // Drops the TCP connection without a TLS close.
    void drop();
    // The same with a TCP reset, as a server that closes with the client's
    // lines still unread.
    void reset();

private:
    Impl* impl_;
};

class ScriptedImapServer {
public:
    using Script = std::function<void(ScriptedConn&)>;

    // Serves connections one after the other, each with `script`, until the
    // server is destroyed. The certificate comes from the shared test CA for
    // the given names (IP addresses or DNS names).
    explicit ScriptedImapServer(Script script, std::vector<std::string> names = {"127.0.0.1", "localhost"});
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    std::uint16_t port() const;
    // Every line the scripts read, in order, across connections.
    std::vector<std::string> received() const;
    // The server name the last client sent in its TLS hello (empty if none).
    std::string server_name() const;
    // How many connections finished their script.
    unsigned finished() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The usual opening of a scripted session: the greeting, then the client's
// AUTHENTICATE line answered OK. Gives that line's command.
ScriptedConn::Command greet_and_accept_login(ScriptedConn& c);

}  // namespace halvrin::test
