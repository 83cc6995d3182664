#include "mail/commands/frame.hpp"

#include "core/crypto/hash.hpp"
#include "mail/imap/folders.hpp"
#include "mail/model/message.hpp"

#include <utility>

namespace halvrin::mail {
namespace {

// Each field with its length in front, so that no two different field lists
// give the same text.
void add_field(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// Every command answered, no BYE, nothing unread, the connection up: the
// session stands between two commands.
bool stands_clean(const ImapSession& s) {
    return s.in_sync && !s.bye && s.reader.buffered().empty() && !s.reader.lost();
}

}  // namespace

AccountSession::AccountSession(SessionPool::Lease lease, SessionUse use) : lease_(std::move(lease)), use_(use) {
    tags_at_lend_ = lease_.session().tag_counter;
    answers_at_lend_ = lease_.session().answers;
}

bool AccountSession::died_unanswered() {
    const ImapSession& s = session();
    return lease_.reused() && s.tag_counter != tags_at_lend_ && s.answers == answers_at_lend_ && s.reader.lost();
}

std::string account_login_name(const AccountConfig& account) {
    std::string out;
    add_field(out, account.imap_host);
    add_field(out, std::to_string(account.imap_port));
    add_field(out, account.email);
    return out;
}

std::string account_session_key(const AccountConfig& account, const SignInMaterial& material, SessionUse use) {
    std::string in;
    add_field(in, use == SessionUse::sync ? "sync" : "commands");
    add_field(in, account.id);
    add_field(in, account_login_name(account));
    add_field(in, security_name(account.imap_security));
    add_field(in, auth_method_name(account.auth_method));
    add_field(in, account.server_ca_pem.value_or(std::string()));
    add_field(in, material.token ? "token:" + *material.token : std::string("no token"));
    add_field(in, material.cert ? "cert:" + material.cert->cert_pem : std::string("no cert"));
    add_field(in, material.cert ? material.cert->key_pem : std::string());
    return crypto::sha256(in);
}

rt::Task<Result<AccountSession>> open_account_session(const AccountConfig& account, const MailSecrets& secrets,
                                                      bool fresh, SessionUse use) {
    auto material = co_await imap_sign_in_material(account, secrets);
    if (!material) co_return fail(std::move(material).error());
    auto& pool = SessionPool::shared();
    const std::string login = account_login_name(account);
    const std::string key = account_session_key(account, *material, use);
    const SessionPool::Opener open = [&account, &material] { return imap_connect_with(account, *material); };
    for (;;) {
        if (fresh) pool.drop_idle(login);
        auto lease = co_await pool.lend(login, key, account.id, fresh, material->token_expires_at, open);
        if (!lease) co_return fail(std::move(lease).error());
        if (co_await settle_pending_unselect(lease->session())) co_return AccountSession(std::move(*lease), use);
        // Gone while idle, or a server without UNSELECT: this one is not
        // used; a new session is (it has nothing pending, so this runs at
        // most twice).
        pool.give_back(std::move(*lease), false);
        fresh = true;
    }
}

rt::Task<bool> settle_pending_unselect(ImapSession& s) {
    if (!s.pending_unselect) co_return true;
    const std::string tag = std::move(*s.pending_unselect);
    s.pending_unselect.reset();
    auto r = co_await imap_read_until_tagged(s, tag, keep_untagged());
    const bool clean = stands_clean(s);
    if (r && r->ok && clean) co_return true;
    if (clean) (void)co_await imap_run_command(s, "LOGOUT", keep_untagged());
    co_return false;
}

rt::Task<void> end_account_session(AccountSession& lent) {
    ImapSession& s = lent.session();
    bool keep = stands_clean(s) && (lent.use_ == SessionUse::sync || !s.qresync_enabled) && !lent.lease_.revoked();
    if (keep && s.selected) {
        // Sent without waiting for its answer, which the next borrower reads
        // (settle_pending_unselect). Asked without looking at the
        // capabilities first (a round trip on every new session): a server
        // without it answers BAD, and the session is then not used again.
        const std::string tag = imap_next_tag(s);
        keep = (co_await imap_send_line(s, tag + " UNSELECT")).ok();
        if (keep) {
            s.selected.reset();
            s.pending_unselect = tag;
        }
    }
    if (!keep && stands_clean(s)) (void)co_await imap_run_command(s, "LOGOUT", keep_untagged());
    SessionPool::shared().give_back(std::move(lent.lease_), keep);
}

rt::Task<Result<std::string>> mail_test_connection(const AccountConfig& account, const MailSecrets& secrets) {
    // A kept session proves the sign-in only while its connection is up:
    // one NOOP shows it, and a dead one is replaced by a new sign-in.
    auto s = co_await open_account_session(account, secrets);
    if (!s) co_return fail(std::move(s).error());
    (void)co_await imap_run_command(*s, "NOOP", keep_untagged());
    const bool dead = s->died_unanswered();
    co_await end_account_session(*s);
    if (dead) {
        auto again = co_await open_account_session(account, secrets, true);
        if (!again) co_return fail(std::move(again).error());
        co_await end_account_session(*again);
    }
    co_return std::string("true");
}

rt::Task<Result<std::string>> mail_list_folders(const AccountConfig& account, const MailSecrets& secrets) {
    auto folders = co_await with_account_session<std::vector<Folder>>(
        account, secrets, [](ImapSession& s) { return imap_list_folders(s); });
    if (!folders) co_return fail(std::move(folders).error());
    std::string out;
    serialize_folder_list(*folders, out);
    co_return out;
}

}  // namespace halvrin::mail
