// An IMAP relay over TLS on 127.0.0.1 in front of a real server's TLS port
// (the test Dovecot), for cutting a client's connection at a chosen command:
// either before the command reaches the server, or after the server carried
// it out and before the client sees its tagged answer. Every other line goes
// through unchanged, literals and continuations included, so the client signs
// in and works against the real server. The relay's certificate comes from
// the shared test CA, which the client trusts as it trusts Dovecot's.
#pragma once

#include "scripted_imap.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::test {

class ImapCutProxy {
public:
    enum class Cut { before_server, after_server };

    // Relays to `upstream_port` on 127.0.0.1 (TLS from the first byte).
    explicit ImapCutProxy(std::uint16_t upstream_port);

    std::uint16_t port() const { return server_.port(); }

    // The next command whose text (after its tag) starts with `prefix`
    // ("UID MOVE ") is cut as `when` says; one cut per call.
    void cut_next(std::string prefix, Cut when);
    // Whether the armed cut has happened.
    bool cut_done() const;
    // The commands (without their tags) that reached the server, in order.
    std::vector<std::string> forwarded() const;

private:
    void relay(ScriptedConn& client);

    std::uint16_t upstream_port_;
    mutable std::mutex mu_;
    std::optional<std::pair<std::string, Cut>> cut_;
    bool cut_done_ = false;
    std::vector<std::string> forwarded_;
    ScriptedImapServer server_;  // last: its thread runs relay() on the members above
};

}  // namespace halvrin::test
