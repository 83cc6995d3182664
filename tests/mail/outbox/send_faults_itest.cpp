// A queued send with the submission server dying at each step of its SMTP
// dialogue (a scripted server, for the cuts a real one will not make on cue)
// while Dovecot holds the Sent folder: before the final "." the send goes
// back to "pending"; after it the delivery is unconfirmed, the send stays
// "sending" and the next run looks for its Message-ID in the Sent folder:
// found, it is done; not found, it is failed for the user to decide. The
// same with the sending process killed at each step (a second process of
// this test program, killed by the server at its cue): nothing is received
// twice, nothing is lost without a failed item saying so.
#include "mail/outbox/apply.hpp"

#include "mail/cache/store.hpp"
#include "support/offline_store.hpp"
#include "support/run_task.hpp"
#include "support/scripted_imap.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <mutex>
#include <thread>

namespace halvrin::mail::outbox {
namespace {

using test::ScriptedConn;

// The steps of the dialogue the server can die after: kData on reading
// DATA, kText on reading the message's last line of text (before the
// final "."), kFinalDot on reading the "." (before its answer), kAnswered on
// reading QUIT after its 250.
enum Step { kGreeting, kEhlo, kAuth, kMailFrom, kRcptTo, kData, kText, kFinalDot, kAnswered, kNever };

// The last line of every message's text in these tests.
constexpr std::string_view kLastTextLine = "the last line of the text";

struct SmtpPeer {
    std::atomic<int> die_at{kNever};
    // Where the sending process (`sender`) is killed before the server dies.
    std::atomic<int> kill_at{kNever};
    std::atomic<pid_t> sender{0};
    std::atomic<int> connections{0};
    std::atomic<int> delivered{0};
    std::vector<std::string> last_data;
    mutable std::mutex mu;
    std::vector<std::string> received;  // the Message-ID line of each message whose "." arrived

    // Reads one client line; false when the server is to die here.
    static bool line(ScriptedConn& c) { return !c.read_line().empty() || !c.closed(); }

    // Whether the dialogue ends at this step: the server dies, and first
    // kills the sending process when that is this step's cue.
    bool ends_at(int step, ScriptedConn& c) {
        if (kill_at == step) {
            // The starter notes the pid just after the start.
            for (int i = 0; i < 200 && sender.load() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (const pid_t p = sender.load(); p > 0) ::kill(p, SIGKILL);
            c.drop();
            return true;
        }
        if (die_at == step) {
            c.drop();
            return true;
        }
        return false;
    }

    int received_count(std::string_view message_id) const {
        std::lock_guard lock(mu);
        const std::string header = "Message-ID: " + std::string(message_id);
        return static_cast<int>(std::count(received.begin(), received.end(), header));
    }

    void serve(ScriptedConn& c) {
        ++connections;
        if (ends_at(kGreeting, c)) return;
        c.send("220 scripted\r\n");
        line(c);  // EHLO
        if (ends_at(kEhlo, c)) return;
        c.send("250-scripted\r\n250 AUTH XOAUTH2\r\n");
        line(c);  // AUTH
        if (ends_at(kAuth, c)) return;
        c.send("235 ok\r\n");
        line(c);  // MAIL FROM
        if (ends_at(kMailFrom, c)) return;
        c.send("250 ok\r\n");
        line(c);  // RCPT TO (one recipient)
        if (ends_at(kRcptTo, c)) return;
        c.send("250 ok\r\n");
        line(c);  // DATA
        if (ends_at(kData, c)) return;
        c.send("354 go\r\n");
        std::vector<std::string> data;
        for (std::string l; (l = c.read_line()) != "." && !c.closed();) {
            data.push_back(l);
            if (l == kLastTextLine && ends_at(kText, c)) return;
        }
        if (c.closed()) return;  // the "." never came: nothing was received
        {
            std::lock_guard lock(mu);
            for (const auto& l : data) {
                if (l.starts_with("Message-ID: ")) received.push_back(l);
            }
        }
        if (ends_at(kFinalDot, c)) return;
        last_data = std::move(data);
        ++delivered;
        c.send("250 queued\r\n");
        line(c);  // QUIT
        if (ends_at(kAnswered, c)) return;
        c.send("221 bye\r\n");
    }
};

class SendFaults : public ::testing::Test {
protected:
    SmtpPeer peer;
    test::ScriptedImapServer smtp{[this](ScriptedConn& c) { peer.serve(c); }};
    test::Dovecot& d = test::Dovecot::shared();
    test::DovecotUser user = d.make_user("sendfault");
    test::OfflineStore store;
    AccountConfig account = [this] {
        auto a = test::dovecot_account(d, user);
        a.smtp_host = "127.0.0.1";
        a.smtp_port = smtp.port();
        a.smtp_security = Security::tls;
        return a;
    }();
    MailSecrets secrets = test::offline_secrets(user);

