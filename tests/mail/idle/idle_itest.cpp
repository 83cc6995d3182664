// A watcher on INBOX of a real Dovecot while the test adds, flags and
// expunges messages with doveadm and fills another folder; and one on Cyrus,
// whose sessions hear of changes through its idled.
#include "mail/idle/idle_session.hpp"

#include "support/cyrus.hpp"
#include "support/dovecot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::mail {
namespace {

// Gives a task's result as an optional, the form in which the tests unwrap what block_on returns.
// The task is taken by value, so it moves into this coroutine's frame and stays alive there until
// it has finished.
template <class T>
rt::Task<std::optional<T>> wrapped(rt::Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

// The meeting point of two threads: the session on the watcher thread adds events through sink(),
// and the test thread looks for them with wait(). The list only grows, so a position that wait()
// gave stays valid as the start of a later search.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<nlohmann::ordered_json> seen;

    // The function returned keeps a pointer to this object, so the object must outlive the session
    // that calls it.
    EventSink sink() {
        return [this](std::string_view, const std::string& payload) {
            {
                std::lock_guard lock(mu);
                seen.push_back(nlohmann::ordered_json::parse(payload));
            }
            // Notified after the lock is released, so the woken waiter does not run straight into
            // a held mutex.
            cv.notify_all();
            return Status{};
        };
    }
    // Waits for an event of this type (and count/uids when given) after the
    // first `from` events; gives its position.
    std::optional<std::size_t> wait(const std::string& type, std::size_t from, std::optional<unsigned> count = {},
                                    std::optional<unsigned> uid = {}) {
        std::unique_lock lock(mu);
        std::optional<std::size_t> hit;
        // The predicate runs once before any waiting and again at each wake-up, with the mutex
        // held, so an event that arrived before the call is found at once. After 60 seconds
        // without a match, hit stays empty and the caller's assertion fails.
        cv.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t i = from; i < seen.size(); ++i) {
                const auto& e = seen[i];
                if (e["type"] != type) continue;
                if (count && e["count"] != *count) continue;
                // The event must name this one number alone: 2 matches "uids":[2] but neither an
                // empty list nor [1,2]. The size is tested first so that element 0 exists when it
                // is read.
                if (uid && (e["uids"].size() != 1 || e["uids"][0] != *uid)) continue;
                hit = i;
                return true;
            }
            return false;
        });
        return hit;
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return seen.size();
    }
};

AccountConfig account_of(test::Dovecot& dovecot, const test::DovecotUser& user) {
    AccountConfig account;
    account.id = "acc-idle";
    account.email = user.email;
    account.imap_host = "127.0.0.1";
    account.imap_port = dovecot.imap_port();
    // The test server's certificate comes from its own CA, which the session has to be given to
    // accept the connection.
    account.server_ca_pem = dovecot.ca_pem();
    account.auth_method = AuthMethod::oauth2;
    return account;
}

MailSecrets secrets_of(const test::DovecotUser& user) {
    MailSecrets secrets;
    secrets.oauth = TokenSet{user.token, std::nullopt, 4102444800, user.email, {}, "https://issuer", "client"};
    return secrets;
}

