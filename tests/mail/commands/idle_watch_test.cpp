// The new-mail watch's supervisor with a clock that does not wait: the
// back-off delays, the warning and "error" event after each failure, a stop
// during a wait, a replaced watcher, a stop before the first connection.
#include "mail/commands/idle_watch.hpp"

#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace halvrin::mail {
namespace {

// What the fake clock and the fake sessions saw.
struct Recorder {
    std::mutex mu;
    std::vector<std::int64_t> waits;  // seconds
    std::vector<std::string> events;
    std::atomic<int> sessions{0};
    // Stops the watcher when the wait of this many seconds begins.
    std::int64_t stop_at = -1;
    std::shared_ptr<IdleStopSignal> stop;
};

Recorder* recorder = nullptr;

// The back-off clock: records the delay and returns at once, stopping the
// watcher when the test says so.
rt::Task<bool> fake_wait(rt::StopSignal& stop, rt::Duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    bool stop_now = false;
    {
        std::lock_guard lock(recorder->mu);
        recorder->waits.push_back(seconds);
        stop_now = seconds == recorder->stop_at || recorder->waits.size() >= 9;
    }
    if (stop_now) recorder->stop->stop();
    co_return stop.stopped();
}

rt::Task<Status> refused_session(const AccountConfig&, const MailSecrets&, EventSink, std::string,
                                 rt::StopSignal&) {
    ++recorder->sessions;
    co_return fail("IMAP XOAUTH2 auth failed: NO [AUTHENTICATIONFAILED] Authentication failed.");
}

IdleWatchDeps fake_deps() {
    IdleWatchDeps deps;
    deps.wait = &fake_wait;
    deps.session = &refused_session;
    deps.sink = [](std::string_view name, const std::string& payload) -> Status {
        std::lock_guard lock(recorder->mu);
        recorder->events.push_back(std::string(name) + " " + payload);
        return {};
    };
    return deps;
}

AccountConfig account() {
    AccountConfig a;
    a.id = "acc";
    a.email = "u@example.org";
    return a;
}

TEST(IdleSupervisor, BacksOffFrom5To300SecondsAndReportsEachFailure) {
    Recorder r;
    recorder = &r;
    r.stop = std::make_shared<IdleStopSignal>();
    test::run_task(idle_supervisor(account(), MailSecrets{}, "INBOX", r.stop, fake_deps()));
    EXPECT_EQ(r.waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
    // The last wait was ended by the stop: no further attempt.
    EXPECT_EQ(r.sessions.load(), 9);
    ASSERT_EQ(r.events.size(), 9u);
    EXPECT_EQ(r.events[0],
              R"(mail-new {"accountId":"acc","type":"error","folderId":"INBOX","uids":[],"count":0,)"
              R"("message":"IMAP XOAUTH2 auth failed: NO [AUTHENTICATIONFAILED] Authentication failed."})");
}

TEST(IdleSupervisor, AStopDuringAWaitEndsItWithoutAnotherAttempt) {
    Recorder r;
    recorder = &r;
    r.stop = std::make_shared<IdleStopSignal>();
    r.stop_at = 160;
    const auto started = std::chrono::steady_clock::now();
    test::run_task(idle_supervisor(account(), MailSecrets{}, "Work", r.stop, fake_deps()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r.waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160}));
    EXPECT_EQ(r.sessions.load(), 6);
}

TEST(IdleSupervisor, AWatcherStoppedBeforeItStartsNeverConnects) {
    Recorder r;
    recorder = &r;
    r.stop = std::make_shared<IdleStopSignal>();
    r.stop->stop();
    test::run_task(idle_supervisor(account(), MailSecrets{}, "INBOX", r.stop, fake_deps()));
    EXPECT_EQ(r.sessions.load(), 0);
    EXPECT_TRUE(r.events.empty());
}

std::atomic<int> sessions_started{0};
std::atomic<int> sessions_ended{0};

// A session that holds its connection until the watcher is stopped.
rt::Task<Status> waiting_session(const AccountConfig&, const MailSecrets&, EventSink, std::string folder,
                                 rt::StopSignal& stop) {
    EXPECT_EQ(folder, "INBOX");
    ++sessions_started;
    co_await stop.wait();
    ++sessions_ended;
    co_return Status{};
}

IdleWatchDeps waiting_deps() {
    IdleWatchDeps deps;
    deps.session = &waiting_session;
    return deps;
}

rt::Task<std::vector<std::size_t>> start_replace_stop(MailState& state) {
    std::vector<std::size_t> counts;
    co_await start_idle_watch(state, account(), std::nullopt, MailSecrets{}, waiting_deps());
    co_await start_idle_watch(state, account(), std::string(""), MailSecrets{}, waiting_deps());
    // The watcher that stays has its session open before it is stopped (the
    // replaced one may have been stopped before it connected at all).
    for (int i = 0; i < 500 && sessions_started.load() == 0; ++i) co_await rt::sleep_for(std::chrono::milliseconds(10));
    counts.push_back(co_await state.idle_watcher_count());
    co_await stop_idle_watch(state, "no-such-account");
    counts.push_back(co_await state.idle_watcher_count());
    co_await stop_idle_watch(state, "acc");
    counts.push_back(co_await state.idle_watcher_count());
    co_return counts;
}

TEST(IdleWatch, AStartReplacesTheAccountsWatcherAndAStopEndsIt) {
    MailState state;
    EXPECT_EQ(test::run_task(start_replace_stop(state)), (std::vector<std::size_t>{1, 1, 0}));
    // The stopped one's session ends (the replaced one may have been stopped
    // before it connected at all).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 500 && sessions_ended.load() < sessions_started.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(sessions_started.load(), 1);
    EXPECT_EQ(sessions_ended.load(), sessions_started.load());
}

rt::Task<void> stop_later(std::shared_ptr<IdleStopSignal> stop) {
    co_await rt::sleep_for(std::chrono::milliseconds(300));
    stop->stop();
}

TEST(IdleSupervisor, TheRealWaitEndsSoonAfterAStop) {
    auto stop = std::make_shared<IdleStopSignal>();
    rt::Runtime::global().spawn(stop_later(stop));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::run_task(idle_backoff_wait(*stop, std::chrono::seconds(300))));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    auto idle = std::make_shared<IdleStopSignal>();
    EXPECT_FALSE(test::run_task(idle_backoff_wait(*idle, std::chrono::milliseconds(50))));
}

TEST(IdleSupervisor, DelaysDoubleUpToTheCeiling) {
    EXPECT_EQ(next_idle_delay(std::chrono::seconds(5)), std::chrono::seconds(10));
    EXPECT_EQ(next_idle_delay(std::chrono::seconds(160)), std::chrono::seconds(300));
    EXPECT_EQ(next_idle_delay(std::chrono::seconds(300)), std::chrono::seconds(300));
}

}  // namespace
}  // namespace halvrin::mail
