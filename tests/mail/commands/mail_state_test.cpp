// The watcher map of the mail commands' state: one watcher per account, a
// replaced or stopped watcher sees its signal raised.
#include "mail/commands/mail_state.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::mail {
namespace {

using halvrin::test::run_task;
rt::Task<int> done(rt::Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

TEST(MailState, OneWatcherPerAccount) {
    MailState state;
    auto first = std::make_shared<IdleStopSignal>();
    auto second = std::make_shared<IdleStopSignal>();
    auto other = std::make_shared<IdleStopSignal>();
    run_task(done(state.replace_idle_watcher("acc", first)));
    run_task(done(state.replace_idle_watcher("other", other)));
    EXPECT_EQ(run_task(state.idle_watcher_count()), 2u);

    // A later start for the same account stops the watcher it replaces.
    run_task(done(state.replace_idle_watcher("acc", second)));
    EXPECT_TRUE(first->stopped());
    EXPECT_FALSE(second->stopped());
    EXPECT_FALSE(other->stopped());
    EXPECT_EQ(run_task(state.idle_watcher_count()), 2u);

    EXPECT_TRUE(run_task(state.stop_idle_watcher("acc")));
    EXPECT_TRUE(second->stopped());
    EXPECT_FALSE(other->stopped());
    EXPECT_EQ(run_task(state.idle_watcher_count()), 1u);
    // No watcher left for it: nothing to stop, and no error.
    EXPECT_FALSE(run_task(state.stop_idle_watcher("acc")));
}

TEST(MailState, AccountIdsCompareByteForByte) {
    MailState state;
    auto lower = std::make_shared<IdleStopSignal>();
    auto upper = std::make_shared<IdleStopSignal>();
    run_task(done(state.replace_idle_watcher("acc", lower)));
    run_task(done(state.replace_idle_watcher("ACC", upper)));
    EXPECT_FALSE(lower->stopped());
    EXPECT_FALSE(run_task(state.stop_idle_watcher("acc ")));
    EXPECT_EQ(run_task(state.idle_watcher_count()), 2u);
}

rt::Task<void> replace_many(MailState& state, std::vector<std::shared_ptr<IdleStopSignal>>& signals) {
    // Every start runs as its own task on the workers, as the commands do.
    std::vector<std::shared_ptr<rt::StopSignal>> finished;
    for (auto& signal : signals) {
        auto flag = std::make_shared<rt::StopSignal>();
        finished.push_back(flag);
        rt::Runtime::global().spawn([](MailState& s, std::shared_ptr<IdleStopSignal> sig,
                                       std::shared_ptr<rt::StopSignal> over) -> rt::Task<void> {
            co_await s.replace_idle_watcher("acc", std::move(sig));
            over->stop();
        }(state, signal, flag));
    }
    for (auto& flag : finished) co_await flag->wait();
}

TEST(MailState, ConcurrentStartsLeaveExactlyOneLiveWatcher) {
    MailState state;
    std::vector<std::shared_ptr<IdleStopSignal>> signals;
    for (int i = 0; i < 64; ++i) signals.push_back(std::make_shared<IdleStopSignal>());
    run_task(done(replace_many(state, signals)));
    int live = 0;
    for (const auto& s : signals) live += s->stopped() ? 0 : 1;
    EXPECT_EQ(live, 1);
    EXPECT_EQ(run_task(state.idle_watcher_count()), 1u);
    EXPECT_TRUE(run_task(state.stop_idle_watcher("acc")));
    for (const auto& s : signals) EXPECT_TRUE(s->stopped());
}

}  // namespace
}  // namespace halvrin::mail
