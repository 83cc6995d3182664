// The signed-in sessions the mail commands keep, against the test Dovecot:
// one sign-in for many commands, never more sessions of one user than the
// bound however many commands come at once, a session the server ended
// replaced without the command noticing, a session kept only when its
// command ended cleanly and with no mailbox selected, one sign-in per
// credential, a logout closing the account's sessions, and no session lent
// past its token's expiry or ten minutes after its sign-in.
#include "mail/commands/change.hpp"
#include "mail/commands/folder_commands.hpp"
#include "mail/commands/frame.hpp"
#include "mail/commands/logout.hpp"
#include "mail/commands/read.hpp"
#include "mail/imap/auth.hpp"

#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::mail {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Dovecot's own limit of connections per user and address: what a user's
// many commands at once must stay within.
test::Dovecot& dovecot() {
    static test::Dovecot d([] {
        test::DovecotOptions o;
        o.imap_connections_per_user = 10;
        return o;
    }());
    return d;
}

struct Mailbox {
    test::DovecotUser user;
    AccountConfig account;
    MailSecrets secrets;
};

Mailbox new_mailbox(std::string_view prefix, int messages = 3) {
    auto user = dovecot().make_user(prefix);
    for (int i = 0; i < messages; ++i) {
        dovecot().save_message(user.email, "INBOX",
                               fmt::format("From: a@example.net\r\nSubject: Message {0}\r\n\r\nBody {0}\r\n", i));
    }
    return {user, test::dovecot_account(dovecot(), user), test::dovecot_secrets(user)};
}

std::size_t logins(const std::string& email) { return dovecot().logins(email); }

std::string answer(Result<std::string> r) { return r ? *r : "error: " + r.error(); }

Result<std::string> list_inbox(const Mailbox& m) {
    return test::run_task(mail_list_messages(m.account, m.secrets, "INBOX", 0, 50));
}

SessionPool& pool() { return SessionPool::shared(); }

TEST(SessionPool, CommandsOneAfterAnotherSignInOnce) {
    const auto m = new_mailbox("seq");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto listed = Json::parse(answer(list_inbox(m)));
        ASSERT_EQ(listed.size(), 3u);
        const std::uint32_t uid = listed[0]["uid"];
        EXPECT_EQ(answer(test::run_task(mail_set_flag(m.account, m.secrets, "INBOX", uid, "\\Flagged", true))), "null");
        const auto body = Json::parse(answer(test::run_task(mail_fetch_message(m.account, m.secrets, "INBOX", uid))));
        EXPECT_EQ(body["subject"], "Message 2");
        EXPECT_TRUE(Json::parse(answer(test::run_task(mail_list_folders(m.account, m.secrets)))).is_array());
        EXPECT_EQ(answer(test::run_task(mail_test_connection(m.account, m.secrets))), "true");
    }
    EXPECT_EQ(logins(m.user.email), 1u);
    EXPECT_EQ(pool().login_count(account_login_name(m.account)), 1u);
}

TEST(SessionPool, ManyCommandsAtOnceStayWithinTheBound) {
    const auto m = new_mailbox("many");
    std::vector<std::future<Result<std::string>>> calls;
    for (int i = 0; i < 24; ++i) {
        calls.push_back(std::async(std::launch::async, [&m, i] {
            return i % 2 ? list_inbox(m) : test::run_task(mail_folder_status(m.account, m.secrets, "INBOX"));
        }));
    }
    for (auto& c : calls) {
        const auto r = c.get();
        EXPECT_TRUE(r) << r.error();
    }
    const std::size_t bound = SessionPoolLimits{}.per_login;
    EXPECT_LE(logins(m.user.email), bound);
    EXPECT_LE(pool().login_count(account_login_name(m.account)), bound);
}

TEST(SessionPool, ASessionTheServerEndedIsReplacedAndTheCommandRuns) {
    const auto m = new_mailbox("kicked");
    const auto listed = Json::parse(answer(list_inbox(m)));
    ASSERT_EQ(listed.size(), 3u);
    const std::uint32_t uid = listed[0]["uid"];
    dovecot().doveadm({"kick", m.user.email});
    // The kept session is gone on the server's side: the command runs on a
    // new one all the same, and does its work once.
    EXPECT_EQ(answer(test::run_task(mail_set_flag(m.account, m.secrets, "INBOX", uid, "\\Flagged", true))), "null");
    EXPECT_EQ(logins(m.user.email), 2u);
    const auto after = Json::parse(answer(list_inbox(m)));
    EXPECT_EQ(after[0]["flagged"], true);
    EXPECT_EQ(logins(m.user.email), 2u);
}

rt::Task<Status> sent_not_read(ImapSession& s) {
    const auto tag = imap_next_tag(s);
    if (auto sent = co_await imap_send_line(s, tag + " NOOP"); !sent) co_return sent;
    co_return fail("stopped reading");
}