    static SendOp send_op(std::optional<std::string> id, bool skip_sent = false) {
        SendOp s;
        s.message.to = {"bob@example.net"};
        s.message.subject = "fault";
        s.message.body_text = "hello\n" + std::string(kLastTextLine);
        s.message.message_id = std::move(id);
        s.skip_sent = skip_sent;
        return s;
    }
    template <class F>
    auto with_cache(F f) {
        auto cache = test::run_task(cache::open_mail_cache(store.deps.outbox.cache, account.id, secrets));
        EXPECT_TRUE(cache) << cache.error();
        return f(*cache);
    }
    std::int64_t enqueue(SendOp op) {
        return with_cache([&](MailCache& c) { return *outbox_enqueue(c, QueuedOp{std::move(op), std::nullopt}); });
    }
    std::vector<OutboxRow> rows() {
        return with_cache([](MailCache& c) { return *outbox_list(c); });
    }
    Result<FlushResult> flush(const AccountConfig& a) { return test::run_task(mail_outbox_flush(store.deps, a, secrets)); }
    std::string sent_uids() {
        return d.doveadm({"-f", "flow", "fetch", "-u", user.email, "uid", "mailbox", "Sent", "all"});
    }
};

TEST_F(SendFaults, DyingBeforeTheFinalDotLeavesThePendingSendForLater) {
    for (int step : {kGreeting, kEhlo, kAuth, kMailFrom, kRcptTo, kData}) {
        SCOPED_TRACE(step);
        const auto id = enqueue(send_op("<before-" + std::to_string(step) + "@example.org>"));
        peer.die_at = step;
        auto r = flush(account);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->stopped, "offline");
        EXPECT_EQ(r->done, 0u);
        const auto left = rows();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].id, id);
        EXPECT_EQ(left[0].state, "pending");
        EXPECT_EQ(left[0].attempts, 1u);
        ASSERT_TRUE(left[0].error);
        EXPECT_EQ(classify_failure(*left[0].error), FailureClass::offline) << *left[0].error;
        EXPECT_FALSE(left[0].error->starts_with(kSmtpDeliveryUnconfirmed)) << *left[0].error;
        ASSERT_TRUE(with_cache([&](MailCache& c) { return outbox_delete(c, id); }));
    }
    EXPECT_EQ(peer.delivered, 0);
}