TEST(IdleOnDovecot, WatchesAFolderByItsListedNameAndPollsLiteralNames) {
    auto& dovecot = test::Dovecot::shared();
    auto user = dovecot.make_user("idle-names");
    // Listed as "Entw&APw-rfe", and (full of quotes) as a literal.
    const std::string quotes = "q\"q\"q\"q\"q\"q";
    // The folder is created by its UTF-8 name, while the session below is told to watch
    // "Entw&APw-rfe", the same name in IMAP's modified UTF-7. Both must lead to one folder.
    dovecot.doveadm({"mailbox", "create", "-u", user.email, "Entw\xC3\xBCrfe", quotes});

    // The folder poll runs between IDLE cycles, so a short cycle is what brings several polls into
    // this test. The setting is not tied to a session and is put back after the join.
    set_idle_cycle_for_tests(std::chrono::seconds(1));
    const auto account = account_of(dovecot, user);
    const auto secrets = secrets_of(user);
    Events events;
    rt::StopSignal stop;
    std::optional<Status> result;
    // block_on holds its thread until the session ends, hence a thread of its own. The lambda
    // refers to the locals above, which must therefore live until the join.
    std::thread watcher([&] {
        result = *rt::Runtime::global().block_on(
            wrapped(imap_idle_session(account, secrets, events.sink(), "Entw&APw-rfe", stop)));
    });

    ASSERT_TRUE(events.wait("ready", 0));
    // A new message in the watched folder is an exists event, and never a
    // folders event: the poll leaves the watched folder out.
    dovecot.save_message(user.email, "Entw\xC3\xBCrfe", "Subject: draft\r\n\r\nx\r\n");
    // The search starts at 1 to pass over the ready event. The folder was just created, so its
    // first message makes the count 1.
    auto exists = events.wait("exists", 1, 1u);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a few polls
    // A new message in the folder with the literal name is seen by the poll.
    const auto before = events.size();
    dovecot.save_message(user.email, quotes, "Subject: quoted\r\n\r\ny\r\n");
    auto folders = events.wait("folders", before, 0u);

    stop.stop();
    // The watcher writes result, so it may be read only after the join.
    watcher.join();
    set_idle_cycle_for_tests(kIdleCycle);
    // Two layers: the optional shows that the session returned at all, the Status inside shows
    // whether it ended well.
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
    EXPECT_TRUE(exists);
    EXPECT_TRUE(folders);
    std::lock_guard lock(events.mu);
    for (std::size_t i = 0; i < before; ++i) EXPECT_NE(events.seen[i]["type"], "folders") << events.seen[i].dump();
}

TEST(IdleOnDovecot, ReportsChangesAndLogsOutOnStop) {
    auto& dovecot = test::Dovecot::shared();
    auto user = dovecot.make_user("idle");
    // Stored before the session starts, so the next message is the second and the exists event
    // must carry the total, 2.
    dovecot.save_message(user.email, "INBOX", "Subject: first\r\n\r\nx\r\n");

    AccountConfig account;
    account.id = "acc-idle";
    account.email = user.email;
    account.imap_host = "127.0.0.1";
    account.imap_port = dovecot.imap_port();
    account.server_ca_pem = dovecot.ca_pem();
    account.auth_method = AuthMethod::oauth2;
    MailSecrets secrets;
    secrets.oauth = TokenSet{user.token, std::nullopt, 4102444800, user.email, {}, "https://issuer", "client"};

    set_idle_cycle_for_tests(std::chrono::seconds(2));
    Events events;
    rt::StopSignal stop;
    std::optional<Status> result;
    std::thread watcher([&] {
        result = *rt::Runtime::global().block_on(
            wrapped(imap_idle_session(account, secrets, events.sink(), "INBOX", stop)));
    });

    ASSERT_TRUE(events.wait("ready", 0));
    const auto ready = nlohmann::ordered_json::parse(
        R"({"accountId":"acc-idle","type":"ready","folderId":"INBOX","uids":[],"count":0})");
    EXPECT_EQ(events.seen[0], ready);

    const auto second = dovecot.save_message(user.email, "INBOX", "Subject: second\r\n\r\ny\r\n");
    auto exists = events.wait("exists", 1, 2u);
    ASSERT_TRUE(exists);
    // The UID that save_message returned picks the message for doveadm; the change comes from
    // outside the watching session.
    dovecot.doveadm({"flags", "add", "-u", user.email, "\\Flagged", "mailbox", "INBOX", "uid", std::to_string(second)});
    auto flags = events.wait("flags", *exists, 1u, 2u);
    ASSERT_TRUE(flags);
    dovecot.doveadm({"expunge", "-u", user.email, "mailbox", "INBOX", "uid", std::to_string(second)});
    // Each wait begins at the event found before it, so the order exists, flags, expunge, folders
    // is checked as well.
    auto expunge = events.wait("expunge", *flags, 1u, 2u);
    ASSERT_TRUE(expunge);
    // Archive is not the watched folder, so only the poll between cycles can notice this message.
    // A folders event names no message and has count 0.
    dovecot.save_message(user.email, "Archive", "Subject: filed\r\n\r\nz\r\n");
    auto folders = events.wait("folders", *expunge, 0u);
    ASSERT_TRUE(folders);
    {
        // The session is still running and may add an event meanwhile, so the list is read under
        // the lock.
        std::lock_guard lock(events.mu);
        EXPECT_EQ(events.seen[*folders].dump(),
                  R"({"accountId":"acc-idle","type":"folders","folderId":"INBOX","uids":[],"count":0})");
    }

    stop.stop();
    watcher.join();
    set_idle_cycle_for_tests(kIdleCycle);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
    // A clean LOGOUT, not a dropped connection (Dovecot writes the line a
    // moment after the connection ends).
    std::string log, last_disconnect;
    // Up to 200 looks, 50 ms apart, give the log about ten seconds to catch up; the first look
    // does not wait.
    for (int i = 0; i < 200 && last_disconnect.empty(); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = dovecot.log_text();
        // Goes through each mention of this user's IMAP session and keeps the last line that tells
        // of a disconnect. Other users share the server and its log, hence the search by address.
        // On a last line without a line break, end is npos and substr stops at the end of the
        // text.
        for (std::size_t at = 0; (at = log.find("imap(" + user.email + ")", at)) != std::string::npos; ++at) {
            const auto end = log.find('\n', at);
            const std::string line = log.substr(at, end - at);
            if (line.find("Disconnected") != std::string::npos) last_disconnect = line;
        }
    }
    EXPECT_NE(last_disconnect.find("Logged out"), std::string::npos) << last_disconnect << "\n" << log;
}

