// A real Dovecot for the tests: started with its own configuration in a temp
// folder, listening only on 127.0.0.1 high ports, TLS from the shared test CA,
// XOAUTH2 (tokens checked by a tiny loopback HTTP endpoint of this fixture)
// and SASL EXTERNAL (user name from the client certificate), Maildir store
// with the special-use folders. One instance per test program is enough:
// Dovecot::shared() starts it on first use and stops it at exit.
#pragma once

#include "test_ca.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::test {

struct DovecotOptions {
    // Submission service (STARTTLS and implicit TLS ports) relaying to an SMTP
    // server of the test (for example an SMTP sink).
    bool submission = false;
    std::string relay_host = "127.0.0.1";
    std::uint16_t relay_port = 0;
    // Replaces the advertised IMAP capabilities after login when set
    // (for example without QRESYNC to show the other sync modes).
    std::optional<std::string> imap_capability;
    // How many IMAP connections one user may have from one address (Dovecot's
    // own default is 10; the tests' instance allows many).
    unsigned imap_connections_per_user = 1000;
    // Extra lines appended to the configuration.
    std::string extra_config;
};

// A mail user of the instance.
struct DovecotUser {
    std::string email;  // also the IMAP user name
    std::string token;  // an access token the instance accepts for it
};

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program (argv[0] looked up in PATH) with `input` on its standard
// input; waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {});

class Dovecot {
public:
    explicit Dovecot(DovecotOptions options = {});
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // The instance of this test program with default options.
    static Dovecot& shared();

    std::string host() const { return "127.0.0.1"; }
    std::uint16_t imap_port() const;         // TLS from the first byte
    std::uint16_t imap_plain_port() const;   // plain text, STARTTLS offered
    std::uint16_t submission_port() const;   // STARTTLS (0 without submission)
    std::uint16_t submissions_port() const;  // TLS from the first byte (0 without)
    const TestCa& ca() const { return TestCa::shared(); }
    const std::string& ca_pem() const { return ca().ca_pem; }

    // A new user with a unique address made from `prefix`, allowed to sign in
    // with its token (XOAUTH2) and with a client certificate whose common name
    // is its address (EXTERNAL).
    DovecotUser make_user(std::string_view prefix = "user");
    // The same for a given address (a user of another server of the test
    // that sends through this one's submission service).
    DovecotUser add_user(const std::string& email);
    // Another access token that the endpoint accepts for `email`.
    std::string add_token(const std::string& email);
    // The token endpoint refuses `token` from now on.
    void revoke_token(const std::string& token);
    // A client certificate for `email` from the shared test CA.
    TestCa::Issued client_cert(const std::string& email) const;

    // Runs "doveadm -c <config> args..." with `input` on standard input;
    // fails the current test when it exits non-zero. Returns its output.
    std::string doveadm(const std::vector<std::string>& args, std::string_view input = {});
    // Saves a message into a mailbox with doveadm save; gives its UID.
    std::uint32_t save_message(const std::string& email, const std::string& mailbox, std::string_view raw);
    // The user's Maildir (messages can be written there directly, faster
    // than doveadm for large fills; see write_maildir_messages).
    std::filesystem::path maildir(const std::string& email) const;
    // Writes n small messages straight into the user's INBOX Maildir (cur/),
    // made by make(i) for i in [0, n). Faster than doveadm save for bulk.
    void write_maildir_messages(const std::string& email, std::size_t n,
                                std::string (*make)(std::size_t index));

    const std::filesystem::path& dir() const;
    const std::filesystem::path& config_file() const;
    std::string log_text() const;
    // The sign-ins the log shows for the user so far.
    std::size_t logins(const std::string& email) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvrin::test
