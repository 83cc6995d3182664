// The real IMAP servers of the tests behind one face, so that a table of
// integration tests runs against each of them: Dovecot (XOAUTH2 users,
// doveadm behind the client's back) and Cyrus in its two layouts (client
// certificate users, an administrator acting for them). Each server keeps
// its own habits (error texts, folder layout); a test asks the face for the
// names it needs.
#pragma once

#include "mail/model/records.hpp"
#include "support/cyrus.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace halvrin::test {

struct MailUser {
    std::string email;
    mail::AccountConfig account;
    mail::MailSecrets secrets;
    Cyrus::User cyrus;  // for a Cyrus user
};

class TestMailServer {
public:
    virtual ~TestMailServer() = default;
    virtual std::string name() const = 0;
    virtual MailUser make_user(std::string_view prefix) = 0;
    // The listed name of the person's folder `name` ("Archive", or
    // "INBOX.Archive" where the person's folders lie under INBOX).
    virtual std::string own(std::string_view name) const = 0;
    virtual void create_folder(const MailUser& u, const std::string& mailbox) = 0;
    virtual std::uint32_t save_message(const MailUser& u, const std::string& mailbox, std::string_view raw) = 0;
    virtual void save_messages(const MailUser& u, const std::string& mailbox, std::size_t n,
                               std::string (*make)(std::size_t)) = 0;
    virtual std::vector<std::uint32_t> uids(const MailUser& u, const std::string& mailbox) = 0;
    // `flags` as IMAP writes them ("\\Seen \\Flagged"); `uids` an IMAP set.
    virtual void change_flags(const MailUser& u, const std::string& mailbox, const std::string& uids,
                              const std::string& flags, bool add) = 0;
    virtual void expunge(const MailUser& u, const std::string& mailbox, const std::string& uids) = 0;
    // The folder's UIDVALIDITY changed, its messages and their UIDs kept;
    // gives the new value.
    virtual std::uint32_t rebuild(const MailUser& u, const std::string& mailbox) = 0;
    virtual std::uint32_t uidvalidity(const MailUser& u, const std::string& mailbox) = 0;
    // Every flag of every message of the folder, in one text.
    virtual std::string flags(const MailUser& u, const std::string& mailbox) = 0;
    virtual void kick(const MailUser& u) = 0;
    virtual std::size_t logins(const MailUser& u) const = 0;
};

class DovecotServer : public TestMailServer {
public:
    explicit DovecotServer(Dovecot& d, std::string name = "dovecot") : d_(d), name_(std::move(name)) {}
    std::string name() const override { return name_; }
    MailUser make_user(std::string_view prefix) override {
        auto u = d_.make_user(prefix);
        return {u.email, dovecot_account(d_, u), dovecot_secrets(u), {}};
    }
    std::string own(std::string_view name) const override { return std::string(name); }
    void create_folder(const MailUser& u, const std::string& mailbox) override {
        d_.doveadm({"mailbox", "create", "-u", u.email, mailbox});
    }
    std::uint32_t save_message(const MailUser& u, const std::string& mailbox, std::string_view raw) override {
        return d_.save_message(u.email, mailbox, raw);
    }
    void save_messages(const MailUser& u, const std::string& mailbox, std::size_t n,
                       std::string (*make)(std::size_t)) override {
        EXPECT_EQ(mailbox, "INBOX");  // written into the INBOX Maildir directly
        d_.write_maildir_messages(u.email, n, make);
    }
    std::vector<std::uint32_t> uids(const MailUser& u, const std::string& mailbox) override {
        const auto out = d_.doveadm({"-f", "flow", "fetch", "-u", u.email, "uid", "mailbox", mailbox, "all"});
        std::vector<std::uint32_t> found;
        std::istringstream in(out);
        for (std::string w; in >> w;) {
            if (w.rfind("uid=", 0) == 0) found.push_back(static_cast<std::uint32_t>(std::stoul(w.substr(4))));
        }
        return found;
    }
    void change_flags(const MailUser& u, const std::string& mailbox, const std::string& uids, const std::string& flags,
                      bool add) override {
        d_.doveadm({"flags", add ? "add" : "remove", "-u", u.email, flags, "mailbox", mailbox, "uid", uids});
    }
    void expunge(const MailUser& u, const std::string& mailbox, const std::string& uids) override {
        d_.doveadm({"expunge", "-u", u.email, "mailbox", mailbox, "uid", uids});
    }
    std::uint32_t rebuild(const MailUser& u, const std::string& mailbox) override {
        const auto validity = uidvalidity(u, mailbox) + 1000;
        d_.doveadm({"mailbox", "update", "-u", u.email, "--uid-validity", std::to_string(validity), mailbox});
        return validity;
    }
    std::uint32_t uidvalidity(const MailUser& u, const std::string& mailbox) override {
        const auto out = d_.doveadm({"-f", "flow", "mailbox", "status", "-u", u.email, "uidvalidity", mailbox});
        return static_cast<std::uint32_t>(std::stoul(out.substr(out.find('=') + 1)));
    }
    std::string flags(const MailUser& u, const std::string& mailbox) override {
        return d_.doveadm({"-f", "flow", "fetch", "-u", u.email, "flags", "mailbox", mailbox, "all"});
    }
    void kick(const MailUser& u) override { d_.doveadm({"kick", u.email}); }
    std::size_t logins(const MailUser& u) const override { return d_.logins(u.email); }