class IdleOnCyrus : public ::testing::TestWithParam<test::Cyrus::Layout> {};

// Each change arrives while the session idles: well within the wait, which
// an imapd polling on its own (once a minute) would not meet.
TEST_P(IdleOnCyrus, ReportsNewFlaggedAndExpungedMessages) {
    // Fails instead of skipping, so a machine without the server cannot pass unnoticed.
    if (!test::Cyrus::available()) GTEST_FAIL() << "Cyrus IMAP is not unpacked here (scripts/install-deps)";
    auto& cyrus = test::Cyrus::shared(GetParam());
    const auto user = cyrus.make_user("idle");
    cyrus.save_message(user, "INBOX", "Subject: first\r\n\r\nx\r\n");

    Events events;
    rt::StopSignal stop;
    std::optional<Status> result;
    std::thread watcher([&] {
        result = *rt::Runtime::global().block_on(
            wrapped(imap_idle_session(user.account, user.secrets, events.sink(), "INBOX", stop)));
    });
    ASSERT_TRUE(events.wait("ready", 0));
    // Taken before the first change, so the limit below covers all three changes together. This
    // test leaves the IDLE cycle alone, so the changes have to arrive during IDLE and not by way
    // of short cycles.
    const auto started = std::chrono::steady_clock::now();
    const auto second = cyrus.save_message(user, "INBOX", "Subject: second\r\n\r\ny\r\n");
    auto exists = events.wait("exists", 1, 2u);
    ASSERT_TRUE(exists);
    cyrus.run(user, {"UID STORE " + std::to_string(second) + " +FLAGS (\\Flagged)"}, "INBOX");
    auto flags = events.wait("flags", *exists, 1u, 2u);
    ASSERT_TRUE(flags);
    // UID EXPUNGE removes only messages already marked \Deleted, so the flag is set first. That
    // may bring another flags event, which the wait for expunge passes over.
    cyrus.run(user, {"UID STORE " + std::to_string(second) + " +FLAGS (\\Deleted)", "UID EXPUNGE " + std::to_string(second)},
              "INBOX");
    ASSERT_TRUE(events.wait("expunge", *flags, 1u, 2u));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    stop.stop();
    watcher.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
}

// Runs the test once for each layout; the lambda gives the readable ending of the test's name,
// which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, IdleOnCyrus, ::testing::Values(test::Cyrus::Layout::debian, test::Cyrus::Layout::cyrus),
                         [](const auto& info) { return info.param == test::Cyrus::Layout::debian ? "Debian" : "Cyrus"; });

}  // namespace
}  // namespace halvrin::mail