TEST_F(SendFaults, UnconfirmedDeliveryIsLookedForBeforeItIsSentAgain) {
    // Queued by mail_apply while the server dies mid-dialogue: the id the
    // builder will write is fixed first.
    peer.die_at = kMailFrom;
    auto queued = test::run_task(mail_apply(store.deps, account, send_op("  <<fault-1@example.org>> "), secrets));
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_TRUE(queued->queued);
    EXPECT_EQ(queued->message_id, "<fault-1@example.org>");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(std::get<SendOp>(rows()[0].queued_op.op).message.message_id, "<fault-1@example.org>");

    // The server takes the data and dies before it answers the final ".".
    peer.die_at = kFinalDot;
    auto cut = flush(account);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->stopped, "offline");
    auto row = rows().at(0);
    EXPECT_EQ(row.state, "sending");
    EXPECT_EQ(row.attempts, 1u);
    ASSERT_TRUE(row.error);
    EXPECT_TRUE(row.error->starts_with(kSmtpDeliveryUnconfirmed)) << *row.error;
    const int connections = peer.connections;

    // IMAP out of reach: the Sent folder cannot be checked, nothing is sent.
    auto no_imap = account;
    no_imap.imap_port = 1;
    auto unchecked = flush(no_imap);
    ASSERT_TRUE(unchecked) << unchecked.error();
    EXPECT_EQ(unchecked->stopped, "offline");
    EXPECT_EQ(rows().at(0).state, "sending");
    EXPECT_EQ(peer.connections, connections);

    // The copy is in the Sent folder: delivered, done, not sent again.
    d.save_message(user.email, "Sent",
                   "From: x@example.org\r\nTo: bob@example.net\r\nSubject: fault\r\n"
                   "Message-ID: <fault-1@example.org>\r\n\r\nhello\r\n");
    store.take_events();
    auto found = flush(account);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->done, 1u);
    EXPECT_FALSE(found->stopped);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(peer.connections, connections);
    EXPECT_EQ(peer.delivered, 0);
    EXPECT_EQ(store.take_events(), (std::vector<OutboxEvent>{{account.id, 0, 0, 1}}));
}

// The server took the text and its "." and went before it answered: the
// message may have arrived. Not in the Sent folder, it is not sent again on
// a guess but failed with the text that asks the user; sent again when the
// user retries it.
TEST_F(SendFaults, UnconfirmedDeliveryNotInSentIsGivenToTheUser) {
    const auto id = enqueue(send_op("<fault-2@example.org>"));
    peer.die_at = kFinalDot;
    ASSERT_TRUE(flush(account));
    ASSERT_EQ(rows().at(0).state, "sending");
    EXPECT_TRUE(rows().at(0).text_sent);
    EXPECT_EQ(peer.received_count("<fault-2@example.org>"), 1);
    peer.die_at = kNever;
    const int connections = peer.connections;
    auto checked = flush(account);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->failed, 1u);
    EXPECT_EQ(checked->done, 0u);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows().at(0).state, "failed");
    EXPECT_EQ(rows().at(0).error, std::string(kDeliveryUnclear));
    EXPECT_EQ(peer.connections, connections) << "not sent again";

    ASSERT_TRUE(test::run_task(mail_outbox_retry(store.deps.outbox, account.id, id, secrets)));
    auto again = flush(account);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->done, 1u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(peer.delivered, 1);
    EXPECT_EQ(peer.received_count("<fault-2@example.org>"), 2) << "once more, as the user chose";
    // Filed after the delivery, so a later check would find it.
    EXPECT_EQ(sent_uids(), "uid=1\n");
}

// mail_apply sends at once when nothing waits; when that send's "." goes
// out unanswered, the change is queued as possibly delivered, so the next
// run looks for it instead of sending it again.
TEST_F(SendFaults, AnUnconfirmedSendOfMailApplyIsQueuedAsPossiblyDelivered) {
    peer.die_at = kFinalDot;
    auto applied = test::run_task(mail_apply(store.deps, account, send_op("<fault-4@example.org>"), secrets));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->queued);
    auto row = rows().at(0);
    EXPECT_EQ(row.state, "sending");
    EXPECT_TRUE(row.text_sent);
    EXPECT_EQ(row.attempts, 1u);
    ASSERT_TRUE(row.error);
    EXPECT_TRUE(row.error->starts_with(kSmtpDeliveryUnconfirmed)) << *row.error;
    peer.die_at = kNever;
    const int connections = peer.connections;
    auto r = flush(account);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->failed, 1u);
    EXPECT_EQ(rows().at(0).error, std::string(kDeliveryUnclear));
    EXPECT_EQ(peer.connections, connections);
    EXPECT_EQ(peer.received_count("<fault-4@example.org>"), 1);
}

