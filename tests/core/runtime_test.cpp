/*
 * Tests the coroutine runtime: running and spawning tasks, time limits, the blocking pool, the
 * stop signal and the async mutex. Small coroutines at the top do the waiting and record what they
 * saw; the tests start them with block_on, which returns their result, or with spawn, which does
 * not wait. Spawned tasks use counters and signals that live in the test, so those tests poll
 * until the tasks have reported. Most tests share the global runtime, and one builds its own to
 * count workers.
 */
#include "core/runtime.hpp"

#include "core/result.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using halvrin::rt::Task;

namespace {

halvrin::rt::Runtime& rt() { return halvrin::rt::Runtime::global(); }

// Coroutines take what they use as parameters: a capturing lambda coroutine
// would outlive its lambda object.
Task<void> wait_then_count(halvrin::rt::StopSignal& stop, std::atomic<int>& woke) {
    co_await stop.wait();
    ++woke;
}

// `check` guards the three numbers. max_inside records the highest number of tasks that held the
// async mutex at once, which must stay at 1.
struct Counters {
    std::mutex check;
    int inside = 0, max_inside = 0, done = 0;
};

Task<void> locked_loop(halvrin::rt::AsyncMutex& mu, Counters& c) {
    for (int i = 0; i < 20; ++i) {
        auto g = co_await mu.lock();
        {
            // The inner block releases this plain mutex before the sleep below. Held across a
            // co_await, it would block the worker threads of the other tasks.
            std::lock_guard l(c.check);
            c.max_inside = std::max(c.max_inside, ++c.inside);
        }
        co_await halvrin::rt::sleep_for(1ms);
        // Locals are destroyed in reverse order, so the count drops before `g` gives up the async
        // mutex. The other way round, the next holder could count 2 without any real overlap.
        std::lock_guard l(c.check);
        --c.inside;
    }
    std::lock_guard l(c.check);
    ++c.done;
}

Task<int> answer() { co_return 42; }
Task<int> throws() {
    throw std::runtime_error("boom");
    // Never reached, but it makes the function a coroutine. Without it the exception would leave
    // the call itself and not travel through the task.
    co_return 0;
}
Task<int> slow() {
    co_await halvrin::rt::sleep_for(10s);
    co_return 1;
}
Task<std::thread::id> worker_id() { co_return std::this_thread::get_id(); }
Task<std::pair<std::thread::id, int>> blocking_id() {
    co_return co_await halvrin::rt::spawn_blocking([] { return std::make_pair(std::this_thread::get_id(), 7); });
}

Task<halvrin::Result<std::string>> joined_off_the_workers(std::string a, std::string b) {
    // A job that owns strings: they must be destroyed exactly once. The job is
    // named before the co_await (see the note in runtime.hpp).
    auto job = [a, b]() -> halvrin::Result<std::string> { return a + b; };
    co_return co_await halvrin::rt::spawn_blocking(std::move(job));
}
Task<halvrin::Result<int>> refused() { co_return halvrin::fail("nope"); }

// The threads a task runs on while it waits on timers, a race and the
// blocking pool.
Task<std::vector<std::thread::id>> threads_across_waits() {
    // Collects 16 ids: one at the start and three in each of the five rounds.
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    for (int i = 0; i < 5; ++i) {
        co_await halvrin::rt::sleep_for(1ms);
        seen.push_back(std::this_thread::get_id());
        (void)co_await halvrin::rt::with_timeout(answer(), 5s);
        seen.push_back(std::this_thread::get_id());
        (void)co_await halvrin::rt::spawn_blocking([] { return 1; });
        seen.push_back(std::this_thread::get_id());
    }
    co_return seen;
}

TEST(Runtime, ResultsWithoutDefaultConstructorPassThrough) {
    // Forty characters exceed the space that common std::string versions keep inside the object,
    // so the job owns heap memory and a double destruction would show.
    auto r = rt().block_on(joined_off_the_workers(std::string(40, 'a'), std::string(40, 'b')));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::string(40, 'a') + std::string(40, 'b'));
    auto e = rt().block_on(refused());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "nope");
    auto t = rt().block_on(halvrin::rt::with_timeout(refused(), 5s));
    // The optional tells only whether the task finished in time; an error it returned is still a
    // value inside.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->error(), "nope");
}