    Dovecot& dovecot() { return d_; }

private:
    Dovecot& d_;
    std::string name_;
};

class CyrusServer : public TestMailServer {
public:
    explicit CyrusServer(Cyrus& c) : c_(c) {}
    std::string name() const override { return c_.layout() == Cyrus::Layout::debian ? "cyrus_debian" : "cyrus"; }
    MailUser make_user(std::string_view prefix) override {
        auto u = c_.make_user(prefix);
        return {u.email, u.account, u.secrets, u};
    }
    std::string own(std::string_view name) const override { return c_.own(name); }
    void create_folder(const MailUser& u, const std::string& mailbox) override { c_.create_folder(u.cyrus, mailbox); }
    std::uint32_t save_message(const MailUser& u, const std::string& mailbox, std::string_view raw) override {
        return c_.save_message(u.cyrus, mailbox, raw);
    }
    void save_messages(const MailUser& u, const std::string& mailbox, std::size_t n,
                       std::string (*make)(std::size_t)) override {
        c_.save_messages(u.cyrus, mailbox, n, make);
    }
    std::vector<std::uint32_t> uids(const MailUser& u, const std::string& mailbox) override {
        return c_.uids(u.cyrus, mailbox);
    }
    void change_flags(const MailUser& u, const std::string& mailbox, const std::string& uids, const std::string& flags,
                      bool add) override {
        c_.run(u.cyrus, {"UID STORE " + uids + (add ? " +FLAGS (" : " -FLAGS (") + flags + ")"}, mailbox);
    }
    void expunge(const MailUser& u, const std::string& mailbox, const std::string& uids) override {
        c_.run(u.cyrus, {"UID STORE " + uids + " +FLAGS (\\Deleted)", "UID EXPUNGE " + uids}, mailbox);
    }
    std::uint32_t rebuild(const MailUser& u, const std::string& mailbox) override { return c_.rebuild(u.cyrus, mailbox); }
    std::uint32_t uidvalidity(const MailUser& u, const std::string& mailbox) override {
        const auto r = c_.run(u.cyrus, {"STATUS \"" + mailbox + "\" (UIDVALIDITY)"});
        const auto at = r.empty() ? std::string::npos : r.front().find("UIDVALIDITY ");
        return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(r.front().substr(at + 12)));
    }
    std::string flags(const MailUser& u, const std::string& mailbox) override {
        std::string out;
        for (const auto& l : c_.run(u.cyrus, {"UID FETCH 1:* (FLAGS)"}, mailbox)) out += l + "\n";
        return out;
    }
    void kick(const MailUser& u) override { c_.kick(u.cyrus); }
    std::size_t logins(const MailUser& u) const override { return c_.logins(u.cyrus); }

    Cyrus& cyrus() { return c_; }

private:
    Cyrus& c_;
};

// The Cyrus servers of the tables by their names in them: "cyrus_debian"
// (Debian's layout) and "cyrus" (Cyrus's own), each started once per test
// program; none for any other name.
inline TestMailServer* cyrus_server(std::string_view name) {
    if (name == "cyrus_debian") {
        static CyrusServer debian(Cyrus::shared(Cyrus::Layout::debian));
        return &debian;
    }
    if (name == "cyrus") {
        static CyrusServer own(Cyrus::shared(Cyrus::Layout::cyrus));
        return &own;
    }
    return nullptr;
}

}  // namespace halvrin::test