TEST_F(SendFaults, UnconfirmedDeliveryThatCannotBeLookedForIsGivenToTheUser) {
    enqueue(send_op("<fault-3@example.org>", /*skip_sent=*/true));
    peer.die_at = kFinalDot;
    ASSERT_TRUE(flush(account));
    ASSERT_EQ(rows().at(0).state, "sending");
    const int connections = peer.connections;
    auto r = flush(account);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->failed, 1u);
    const auto row = rows().at(0);
    EXPECT_EQ(row.state, "failed");
    EXPECT_EQ(row.error, std::string(kDeliveryUnclear));
    EXPECT_EQ(peer.connections, connections);
    EXPECT_EQ(peer.delivered, 0);
}

rt::Task<void> flush_into(const ReplayDeps& deps, AccountConfig a, MailSecrets s, std::optional<Result<FlushResult>>& out,
                          std::atomic<int>& left) {
    out.emplace(co_await mail_outbox_flush(deps, std::move(a), std::move(s)));
    --left;
}

// Three replays of one account started at once (a flush, a sync's flush,
// an apply's replay all take the same road): the queued send goes out once.
TEST_F(SendFaults, RacingReplaysSendOnce) {
    enqueue(send_op("<race@example.org>"));
    std::optional<Result<FlushResult>> r[3];
    std::atomic<int> left{3};
    for (auto& out : r) rt::Runtime::global().spawn(flush_into(store.deps, account, secrets, out, left));
    for (int i = 0; i < 600 && left > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(left, 0);
    std::uint32_t done = 0;
    for (auto& out : r) {
        ASSERT_TRUE(*out) << out->error();
        done += (*out)->done;
    }
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(peer.delivered, 1);
    EXPECT_EQ(peer.connections, 1);
    EXPECT_TRUE(rows().empty());
}

// ---- the sending process killed ---------------------------------------------------

// What the sending process is told: the account's servers and sign-in, and
// the folder its cache lies in. One "key=value" line each.
constexpr const char* kChildEnv = "HALVRIN_SEND_PROCESS_DIR";

void write_child_config(const std::filesystem::path& dir, const AccountConfig& a, const MailSecrets& s) {
    std::ofstream(dir / "ca.pem") << a.server_ca_pem.value_or("");
    std::ofstream out(dir / "account");
    out << "id=" << a.id << "\nemail=" << a.email << "\nimap_port=" << a.imap_port << "\nsmtp_port=" << a.smtp_port
        << "\ntoken=" << s.oauth->access_token << "\n";
}

std::pair<AccountConfig, MailSecrets> read_child_config(const std::filesystem::path& dir) {
    std::map<std::string, std::string> v;
    std::ifstream in(dir / "account");
    for (std::string l; std::getline(in, l);) {
        const auto eq = l.find('=');
        if (eq != std::string::npos) v[l.substr(0, eq)] = l.substr(eq + 1);
    }
    std::ifstream ca(dir / "ca.pem");
    AccountConfig a;
    a.id = v["id"];
    a.email = v["email"];
    a.imap_host = "127.0.0.1";
    a.imap_port = static_cast<std::uint16_t>(std::stoi(v["imap_port"]));
    a.smtp_host = "127.0.0.1";
    a.smtp_port = static_cast<std::uint16_t>(std::stoi(v["smtp_port"]));
    a.smtp_security = Security::tls;
    a.server_ca_pem = std::string(std::istreambuf_iterator<char>(ca), {});
    test::DovecotUser user{a.email, v["token"]};
    return {a, test::offline_secrets(user)};
}

// The sending process: this program started again with only this test and
// the folder in the environment. It replays the account's queue once, as a
// sync or a flush of the program would, and is killed on the way.
TEST(SendingProcess, ReplaysTheQueueOnce) {
    const char* dir = std::getenv(kChildEnv);
    if (!dir) GTEST_SKIP() << "the sending process of SendKilled";
    auto [account, secrets] = read_child_config(dir);
    mail::cache::CacheLocks locks;
    ReplayDeps deps;
    deps.outbox.cache.locks = &locks;
    deps.outbox.cache.app_data_dir = [d = std::string(dir)]() -> Result<std::string> { return d; };
    deps.outbox.emit = [](const OutboxEvent&) {};
    auto r = test::run_task(mail_outbox_flush(deps, account, secrets));
    EXPECT_TRUE(r) << r.error();
}

// Starts the sending process on the cache in `dir`; its pid.
pid_t start_sending_process(const std::filesystem::path& dir) {
    char self[4096] = {};
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    std::vector<std::string> env{std::string(kChildEnv) + "=" + dir.string()};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SendingProcess.ReplaysTheQueueOnce";
    char* argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// How the process ended: "killed", "exit N", or "still running" after 120 s
// (then it is killed).
std::string wait_for(pid_t pid) {
    for (int i = 0; i < 2400; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
            return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "still running";
}

// A queued send, the sending process killed at each point of its delivery,
// then the next run (here, on the same cache). Whatever the point, the
// message is received at most once, and a message not received has a
// failed item saying its delivery is unclear. Where the point settles it:
// killed before DATA, it was never received and goes out in the next run;
// killed once the "." went out, it was received, and with no Sent copy the
// next run leaves it to the user (never sends it again).
TEST_F(SendFaults, KilledAtEachPointOfTheSendNothingTwiceNothingLostUnsaid) {
    struct Point {
        const char* name;
        Step at;
    };
    const Point points[] = {
        {"before DATA", kData},
        {"after the text, before the final dot", kText},
        {"after the final dot, before its answer", kFinalDot},
        {"after the answer, before the Sent copy", kAnswered},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        const std::string message_id = fmt::format("<killed-{}@example.org>", static_cast<int>(p.at));
        test::TempDir dir{"send-killed"};
        store.deps.outbox.cache.app_data_dir = [&dir]() -> Result<std::string> { return dir.path().string(); };
        enqueue(send_op(message_id));
        write_child_config(dir.path(), account, secrets);

        peer.kill_at = p.at;
        const pid_t pid = start_sending_process(dir.path());
        ASSERT_GT(pid, 0);
        peer.sender = pid;
        EXPECT_EQ(wait_for(pid), "killed");
        peer.kill_at = kNever;
        peer.sender = 0;

        const int connections = peer.connections;
        auto next = flush(account);
        ASSERT_TRUE(next) << next.error();
        const int received = peer.received_count(message_id);
        const auto left = rows();
        const bool failed_unclear =
            left.size() == 1 && left[0].state == "failed" && left[0].error == std::string(kDeliveryUnclear);
        EXPECT_LE(received, 1) << "received twice";
        if (received == 0) {
            EXPECT_TRUE(failed_unclear) << "lost without a failed item";
        } else {
            EXPECT_TRUE(left.empty() || failed_unclear);
        }

        switch (p.at) {
            case kData:
                EXPECT_EQ(received, 1);
                EXPECT_TRUE(left.empty());
                EXPECT_EQ(next->done, 1u);
                break;
            case kFinalDot:
                EXPECT_EQ(received, 1);
                EXPECT_TRUE(failed_unclear);
                EXPECT_EQ(peer.connections, connections) << "not sent again";
                break;
            case kAnswered:
                EXPECT_EQ(received, 1);
                EXPECT_EQ(peer.connections, connections) << "not sent again";
                break;
            default:
                break;
        }
    }
    store.deps.outbox.cache.app_data_dir = [this]() -> Result<std::string> { return store.dir.path().string(); };
}

}  // namespace
}  // namespace halvrin::mail::outbox
