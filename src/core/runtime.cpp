/*
 * Runs coroutines on worker threads, each with its own io_context, and builds the waiting
 * primitives and the hop to the main thread on top. Waiting rests on steady timers: sleep_for and
 * with_timeout let one expire, while Notifier parks its waiters on one that is not due until it is
 * forced. AsyncMutex and StopSignal keep a flag under their own mutex and read the Notifier's
 * generation in the same critical section, so a change made between the check and the wait is
 * still noticed. run_on_main is different: it blocks the calling thread, not just a coroutine.
 */
#include "core/runtime.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace halvrin::rt {

Runtime::Runtime(unsigned workers, unsigned blocking) : blocking_(blocking ? blocking : 8) {
    // hardware_concurrency() may return 0 when the count is unknown; the maximum then still gives
    // two workers.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        auto w = std::make_unique<Worker>();
        // The pointer stays valid after w is moved into the vector, because the Worker itself
        // lives on the heap. Its work guard keeps run() from returning while the context is idle.
        w->thread = std::thread([io = &w->io] { io->run(); });
        workers_.push_back(std::move(w));
    }
}

asio::io_context& Runtime::io() {
    // With four workers the picks go 0, 1, 2, 3, 0. Relaxed order is enough: the counter only
    // spreads load, and workers_ does not change after construction.
    return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // Every context is told to stop before the first join, so the workers wind down together.
    // Handlers still queued are not run.
    for (auto& w : workers_) {
        w->work.reset();
        w->io.stop();
    }
    for (auto& w : workers_) {
        // The joinable() test lets the destructor call stop() again after an explicit stop. A
        // worker must not call it, as it would join itself.
        if (w->thread.joinable()) w->thread.join();
    }
    blocking_.join();
}

Runtime& Runtime::global() {
    // Never destroyed: detached tasks may still hold its executor at exit.
    static Runtime* rt = new Runtime();
    return *rt;
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(io(), std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error(log::kAppTarget, "task ended with an exception: {}", ex.what());
        } catch (...) {
            log::error(log::kAppTarget, "task ended with an unknown exception");
        }
    });
}

Task<void> sleep_for(Duration d) {
    // No error code is redirected here, so cancelling the sleep throws out of the co_await.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

namespace {
// Ends quietly when cancelled: the losing branch of every race is cancelled,
// and an exception per finished read costs more than the read.
Task<void> expire(asio::steady_timer& timer) {
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}
}  // namespace

Task<bool> with_timeout(Task<void> task, Duration d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The first side to succeed cancels the other, and the await resumes only when both have
    // ended. That keeps references held by the task valid throughout. Index 0 is the task, 1 the
    // timer.
    auto r = co_await (std::move(task) || expire(timer));
    co_return r.index() == 0;
}

// --- Notifier ----------------------------------------------------------------

Notifier::Notifier(asio::any_io_executor ex)
    : strand_(asio::make_strand(ex)),
      timer_(std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max())) {}

void Notifier::notify_all() {
    std::shared_ptr<asio::steady_timer> old;
    {
        std::lock_guard lock(mu_);
        // The generation and the timer change under one lock, so a waiter never pairs the old
        // number with the new timer. If it saw 4 and holds the old timer, it wakes, finds 5 and
        // returns.
        ++gen_;
        old = std::move(timer_);
        timer_ = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    }
    // Waiters hold the old timer; moving its expiry to the past wakes them and
    // makes a wait that starts on it late complete at once.
    asio::post(strand_, [old] { old->expires_at(asio::steady_timer::time_point::min()); });
}

std::uint64_t Notifier::generation() const {
    std::lock_guard lock(mu_);
    return gen_;
}

// The generation is read when the coroutine first runs, so a notify between creating the task and
// awaiting it does not count.
Task<void> Notifier::wait() { co_await wait_past(generation()); }

Task<void> Notifier::wait_past(std::uint64_t seen) {
    for (;;) {
        std::shared_ptr<asio::steady_timer> t;
        {
            std::lock_guard lock(mu_);
            if (gen_ != seen) co_return;
            t = timer_;
        }
        // Start the wait on the strand, ordered with the notify's expiry change.
        co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
        std::error_code ec;
        // Changing the expiry aborts waits already pending, so an error in ec is a normal wake-up.
        // Only the cancellation state below shows that the task itself was cancelled.
        co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

// --- AsyncMutex --------------------------------------------------------------

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    // There is no queue: a release wakes all waiters, the first to find locked_ false takes the
    // mutex, and the others wait again.
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(mu_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
            // unlock() clears locked_ under mu_ before it notifies, so a generation read here
            // while locked_ is true precedes that notify. Read after mu_ is released, it could
            // already include the notify, and the waiter would sleep through it.
            seen = released_.generation();
        }
        co_await released_.wait_past(seen);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            // wait_past() returns quietly on cancellation, but this function has no Guard to give,
            // so it throws.
            throw std::system_error(asio::error::operation_aborted);
        }
    }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    {
        std::lock_guard lock(mu_);
        locked_ = false;
    }
    released_.notify_all();
}

// --- StopSignal --------------------------------------------------------------

void StopSignal::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    n_.notify_all();
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

Task<void> StopSignal::wait() {
    std::uint64_t seen;
    {
        std::lock_guard lock(mu_);
        if (stopped_) co_return;
        seen = n_.generation();
    }
    // No loop is needed, since only stop() notifies n_. The wait also ends on cancellation, so a
    // return alone does not prove that stopped() is true.
    co_await n_.wait_past(seen);
}

// --- main thread ---------------------------------------------------------------

namespace {
struct MainHook {
    std::mutex mu;
    MainPoster post;
    std::thread::id id;
};
MainHook& main_hook() {
    static MainHook h;
    return h;
}
}  // namespace

void install_main_thread(MainPoster post) {
    auto& h = main_hook();
    std::lock_guard lock(h.mu);
    h.post = std::move(post);
    h.id = std::this_thread::get_id();
}

bool on_main_thread() {
    auto& h = main_hook();
    std::lock_guard lock(h.mu);
    // Without an installed poster no thread counts as the main thread.
    return h.post && h.id == std::this_thread::get_id();
}

void run_on_main(const std::function<void()>& fn) {
    MainPoster post;
    {
        auto& h = main_hook();
        std::lock_guard lock(h.mu);
        if (!h.post || h.id == std::this_thread::get_id()) {
            post = nullptr;
        } else {
            // The poster is copied and called after the lock is gone, so fn can use
            // on_main_thread() or run_on_main() without blocking on h.mu. An empty copy means run
            // inline.
            post = h.post;
        }
    }
    if (!post) {
        fn();
        return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    // Capturing by reference works because f.get() keeps this frame alive until fn has finished;
    // an exception from fn is rethrown there.
    post([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    f.get();
}

}  // namespace halvrin::rt