rt::Task<Status> timed_out(ImapSession& s) {
    s.set_io_timeout(200ms);
    // IDLE is answered with a continuation and then nothing until DONE.
    const auto tag = imap_next_tag(s);
    if (auto sent = co_await imap_send_line(s, tag + " IDLE"); !sent) co_return sent;
    for (;;) {
        auto r = co_await imap_read_response(s);
        if (!r) co_return fail(std::move(r).error());
    }
}

rt::Task<Status> logged_out(ImapSession& s) {
    auto r = co_await imap_run_command(s, "LOGOUT", keep_untagged());
    if (!r) co_return fail(std::move(r).error());
    co_return Status{};
}

rt::Task<Status> refused(ImapSession& s) {
    auto r = co_await imap_run_command(s, "SELECT \"No such folder\"", keep_untagged());
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("refused: " + r->status);
    co_return Status{};
}

TEST(SessionPool, ASessionIsKeptOnlyWhenItsCommandEndedCleanly) {
    struct Case {
        const char* name;
        rt::Task<Status> (*work)(ImapSession&);
        bool kept;
    };
    const Case cases[] = {
        {"a command refused by the server", &refused, true},
        {"a command left half read", &sent_not_read, false},
        {"a command that timed out", &timed_out, false},
        {"the server said BYE", &logged_out, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = new_mailbox("kept", 1);
        ASSERT_TRUE(list_inbox(m));
        const SessionWork<void> work = [&c](ImapSession& s) { return c.work(s); };
        (void)test::run_task(with_account_session(m.account, m.secrets, work));
        EXPECT_EQ(pool().login_count(account_login_name(m.account)), c.kept ? 1u : 0u);
        ASSERT_TRUE(list_inbox(m));
        EXPECT_EQ(logins(m.user.email), c.kept ? 1u : 2u);
    }
}

rt::Task<Result<std::string>> state_of_kept_session(const AccountConfig& account, const MailSecrets& secrets) {
    auto s = co_await open_account_session(account, secrets);
    if (!s) co_return fail(std::move(s).error());
    std::string state = s->session().selected ? "selected " + *s->session().selected : "none selected";
    // The server's view: a command that needs a selected mailbox is refused.
    auto r = co_await imap_run_command(*s, "FETCH 1 FLAGS", keep_untagged());
    state += r && !r->ok ? ", FETCH refused" : ", FETCH answered";
    co_await end_account_session(*s);
    co_return state;
}

TEST(SessionPool, ASessionComesBackWithNoMailboxSelected) {
    const auto m = new_mailbox("unselected");
    ASSERT_TRUE(list_inbox(m));
    EXPECT_EQ(answer(test::run_task(state_of_kept_session(m.account, m.secrets))), "none selected, FETCH refused");
    EXPECT_EQ(logins(m.user.email), 1u);
    // Nothing was expunged on the way (CLOSE would have): a message marked
    // deleted is still there for the next command.
    const auto listed = Json::parse(answer(list_inbox(m)));
    const std::uint32_t uid = listed[0]["uid"];
    ASSERT_EQ(answer(test::run_task(mail_set_flag(m.account, m.secrets, "INBOX", uid, "\\Deleted", true))), "null");
    EXPECT_EQ(Json::parse(answer(list_inbox(m))).size(), 3u);
}

TEST(SessionPool, EachCredentialHasItsOwnSessions) {
    auto m = new_mailbox("tokens");
    ASSERT_TRUE(list_inbox(m));
    auto renewed = m;
    renewed.secrets.oauth->access_token = dovecot().add_token(m.user.email);
    ASSERT_TRUE(list_inbox(renewed));
    EXPECT_EQ(logins(m.user.email), 2u);
    ASSERT_TRUE(list_inbox(renewed));
    EXPECT_EQ(logins(m.user.email), 2u);
    // A token the server does not know is never served a session signed in
    // with another one.
    auto wrong = m;
    wrong.secrets.oauth->access_token = "not-a-token";
    EXPECT_TRUE(answer(list_inbox(wrong)).starts_with("error: IMAP XOAUTH2 auth failed")) << answer(list_inbox(wrong));
}

TEST(SessionPool, LogoutClosesTheAccountsSessions) {
    test::MemoryKeyring keyring;
    MailState state;
    auto m = new_mailbox("logout");
    m.account.id = "acc-logout";
    ASSERT_TRUE(list_inbox(m));
    const auto login = account_login_name(m.account);
    EXPECT_EQ(pool().login_count(login), 1u);
    test::run_task(logout_account(state, m.account.id));
    EXPECT_EQ(pool().login_count(login), 0u);

    // A session lent while the logout runs is closed when it comes back.
    auto lent = test::run_task(open_account_session(m.account, m.secrets));
    ASSERT_TRUE(lent) << lent.error();
    test::run_task(logout_account(state, m.account.id));
    test::run_task(end_account_session(*lent));
    EXPECT_EQ(pool().login_count(login), 0u);
    ASSERT_TRUE(list_inbox(m));
    EXPECT_EQ(logins(m.user.email), 3u);
}

TEST(SessionPool, ACallerBeyondTheBoundWaitsAndThenGivesUp) {
    const auto m = new_mailbox("bound", 1);
    SessionPoolLimits limits;
    limits.per_login = 1;
    limits.wait = 1s;
    pool().set_limits(limits);
    auto held = test::run_task(open_account_session(m.account, m.secrets));
    ASSERT_TRUE(held) << held.error();
    // Given back while the second caller waits: it gets that session.
    auto second = std::async(std::launch::async, [&m] { return list_inbox(m); });
    std::this_thread::sleep_for(200ms);
    test::run_task(end_account_session(*held));
    EXPECT_TRUE(second.get());
    EXPECT_EQ(logins(m.user.email), 1u);
    // Held past the wait: the second caller gives up.
    held = test::run_task(open_account_session(m.account, m.secrets));
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(answer(list_inbox(m)), "error: no free mail session within 1 s");
    test::run_task(end_account_session(*held));
    pool().set_limits(SessionPoolLimits{});
}

// The pool's clocks moved on by the test: both start at the real time and
// run `ahead` seconds in front of it.
struct MovedClock {
    static std::atomic<std::int64_t>& ahead() {
        static std::atomic<std::int64_t> seconds{0};
        return seconds;
    }
    const std::chrono::steady_clock::time_point steady_start = std::chrono::steady_clock::now();
    const std::uint64_t unix_start = system_session_pool_clock().unix_seconds();

    MovedClock() {
        ahead() = 0;
        pool().set_clock({[start = steady_start] { return start + std::chrono::seconds(ahead().load()); },
                          [start = unix_start] { return start + static_cast<std::uint64_t>(ahead().load()); }});
    }
    ~MovedClock() { pool().set_clock({}); }
    void at(std::chrono::seconds t) { ahead() = t.count(); }
};

// The server checks a credential only when a session signs in. A kept
// session used every 50 s (never idle long enough to be closed) goes on
// answering with a revoked token until its token expires or ten minutes
// after its sign-in; then the command signs in afresh and the server
// refuses the token. A certificate login gets a new sign-in at ten minutes
// as well.
TEST(SessionPool, NoSessionIsLentPastItsTokenOrTenMinutesAfterItsSignIn) {
    struct Case {
        const char* name;
        bool certificate;
        std::optional<std::int64_t> token_valid_for;  // seconds from the start; none: far ahead
        std::chrono::seconds lasts;
    };
    const Case cases[] = {
        {"a token expiring after five minutes", false, 300, 300s},
        {"a token valid for long", false, std::nullopt, 600s},
        {"a certificate login", true, std::nullopt, 600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MovedClock clock;
        auto m = new_mailbox("lifetime", 1);
        if (c.certificate) {
            const auto cert = dovecot().client_cert(m.user.email);
            m.account.auth_method = AuthMethod::client_cert;
            m.secrets = MailSecrets{};
            m.secrets.cert_pem = cert.cert_pem;
            m.secrets.key_pem = cert.key_pem;
        } else if (c.token_valid_for) {
            m.secrets.oauth->expires_at = clock.unix_start + static_cast<std::uint64_t>(*c.token_valid_for);
        }
        ASSERT_TRUE(list_inbox(m));
        if (!c.certificate) dovecot().revoke_token(m.user.token);
        for (auto t = 50s; t < c.lasts; t += 50s) {
            clock.at(t);
            ASSERT_TRUE(list_inbox(m)) << t.count();
        }
        clock.at(c.lasts - 1s);
        ASSERT_TRUE(list_inbox(m));
        EXPECT_EQ(logins(m.user.email), 1u) << "the kept session served every command so far";

        // Lent just before the end and given back after it: closed, not kept.
        auto held = test::run_task(open_account_session(m.account, m.secrets));
        ASSERT_TRUE(held) << held.error();
        clock.at(c.lasts);
        test::run_task(end_account_session(*held));
        EXPECT_EQ(pool().login_count(account_login_name(m.account)), 0u);

        const auto after = answer(list_inbox(m));
        if (c.certificate) {
            EXPECT_TRUE(Json::parse(after).is_array()) << after;
            EXPECT_EQ(logins(m.user.email), 2u);
        } else {
            EXPECT_TRUE(after.starts_with("error: IMAP XOAUTH2 auth failed")) << after;
            EXPECT_EQ(logins(m.user.email), 1u);
        }
    }
}

}  // namespace
}  // namespace halvrin::mail
