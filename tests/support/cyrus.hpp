// A real Cyrus IMAP for the tests, a second server beside Dovecot: started
// with its own configuration in a temp folder, listening only on 127.0.0.1
// high ports, TLS from the shared test CA, SASL EXTERNAL with a client
// certificate whose common name is the user, CONDSTORE, QRESYNC and IDLE
// (through idled). Its imapd is the one scripts/install-deps unpacks (Debian's
// package conflicts with Dovecot's); the rest comes from cyrus-common. It
// runs as the unprivileged "cyrus" user when the tests run as root.
//
// Two layouts, as organisations run it: Debian's (the person's folders under
// "INBOX." with "." between levels) and Cyrus's own defaults (folders at the
// top, "/" between levels, other users under "Other Users/", shared ones
// under "Shared Folders/"). Every user sees a colleague's Trash and Sent and
// the shared folders Trash, Sent and Abteilung/Papierkorb, all writable.
//
// The fixture works on the mailboxes behind the client's back as an
// administrator acting for the user (SASL PLAIN with an authorization id, on
// a plain loopback port of its own). One instance per layout and test
// program is enough: Cyrus::shared() starts it on first use, stops it at exit.
#pragma once

#include "mail/model/records.hpp"
#include "test_ca.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::test {

class Cyrus {
public:
    enum class Layout { debian, cyrus };

    explicit Cyrus(Layout layout);
    ~Cyrus();
    Cyrus(const Cyrus&) = delete;
    Cyrus& operator=(const Cyrus&) = delete;

    static Cyrus& shared(Layout layout);
    // Where scripts/install-deps unpacks imapd and idled (below
    // HALVRIN_CYRUS_ROOT when that is set, as for install-deps).
    static std::filesystem::path imapd_dir();
    // Whether this machine has what the fixture runs (the tests fail, not
    // skip, without it: scripts/test installs it).
    static bool available();

    Layout layout() const;
    std::string host() const { return "127.0.0.1"; }
    std::uint16_t imap_port() const;  // TLS from the first byte
    const std::string& ca_pem() const { return TestCa::shared().ca_pem; }

    struct User {
        std::string email;  // the IMAP user (the certificate's common name)
        mail::AccountConfig account;  // a client-certificate account of it
        mail::MailSecrets secrets;    // its certificate and key
    };
    // A new user with INBOX, Sent, Drafts and Trash of its own (no
    // special-use marks: their names give their roles), allowed to sign in
    // with a client certificate.
    User make_user(std::string_view prefix = "user");

    // The listed name of a folder of the person's own: "INBOX.Trash" in
    // Debian's layout, "Trash" in Cyrus's own.
    std::string own(std::string_view name) const;
    // The listed names, as the user sees them, of the colleague's Trash and
    // Sent and of the shared Trash, Sent and Papierkorb.
    std::vector<std::string> others() const;

    // What the administrator sees of the user's mailbox `mailbox` (its
    // listed name) and does to it; each fails the current test when the
    // server refuses.
    std::uint32_t save_message(const User& user, const std::string& mailbox, std::string_view raw,
                               std::string_view flags = {});
    std::vector<std::uint32_t> uids(const User& user, const std::string& mailbox);
    std::vector<std::string> raw_messages(const User& user, const std::string& mailbox);
    // Runs commands for the user on one connection, after SELECT of
    // `mailbox` unless that is empty; gives the response lines of the last
    // one (literals inline), its completion last.
    std::vector<std::string> run(const User& user, const std::vector<std::string>& commands,
                                 const std::string& mailbox = {});
    // Sets the folder's UIDVALIDITY anew, its messages and flags kept (and
    // their UIDs): the folder is rebuilt under the same name. Not for INBOX.
    std::uint32_t rebuild(const User& user, const std::string& mailbox);
    // Many small messages at once (make(i) for i in [0, n)).
    void save_messages(const User& user, const std::string& mailbox, std::size_t n, std::string (*make)(std::size_t));
    // The user's folder `name` (its listed name) made.
    void create_folder(const User& user, const std::string& name);

    // The shutdown message every session gets, as BYE, at its next command
    // (none: sessions go on).
    void set_shutdown_message(const std::string& text);
    void clear_shutdown_message();

    // The sign-ins of the user so far (Cyrus's protocol telemetry).
    std::size_t logins(const User& user) const;
    // Ends every session of the user at once.
    void kick(const User& user);

    const std::filesystem::path& dir() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The layout's name in test output.
inline void PrintTo(Cyrus::Layout layout, std::ostream* os) {
    *os << (layout == Cyrus::Layout::debian ? "Debian's layout" : "Cyrus's own layout");
}

}  // namespace halvrin::test
