// The floor the IMAP benchmarks measure against: one TLS connection signed in
// with XOAUTH2, sending commands and reading until each completion while
// throwing the bytes away, blocking, with nothing of the client's code on
// the way.
#pragma once

#include "mail/imap/auth.hpp"
#include "support/dovecot.hpp"

#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace halvrin::bench {

class DiscardReader {
public:
    // Connects, waits for the greeting and signs in.
    DiscardReader(const test::Dovecot& d, const test::DovecotUser& u)
        : ctx_(asio::ssl::context::tls_client), socket_(io_, ctx_) {
        ctx_.add_certificate_authority(asio::buffer(d.ca_pem()));
        ctx_.set_verify_mode(asio::ssl::verify_peer);
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), d.imap_port());
        socket_.lowest_layer().connect(ep);
        socket_.handshake(asio::ssl::stream_base::client);
        read_line();  // greeting
        command("AUTHENTICATE XOAUTH2 " + mail::xoauth2_response(u.email, u.token));
    }

    // Sends the command and discards everything up to its completion.
    void command(const std::string& text) {
        const std::string tag = fmt::format("A{:04}", ++tag_);
        const std::string line = tag + " " + text + "\r\n";
        asio::write(socket_, asio::buffer(line));
        const std::string done = "\n" + tag + " ";
        for (;;) {
            auto pos = window_.find(done);
            if (pos != std::string::npos) {
                window_.erase(0, pos + done.size());
                read_line();  // rest of the completion line
                return;
            }
            // Keep only a tail long enough to find the completion across reads.
            if (window_.size() > done.size()) window_.erase(0, window_.size() - done.size());
            fill();
        }
    }

private:
    void fill() {
        char buf[16384];
        std::size_t n = socket_.read_some(asio::buffer(buf));
        window_.append(buf, n);
    }
    void read_line() {
        for (;;) {
            auto lf = window_.find('\n');
            if (lf != std::string::npos) {
                window_.erase(0, lf + 1);
                window_.insert(0, "\n");  // the next line starts after a line end
                return;
            }
            fill();
        }
    }

    asio::io_context io_;
    asio::ssl::context ctx_;
    asio::ssl::stream<asio::ip::tcp::socket> socket_;
    std::string window_;
    unsigned tag_ = 0;
};

// The mailbox sizes named on the command line, 10,000 and 100,000 when none.
inline std::vector<std::size_t> mailbox_sizes(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty()) counts = {10000, 100000};
    return counts;
}

}  // namespace halvrin::bench