TEST(Runtime, BlockOnReturnsValueAndPropagatesExceptions) {
    EXPECT_EQ(rt().block_on(answer()), 42);
    EXPECT_THROW(rt().block_on(throws()), std::runtime_error);
}

TEST(Runtime, ATaskStaysOnItsWorkerAndTasksAreSpreadOverWorkers) {
    // A fresh runtime, so tasks of other tests can't influence the spread.
    halvrin::rt::Runtime local(4);
    std::set<std::thread::id> starts;
    for (int task = 0; task < 8; ++task) {
        const auto seen = local.block_on(threads_across_waits());
        for (const auto& id : seen) EXPECT_EQ(id, seen.front());
        starts.insert(seen.front());
    }
    // block_on finishes one task before the next begins, so the eight tasks reach all four workers
    // even though the others are idle.
    EXPECT_EQ(starts.size(), 4u);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkers) {
    auto worker = rt().block_on(worker_id());
    auto r = rt().block_on(blocking_id());
    EXPECT_EQ(r.second, 7);
    EXPECT_NE(r.first, worker);
}

TEST(Runtime, TimeoutCancelsASlowTaskAndKeepsAFastOne) {
    EXPECT_FALSE(rt().block_on(halvrin::rt::with_timeout(slow(), 50ms)).has_value());
    auto fast = rt().block_on(halvrin::rt::with_timeout(answer(), 5s));
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, 42);
}

TEST(Runtime, StopSignalWakesWaitersAndStaysStopped) {
    halvrin::rt::StopSignal stop;
    std::atomic<int> woke{0};
    for (int i = 0; i < 3; ++i) rt().spawn(wait_then_count(stop, woke));
    // Gives the tasks time to start waiting, so the zero below means that they wait and not merely
    // that they have yet to run.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woke.load(), 0);
    stop.stop();
    // Polls for up to a second, since spawn offers nothing to wait on here.
    for (int i = 0; i < 100 && woke.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(woke.load(), 3);
    // A wait that starts after the stop returns at once.
    EXPECT_TRUE(rt().block_on(halvrin::rt::with_timeout(stop.wait(), 1s)));
}

TEST(Runtime, StopSignalWaitCanBeRacedWithATimeout) {
    halvrin::rt::StopSignal stop;
    EXPECT_FALSE(rt().block_on(halvrin::rt::with_timeout(stop.wait(), 30ms)));
    // Giving up a wait must not set the signal for others.
    EXPECT_FALSE(stop.stopped());
}

TEST(Runtime, AsyncMutexSerialisesTasks) {
    halvrin::rt::AsyncMutex mu;
    Counters c;
    for (int i = 0; i < 4; ++i) rt().spawn(locked_loop(mu, c));
    // Allows five seconds; the 80 passes hold the mutex for at least 1 ms each, one after another.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard l(c.check);
            if (c.done == 4) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard l(c.check);
    EXPECT_EQ(c.done, 4);
    EXPECT_EQ(c.max_inside, 1);
    // `done` rises only after a task's last guard is gone, so the mutex must be free by now.
    EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(Runtime, RunOnMainRunsInlineWithoutAMainLoop) {
    auto id = std::this_thread::get_id();
    std::thread::id seen;
    // `seen` is read right after the call without any synchronisation, which works only because
    // the function runs before run_on_main returns.
    halvrin::rt::run_on_main([&] { seen = std::this_thread::get_id(); });
    EXPECT_EQ(seen, id);
}

}  // namespace
