// A small SMTP server on 127.0.0.1 that accepts every message and records
// its envelope and data, for the tests' mail submission server to relay to.
// Plain text, no authentication; one connection at a time on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::test {

struct SinkMessage {
    std::string mail_from;               // the address between < and >
    std::vector<std::string> rcpt_to;    // in order
    std::string data;                    // dot-stuffing undone, without the final "."
};

class SmtpSink {
public:
    SmtpSink();
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    std::uint16_t port() const;
    std::vector<SinkMessage> messages() const;
    // Waits until at least n messages arrived; false after the time-out.
    bool wait_for(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvrin::test
